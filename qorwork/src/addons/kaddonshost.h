#pragma once
// KAddonsHost: what the services need of the application: the configuration, the session's
// cookies, the user agent, the windows, the exit path and the page events they raise.
// Qt main thread, except the flag getter and EmitEvent (any thread).

#include <QString>

#include "qorwork/src/common/khost.h"

class KConfigs;
class KCookies;
class KxWindowManager;
class QJsonObject;

class KAddonsHost : public KHost<KAddonsHost> {
public:
    // Pool tasks (portal fetch, conversions, batch downloads) get this long to end once
    // their requests are aborted.
    static constexpr int kPoolWaitMs = 15000;

    virtual KConfigs* Configs() const = 0;
    virtual KCookies* Cookies() const = 0;
    virtual QString UserAgent() const = 0;
    virtual KxWindowManager* WindowManager() const = 0;

    virtual bool IsExiting() const = 0;
    // A cloud task that stopped during exit: the exit path goes on once every task stopped.
    virtual void RetryExit() = 0;
    // Pushes an event to the pages listening for `name`: those of browser `browserId`, or
    // all when it is -1. False when no page listens. Any thread.
    virtual bool EmitEvent(const QString& name, int browserId, const QJsonObject* document = nullptr) = 0;

protected:
    virtual ~KAddonsHost() = default;
};
