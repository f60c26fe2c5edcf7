#pragma once
// KInvokeQueryHandler: answers "invoke" queries by calling the API object on the Qt main
// thread and completing the query when the API delivers its result. One instance,
// created by KContext::Init; Instance() reaches it from any thread.
//
// Threads: OnQuery/OnQueryCanceled on the Qt main thread (the engine's UI thread);
// DeliverResult on any thread. The lock guards only the pending map; callbacks are
// answered outside it.

#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QPair>

#include "qorwork/src/api/kqueryrouter.h"

class KApiHandlerProxy;

class KInvokeQueryHandler : public KQueryRouter {
public:
    explicit KInvokeQueryHandler(KApiHandlerProxy* proxy);
    ~KInvokeQueryHandler() override;

    static KInvokeQueryHandler* Instance();

    // Completes the pending invoke (name, browserId, queryId) with the compact JSON of
    // `result` (empty text when null). Nothing happens when it is not pending (cancelled,
    // already answered).
    void DeliverResult(const QString& name, int browserId, qint64 queryId, const QJsonObject* result);

    void onQueryCanceled(int browserId, const qor::browser::Frame& frame, qint64 queryId) override;

    // Pending invokes, all names together (for tests and diagnostics).
    int PendingCount() const;

protected:
    bool HandleQuery(int browserId, const qor::browser::Frame& frame, qint64 queryId, const QString& query,
                     const QJsonArray& args, bool persistent,
                     std::shared_ptr<qor::browser::QueryCallback> callback) override;

private:
    bool OnInvoke(int browserId, qint64 queryId, const QString& query, const QJsonArray& args, bool persistent,
                  std::shared_ptr<qor::browser::QueryCallback> callback);

    using Key = QPair<int, qint64>;  // browser id, query id
    KApiHandlerProxy* proxy_;
    mutable QMutex lock_;
    QMap<QString, QMap<Key, std::shared_ptr<qor::browser::QueryCallback>>> pending_;
};
