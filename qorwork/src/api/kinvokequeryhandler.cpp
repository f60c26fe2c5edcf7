/*
 * Browser queries named "invoke" become native API calls, and their results find the way back.
 * OnInvoke checks the query, stores its callback under API name, browser id and query id, and
 * queues the call on the proxy's thread. DeliverResult later takes the callback out and completes
 * it, unless a cancel removed it first. A mutex guards the pending table, since these steps may
 * run on different threads.
 */
#include "qorwork/src/api/kinvokequeryhandler.h"

#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>

#include <atomic>

#include "qorwork/src/api/kapihandlerproxy.h"

namespace {
// Points at the handler created last and does not own it.
std::atomic<KInvokeQueryHandler*> gInstance{nullptr};
}  // namespace

KInvokeQueryHandler::KInvokeQueryHandler(KApiHandlerProxy* proxy) : proxy_(proxy) { gInstance = this; }

KInvokeQueryHandler::~KInvokeQueryHandler() {
    KInvokeQueryHandler* self = this;
    // Clears the pointer only if it still names this handler, so destroying an older one does not
    // hide its successor.
    gInstance.compare_exchange_strong(self, nullptr);
}

KInvokeQueryHandler* KInvokeQueryHandler::Instance() { return gInstance; }

bool KInvokeQueryHandler::HandleQuery(int browserId, const qor::browser::Frame&, qint64 queryId,
                                      const QString& query, const QJsonArray& args, bool persistent,
                                      std::shared_ptr<qor::browser::QueryCallback> callback) {
    return OnInvoke(browserId, queryId, query, args, persistent, std::move(callback));
}

bool KInvokeQueryHandler::OnInvoke(int browserId, qint64 queryId, const QString& query, const QJsonArray& args,
                                   bool persistent, std::shared_ptr<qor::browser::QueryCallback> callback) {
    // False declines the query without touching its callback.
    if (persistent || query != QLatin1String("invoke")) return false;
    // A valid call looks like ["settings.getAutoRun", {}]. Malformed ones are failed here and
    // return true, because the query has been dealt with.
    if (args.size() != 2 || !args.at(0).isString() || !args.at(1).isObject()) {
        callback->failure(-1, QStringLiteral("Invalid args: need 1 string type name & 1 obj type args"));
        return true;
    }
    QString name = args.at(0).toString();
    if (name.isEmpty() || !proxy_ || !proxy_->Find(name)) {
        callback->failure(-1, QStringLiteral("Invalid args: Api not found : ") + name);
        return true;
    }
    {
        QMutexLocker locker(&lock_);
        // Stored before the call is queued, so even an immediate answer finds its callback.
        pending_[name].insert(Key(browserId, queryId), std::move(callback));
    }
    QPointer<KApiHandlerProxy> proxy = proxy_;
    QJsonObject options = args.at(1).toObject();
    // Queued even when already on the proxy's thread, so the API never runs inside the browser's
    // query call. The QPointer covers a proxy destroyed before the call's turn.
    QMetaObject::invokeMethod(
        proxy_, [proxy, name, options, browserId, queryId] {
            if (proxy) proxy->InvokeApi(name, options, browserId, queryId);
        },
        Qt::QueuedConnection);
    return true;
}

void KInvokeQueryHandler::DeliverResult(const QString& name, int browserId, qint64 queryId,
                                        const QJsonObject* result) {
    std::shared_ptr<qor::browser::QueryCallback> callback;
    {
        QMutexLocker locker(&lock_);
        auto entry = pending_.find(name);
        // An unknown name or key means that the query was cancelled or already answered; the
        // result is dropped.
        if (entry == pending_.end()) return;
        auto it = entry->find(Key(browserId, queryId));
        if (it == entry->end()) return;
        // Taken out under the lock, so a query is completed at most once even if two results
        // arrive.
        callback = std::move(it.value());
        entry->erase(it);
    }
    QString text = result ? QString::fromUtf8(QJsonDocument(*result).toJson(QJsonDocument::Compact)) : QString();
    // Runs after the lock is released, so a callback that re-enters this handler does not wait on
    // it.
    callback->success(text);
}

void KInvokeQueryHandler::onQueryCanceled(int browserId, const qor::browser::Frame&, qint64 queryId) {
    QMutexLocker locker(&lock_);
    // A cancel carries no API name, so each name's table is tried until one holds the key.
    for (auto entry = pending_.begin(); entry != pending_.end(); ++entry) {
        if (entry->remove(Key(browserId, queryId)) == 0) continue;
        // Erasing invalidates the iterator, which is harmless because the loop ends right after.
        if (entry->isEmpty()) pending_.erase(entry);
        return;
    }
}

int KInvokeQueryHandler::PendingCount() const {
    QMutexLocker locker(&lock_);
    int count = 0;
    // Sums over the names; a name whose queries are all answered adds 0.
    for (const auto& entry : pending_) count += entry.size();
    return count;
}
