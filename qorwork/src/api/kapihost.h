#pragma once
// KApiHost: what the native API objects need of the application: its configuration,
// settings and cookies, the services, the windows and the tray, and the sign-in, sign-out
// and exit transitions the pages start. Qt main thread.

#include <QString>

#include "qorwork/src/common/khost.h"

class KAddons;
class KConfigs;
class KCookies;
class KSettings;
class KxSystemTray;
class KxWindowManager;

class KApiHost : public KHost<KApiHost> {
public:
    virtual KConfigs* Configs() const = 0;
    virtual KSettings* Settings() const = 0;
    virtual KCookies* Cookies() const = 0;
    // The services; null before the application's Init.
    virtual KAddons* Addons() const = 0;
    virtual KxWindowManager* WindowManager() const = 0;
    virtual KxSystemTray* Tray() const = 0;

    virtual void OnLogin() = 0;
    virtual void OnLoginFromLanding(const QString& url) = 0;
    virtual void OnLogout(const QString& url) = 0;
    virtual void OnExit() = 0;

protected:
    virtual ~KApiHost() = default;
};
