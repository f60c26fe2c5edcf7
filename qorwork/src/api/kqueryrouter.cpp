#include "qorwork/src/api/kqueryrouter.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <chrono>
#include <mutex>

#include "platform/clock/clock.h"
#include "qorwork/src/context/kconfigs.h"

const char KQueryRouter::kQueryKey[] = "query";
const char KQueryRouter::kArgsKey[] = "args";

namespace {

// The refusal lines of the current minute, and those left out of it.
struct RefusalLog {
    std::mutex lock;
    qor::SteadyTime minuteStart{};
    int logged = 0;
    int leftOut = 0;
};

RefusalLog& refusalLog() {
    static RefusalLog log;
    return log;
}

}  // namespace

void KQueryRouter::LogRefusal(const QUrl& url) {
    // The origin only: a path, query or fragment may carry a page's secrets.
    const QString origin =
        url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    RefusalLog& log = refusalLog();
    std::lock_guard<std::mutex> guard(log.lock);
    const qor::SteadyTime now = qor::clock().steadyNow();
    if (log.logged == 0 || now - log.minuteStart >= std::chrono::minutes(1)) {
        if (log.leftOut > 0) qWarning() << "[bridge]" << log.leftOut << "query refusals not logged";
        log.minuteStart = now;
        log.logged = 0;
        log.leftOut = 0;
    }
    if (log.logged == kRefusalLinesPerMinute) {
        ++log.leftOut;
        return;
    }
    ++log.logged;
    qWarning() << "[bridge] query refused for origin" << origin;
}

bool KQueryRouter::onQuery(int browserId, const qor::browser::Frame& frame, qint64 queryId, const QString& request,
                           bool persistent, std::shared_ptr<qor::browser::QueryCallback> callback) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(request.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
    QJsonObject object = doc.object();
    QJsonValue query = object.value(QLatin1String(kQueryKey));
    if (!query.isString()) return false;
    QString name = query.toString();
    if (name != QLatin1String("invoke") && name != QLatin1String("addListener")) return false;
    // A sub-frame's origin comes from the main frame's page side: it counts only when the
    // main frame itself is the service's.
    if (!originFilter_ || !originFilter_(frame.url) || (!frame.isMain && !originFilter_(frame.topUrl))) {
        // Refused here, before either handler records or dispatches anything.
        LogRefusal(frame.url);
        callback->failure(-1, QStringLiteral("Origin not allowed"));
        return true;
    }
    QJsonValue args = object.value(QLatin1String(kArgsKey));
    return HandleQuery(browserId, frame, queryId, name, args.isArray() ? args.toArray() : QJsonArray(), persistent,
                       std::move(callback));
}

KQueryRouter::OriginFilter KQueryRouter::ServiceOrigins(KConfigs* configs) {
    QPointer<KConfigs> guarded(configs);
    return [guarded](const QUrl& url) {
        KConfigs* configs = guarded.data();
        if (!configs) return false;
        // The settings fetched so far (or the defaults): a query starts no fetch.
        return configs->IsServiceUrl(url);
    };
}
