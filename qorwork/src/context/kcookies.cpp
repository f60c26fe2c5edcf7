/*
 * Turns the browser engine's callback-driven cookie enumeration into blocking calls. _Visit starts
 * an enumeration and sleeps until the visitor reports the last cookie or the deadline passes; the
 * public methods all go through it. The results live in a shared KCookieVisit, so a callback that
 * arrives after the caller gave up still has valid memory to write to.
 */
#include "qorwork/src/context/kcookies.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>

#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/ksettings.h"

namespace {

QMutex gCallLock;

}  // namespace

KCookieVisitor::KCookieVisitor(std::shared_ptr<KCookieVisit> visit, bool deleteCookies, bool debug)
    : visit_(std::move(visit)), delete_(deleteCookies), debug_(debug) {}

bool KCookieVisitor::Visit(const qor::browser::Cookie& cookie, int count, int total, bool& deleteCookie) {
    {
        QMutexLocker lock(&visit_->lock);
        visit_->cookies.append(cookie);
    }
    if (delete_) deleteCookie = true;
    if (debug_) qInfo() << "Visit Cookie : " << count << "/" << total << ", delete : " << delete_;
    // The count starts at 0: with a total of 3, the call with count 2 is the last and wakes the
    // waiter.
    if (count + 1 < total) return true;
    _Finish();
    return false;
}

void KCookieVisitor::_Finish() {
    QMutexLocker lock(&visit_->lock);
    if (visit_->done) return;
    visit_->done = true;
    qInfo() << "Cookie Get wakeAll";
    visit_->ended.wakeAll();
}

KCookies::KCookies(KConfigs* configs, KSettings* settings) : configs_(configs), settings_(settings) {}

bool KCookies::_Visit(const QUrl& url, bool deleteCookies, QList<qor::browser::Cookie>& out, const char* waitLog) {
    // One visit at a time; the wait for this lock comes on top of kWaitMs, as the deadline starts
    // later.
    QMutexLocker call(&gCallLock);
    auto manager = qor::browser::CookieManager::globalManager();
    auto visit = std::make_shared<KCookieVisit>();
    auto visitor = std::make_shared<KCookieVisitor>(visit, deleteCookies, settings_ && settings_->EnableDebug());
    bool ok = false;
    if (manager) {
        ok = url.isEmpty() ? manager->visitAllCookies(visitor) : manager->visitUrlCookies(url, true, visitor);
    }
    qInfo() << waitLog << ok;
    if (!ok) return false;
    QMutexLocker lock(&visit->lock);
    QDeadlineTimer deadline(kWaitMs);
    // The flag covers a visit that ended before this lock was taken, and spurious wake-ups. All
    // rounds share one deadline, and a time-out leaves `out` untouched.
    while (!visit->done) {
        if (!visit->ended.wait(&visit->lock, deadline)) {
            qWarning() << "Cookie visit did not end in" << kWaitMs << "ms";
            return false;
        }
    }
    out = visit->cookies;
    return true;
}

bool KCookies::Get(const QUrl& url, QList<qor::browser::Cookie>& out) {
    // _Visit takes an empty URL to mean all cookies, so it is refused here.
    if (url.isEmpty()) return false;
    return _Visit(url, false, out, "Cookie Get wait");
}

QString KCookies::GetSid() {
    qInfo() << "GetSid Start";
    QList<qor::browser::Cookie> cookies;
    QString sid;
    if (configs_ && Get(QUrl(configs_->MainUrl()), cookies)) {
        for (const auto& cookie : cookies) {
            if (cookie.name == QLatin1String("qor_sid")) {
                sid = cookie.value;
                break;
            }
        }
    }
    // Not even a part of the session id goes to the log.
    qInfo() << "GetSid: " << (sid.isEmpty() ? "none" : "found");
    return sid;
}

void KCookies::ClearCookies() {
    qInfo() << "ClearCookies";
    QList<qor::browser::Cookie> dropped;
    _Visit(QUrl(), true, dropped, "ClearCookies wait");
}
