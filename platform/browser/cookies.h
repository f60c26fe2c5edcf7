#pragma once
// The engine's global cookie store, read and changed from any thread but the engine's
// IO thread. Visits run on the IO thread and call the visitor there.

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <memory>

namespace qor::browser {

struct Cookie {
    QString name;
    QString value;
    QString domain;  // "host" for a host-only cookie, ".host" for a domain cookie
    QString path;
    bool secure = false;
    bool httpOnly = false;
    QDateTime creation;
    QDateTime lastAccess;
    bool hasExpires = false;
    QDateTime expires;
};

class CookieVisitor {
public:
    virtual ~CookieVisitor() = default;
    // Called for each cookie of the visit, `count` from 0 of `total`. Setting
    // `deleteCookie` deletes the cookie from the store; returning false ends the visit.
    virtual bool visit(const Cookie& cookie, int count, int total, bool& deleteCookie) = 0;
    // Called exactly once after a visit that was started, when it has ended for any
    // reason (all cookies seen, stopped by visit, no cookie matched, engine shut down).
    virtual void visitEnded() = 0;
};

class CookieManager {
public:
    // The store of the running engine; null before initialize and after shutdown.
    static std::shared_ptr<CookieManager> globalManager();

    virtual ~CookieManager() = default;
    // Start a visit on the IO thread; false (and no visitor call) when it cannot start.
    [[nodiscard]] virtual bool visitAllCookies(std::shared_ptr<CookieVisitor> visitor) = 0;
    // The cookies the engine would send with a request to `url` (host, path, secure and
    // expiry rules); HTTP-only ones only when `includeHttpOnly`.
    [[nodiscard]] virtual bool visitUrlCookies(const QUrl& url, bool includeHttpOnly,
                                               std::shared_ptr<CookieVisitor> visitor) = 0;
};

// Whether a cookie goes with a request to `url` at time `now`.
bool cookieMatchesUrl(const Cookie& cookie, const QUrl& url, const QDateTime& now);

}  // namespace qor::browser
