#pragma once
// KListenerQueryHandler: keeps persistent "addListener" queries and pushes events into
// them. One instance, created by KContext::Init; Instance() reaches it from any thread.
//
// Threads: OnQuery/OnQueryCanceled on the Qt main thread; EmitEvent on the raising
// thread. The lock guards only the listener map; callbacks are answered outside it.

#include <QHash>
#include <QJsonObject>
#include <QMutex>

#include "qorwork/src/api/kqueryrouter.h"

class KListenerQueryHandler : public KQueryRouter {
public:
    KListenerQueryHandler();
    ~KListenerQueryHandler() override;

    static KListenerQueryHandler* Instance();

    // Sends the compact JSON of `document` (empty text when null) to the listeners of
    // `name`: the first one of browser `browserId`, or every one when browserId is -1.
    // True when at least one listener got it.
    bool EmitEvent(const QString& name, int browserId, const QJsonObject* document);

    void onQueryCanceled(int browserId, const qor::browser::Frame& frame, qint64 queryId) override;

    int ListenerCount() const;

protected:
    bool HandleQuery(int browserId, const qor::browser::Frame& frame, qint64 queryId, const QString& query,
                     const QJsonArray& args, bool persistent,
                     std::shared_ptr<qor::browser::QueryCallback> callback) override;

private:
    struct Listener {
        int browserId = 0;
        std::shared_ptr<qor::browser::QueryCallback> callback;
    };

    bool OnAddListener(int browserId, qint64 queryId, const QString& query, const QJsonArray& args, bool persistent,
                       std::shared_ptr<qor::browser::QueryCallback> callback);
    static QString ListenerKey(int browserId, qint64 queryId);

    mutable QMutex lock_;
    QHash<QString, QHash<QString, Listener>> listeners_;
};
