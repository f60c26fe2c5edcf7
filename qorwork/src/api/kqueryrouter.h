#pragma once
// KQueryRouter: the parsing base of the two page-query handlers. A request is a JSON
// object {"query": name, "args": [...]}; anything else is declined (the router then fails
// the query). Queries from frames whose origin is not the service's fail with -1 before
// any handler work.

#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

#include "platform/browser/message_router.h"

class KConfigs;

class KQueryRouter : public qor::browser::QueryHandler {
public:
    // Decides whether a frame's URL (or origin) belongs to the service. Any thread.
    using OriginFilter = std::function<bool(const QUrl& url)>;

    static const char kQueryKey[];  // "query"
    static const char kArgsKey[];   // "args"
    // Refused queries are logged with their frame's origin, at most this many lines a
    // minute (process-wide); the first line of a later minute counts those left out.
    static constexpr int kRefusalLinesPerMinute = 10;

    // The service's origins: the main URL's origin, and the hosts of the portal settings
    // ("nimbo_host", "securitydoc_host": host or host:port) over http or https. The
    // settings fetched so far are read at each query, so settings that arrive later count;
    // a query never starts a fetch.
    // (KConfigs::IsServiceUrl).
    static OriginFilter ServiceOrigins(KConfigs* configs);

    // Without a filter every origin is refused.
    void SetOriginFilter(OriginFilter filter) { originFilter_ = std::move(filter); }

    bool onQuery(int browserId, const qor::browser::Frame& frame, qint64 queryId, const QString& request,
                 bool persistent, std::shared_ptr<qor::browser::QueryCallback> callback) override;

protected:
    virtual bool HandleQuery(int browserId, const qor::browser::Frame& frame, qint64 queryId, const QString& query,
                             const QJsonArray& args, bool persistent,
                             std::shared_ptr<qor::browser::QueryCallback> callback) = 0;

private:
    static void LogRefusal(const QUrl& url);

    OriginFilter originFilter_;
};
