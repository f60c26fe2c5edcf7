/*
 * Keeps the callback of each accepted addListener query in a two-level map, event name to query
 * key to listener, and answers it once per matching event. The base class parses a query and
 * checks its origin before HandleQuery; the entry then survives any number of EmitEvent calls
 * until onQueryCanceled removes it by key.
 */
#include "qorwork/src/api/klistenerqueryhandler.h"

#include <QJsonDocument>
#include <QVector>

#include <atomic>

namespace {
std::atomic<KListenerQueryHandler*> gInstance{nullptr};
}  // namespace

KListenerQueryHandler::KListenerQueryHandler() { gInstance = this; }

KListenerQueryHandler::~KListenerQueryHandler() {
    KListenerQueryHandler* self = this;
    // Clears the pointer only while it still names this object, so destroying an older handler
    // leaves a newer one reachable.
    gInstance.compare_exchange_strong(self, nullptr);
}

KListenerQueryHandler* KListenerQueryHandler::Instance() { return gInstance; }

QString KListenerQueryHandler::ListenerKey(int browserId, qint64 queryId) {
    // Browser 3, query 17 gives "3_17"; the separator keeps (1, 23) and (12, 3) apart.
    return QStringLiteral("%1_%2").arg(browserId).arg(queryId);
}

bool KListenerQueryHandler::HandleQuery(int browserId, const qor::browser::Frame&, qint64 queryId,
                                        const QString& query, const QJsonArray& args, bool persistent,
                                        std::shared_ptr<qor::browser::QueryCallback> callback) {
    return OnAddListener(browserId, queryId, query, args, persistent, std::move(callback));
}

bool KListenerQueryHandler::OnAddListener(int browserId, qint64 queryId, const QString& query,
                                          const QJsonArray& args, bool persistent,
                                          std::shared_ptr<qor::browser::QueryCallback> callback) {
    // False lets another handler take the query; bad arguments below count as handled, so they
    // fail the callback and return true.
    if (!persistent || query != QLatin1String("addListener")) return false;
    if (args.size() != 1 || !args.at(0).isString()) {
        callback->failure(-1, QStringLiteral("Invalid args: need 1 string type arg"));
        return true;
    }
    QString name = args.at(0).toString();
    if (name.isEmpty()) {
        callback->failure(-1, QStringLiteral("Invalid args: event name is empty"));
        return true;
    }
    QMutexLocker locker(&lock_);
    listeners_[name].insert(ListenerKey(browserId, queryId), Listener{browserId, std::move(callback)});
    return true;
}

bool KListenerQueryHandler::EmitEvent(const QString& name, int browserId, const QJsonObject* document) {
    QVector<std::shared_ptr<qor::browser::QueryCallback>> targets;
    QString text;
    {
        QMutexLocker locker(&lock_);
        auto entry = listeners_.constFind(name);
        if (entry == listeners_.constEnd()) return false;
        text = document ? QString::fromUtf8(QJsonDocument(*document).toJson(QJsonDocument::Compact)) : QString();
        for (const Listener& listener : *entry) {
            if (browserId != -1 && listener.browserId != browserId) continue;
            targets << listener.callback;
            // QHash has no insertion order, so the one chosen need not be the earliest registered.
            if (browserId != -1) break;
        }
    }
    // The copied shared pointers keep a callback alive if its query is cancelled meanwhile; it may
    // still receive this event.
    for (const auto& callback : targets) callback->success(text);
    return !targets.isEmpty();
}

void KListenerQueryHandler::onQueryCanceled(int browserId, const qor::browser::Frame&, qint64 queryId) {
    QString key = ListenerKey(browserId, queryId);
    QMutexLocker locker(&lock_);
    for (auto entry = listeners_.begin(); entry != listeners_.end(); ++entry) {
        if (entry->remove(key) == 0) continue;
        // Erasing invalidates the iterator, so the loop must end here.
        if (entry->isEmpty()) listeners_.erase(entry);
        return;
    }
}

int KListenerQueryHandler::ListenerCount() const {
    QMutexLocker locker(&lock_);
    int count = 0;
    for (const auto& entry : listeners_) count += entry.size();
    return count;
}
