#pragma once
// KSyncService: the client's only road to the sync engine. Each operation queues a call
// on KSyncServicePrivate and waits for its answer in a local event loop (pages, windows
// and further API requests keep being served meanwhile). Results are the engine's
// HRESULT or an API code: E_API_SYNC_ServiceBusy when the same operation already waits,
// E_API_SYNC_ServiceNotAvailable when the engine cannot be reached,
// E_API_SYNC_ServiceTimeout when the call did not begin within kWaitMs or the engine did
// not answer within the client's COM time-out. A call that has begun runs to its end and
// its result is taken; a call withdrawn by the time-out is never made. Results are
// matched to the call that made them, so nested waits never answer one another.
// Qt main thread only. Owned by KAddons; nothing is contacted before the first call.

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

class KSyncServicePrivate;

class KSyncService : public QObject {
    Q_OBJECT
public:
    static constexpr int kWaitMs = 10000;

    KSyncService();
    ~KSyncService() override;

    // {"sid": id} at login, {"sid": ""} at logout; remembered and replayed after every
    // reconnection. An empty text answers E_API_INVALIDARGS.
    long OnSessionChange(const QString& json);
    long GetSyncLocation(QString& json);
    long SetSyncLocation(const QString& json);
    long AddSyncGroup(const QString& json);
    long RemoveSyncGroup(const QString& json);
    long GetSyncGroups(QString& json);
    long GetSync(QString& json);
    long SetSync(const QString& json);
    // Ends the engine at once, without a local event loop (KSyncServicePrivate::Exit); no
    // ping, no reconnection afterwards; 0 when no engine was ever reached.
    long OnExit();

    // The connection, null before the first call.
    const KSyncServicePrivate* Private() const { return d_; }

signals:
    // A bubble the engine asks for: {"title", "message", "path"}.
    void ShowMessage(const QJsonObject& bubble);

private slots:
    void OnBegun(quint64 callId);
    void OnGetResult(quint64 callId, long code, const QString& text);
    void OnSetResult(quint64 callId, long code);

private:
    struct Call {
        bool begun = false;
        bool done = false;
        long code = 0;
        QString text;
    };

    long _WaitResult(const char* method, QString& text);
    long _WaitSetResult(const char* method, const QString& text);
    long _Wait(const char* method, const QString* in, QString* out);

    KSyncServicePrivate* d_ = nullptr;
    QHash<QString, quint64> waiting_;  // method name -> the call waiting for it
    QHash<quint64, Call*> calls_;
    quint64 lastCallId_ = 0;
};
