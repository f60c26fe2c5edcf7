#pragma once
// KShellHost: what the windows, the window manager and the tray need of the application:
// its configuration, settings and network, the window manager, the process-wide flags and
// the transitions they start. Qt main thread, except the flag getters and EmitEvent (any
// thread).

#include <QString>

#include "platform/browser/browser.h"
#include "qorwork/src/common/khost.h"

class KConfigs;
class KNetwork;
class KSettings;
class KxWindowManager;
class QJsonObject;
class QWidget;

class KShellHost : public KHost<KShellHost> {
public:
    virtual KConfigs* Configs() const = 0;
    virtual KSettings* Settings() const = 0;
    virtual KNetwork* Network() const = 0;
    virtual KxWindowManager* WindowManager() const = 0;
    virtual void FillBrowserSettings(qor::browser::BrowserSettings& settings) const = 0;

    virtual bool IsSilent() const = 0;
    virtual void SetSilent(bool silent) = 0;
    virtual bool IsSilentLogin() const = 0;
    virtual void SetSilentLogin(bool silentLogin) = 0;
    virtual bool IsLoggedIn() const = 0;
    virtual bool IsOnline() const = 0;
    virtual bool IsExiting() const = 0;

    // The tray icon for the main window `parent`; replaces an earlier one.
    virtual void CreateTray(QWidget* parent) = 0;
    virtual void CloseSplash() = 0;
    // Pushes an event to the pages listening for `name`: those of browser `browserId`, or
    // all when it is -1. False when no page listens. Any thread.
    virtual bool EmitEvent(const QString& name, int browserId, const QJsonObject* document = nullptr) = 0;
    virtual void OnExit() = 0;

protected:
    virtual ~KShellHost() = default;
};
