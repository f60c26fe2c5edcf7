#pragma once
// KCookies: reads the browser engine's cookie store from the client's threads (never the
// engine's IO thread): the cookies of a URL, the session id, and clearing the store. A
// call starts a visit on the engine's IO thread and waits for its end, at most
// kWaitMs; calls from all threads take turns.

#include <QList>
#include <QMutex>
#include <QString>
#include <QUrl>
#include <QWaitCondition>

#include <memory>

#include "platform/browser/cookies.h"

class KConfigs;
class KSettings;

// One visit's result, shared by the visitor and the waiting caller, so a caller that
// stopped waiting leaves nothing the visitor still writes to.
struct KCookieVisit {
    QMutex lock;
    QWaitCondition ended;
    bool done = false;
    QList<qor::browser::Cookie> cookies;
};

class KCookieVisitor : public qor::browser::CookieVisitor {
public:
    KCookieVisitor(std::shared_ptr<KCookieVisit> visit, bool deleteCookies, bool debug);
    bool Visit(const qor::browser::Cookie& cookie, int count, int total, bool& deleteCookie);

    bool visit(const qor::browser::Cookie& cookie, int count, int total, bool& deleteCookie) override {
        return Visit(cookie, count, total, deleteCookie);
    }
    void visitEnded() override { _Finish(); }

private:
    void _Finish();

    std::shared_ptr<KCookieVisit> visit_;
    bool delete_;
    bool debug_;
};

class KCookies {
public:
    static constexpr int kWaitMs = 10000;

    KCookies(KConfigs* configs, KSettings* settings);

    // The cookies the engine would send to `url`, HTTP-only ones included. False when
    // the visit did not start or did not end within kWaitMs.
    bool Get(const QUrl& url, QList<qor::browser::Cookie>& out);
    // The value of the first "qor_sid" cookie of the configured main URL, else empty.
    QString GetSid();
    void ClearCookies();

private:
    bool _Visit(const QUrl& url, bool deleteCookies, QList<qor::browser::Cookie>& out, const char* waitLog);

    KConfigs* configs_;
    KSettings* settings_;
};
