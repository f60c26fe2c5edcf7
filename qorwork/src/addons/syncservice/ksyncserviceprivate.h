#pragma once
// KSyncServicePrivate: the connection to the sync engine's ISyncService object. Lives on
// the Qt main thread, which is its COM apartment: every slot and every engine call runs
// there. KSyncService invokes one slot per call (queued, by name) and learns the outcome
// from Begun and the result signals, all tagged with the facade's call id.
//
// While an engine call waits for its reply the Qt event loop keeps running (windows
// paint; user input waits until the call has ended), and incoming engine calls
// (ShowMessage) reach this thread through the apartment's notify descriptor. The client's
// COM time-outs are its own and shorter than the engine's, so a hung engine answers
// E_API_SYNC_ServiceTimeout well inside the facade's wait.
//
// An engine whose connection drops (it ended or died) is started again at once and given
// the last session; when that fails, or the new one drops too within kStableMs, the next
// starts follow after pauses that double from kRestartFirstPauseMs up to
// kRestartLastPauseMs. The connection's end is learnt from the engine letting go of the
// sink, so nothing polls. Exit ends all of it.

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include "platform/clock/clock.h"
#include "platform/com/com.h"
#include "platform/com/comtypes.h"
#include "qorworksync/engine/isync_service.h"

class KSyncNotifyHandler;
class QSocketNotifier;

class KSyncServicePrivate : public QObject {
    Q_OBJECT
public:
    static constexpr int kKeepAliveMs = 15 * 60 * 1000;
    static constexpr int kCallTimeoutMs = 4000;
    static constexpr int kActivationTimeoutMs = 8000;
    static constexpr int kRestartFirstPauseMs = 1000;
    static constexpr int kRestartLastPauseMs = 5 * 60 * 1000;
    static constexpr int kStableMs = 60 * 1000;

    KSyncServicePrivate();
    ~KSyncServicePrivate() override;

    // The call `callId`, still queued, is no longer waited for: its slot does nothing.
    void Withdraw(quint64 callId) { withdrawn_.insert(callId); }

    // Ends the engine (its OnExit) without running the event loop while it waits: the exit
    // path calls it with windows closing, and a loop run inside it would let them go, and
    // the application quit, under its caller. Bounded by the COM call time-out. No ping and
    // no reconnection, now or later; 0 when no engine object is held.
    long Exit();

    bool IsConnected() const { return static_cast<bool>(engine_); }
    bool IsKeepAliveActive() const { return keepAlive_.isActive(); }
    QString LastSession() const { return lastSession_; }

signals:
    // The slot of `callId` has begun; its result follows, however long it takes.
    void Begun(quint64 callId);
    void GetResult(quint64 callId, long code, const QString& text);
    void SetResult(quint64 callId, long code);
    // A bubble the engine asked for.
    void MessageShown(const QJsonObject& bubble);

public slots:
    void OnSessionChange(quint64 callId, const QString& json);
    void GetSyncLocation(quint64 callId);
    void SetSyncLocation(quint64 callId, const QString& json);
    void AddSyncGroup(quint64 callId, const QString& json);
    void RemoveSyncGroup(quint64 callId, const QString& json);
    void GetSyncGroups(quint64 callId);
    void GetSync(quint64 callId);
    void SetSync(quint64 callId, const QString& json);

private slots:
    void _OnKeepAlive();
    void _OnApartmentCalls();
    void _OnEngineLetGo();
    void _Restart();

private:
    using Setter = qor::HRESULT (ISyncService::*)(qor::BSTR);
    using Getter = qor::HRESULT (ISyncService::*)(qor::BSTR*);
    // Alive: the engine answered the ping. Hung: it did not answer in time (the interface
    // is kept; a new activation would reach the same process). Down: no engine object.
    enum class Link { Alive, Hung, Down };

    bool _Begin(quint64 callId, const char* slot);
    void _Set(quint64 callId, const char* slot, Setter method, const QString& json);
    void _Get(quint64 callId, const char* slot, Getter method);
    Link _IsConnect(bool replay);
    qor::HRESULT _Reconnect(bool replay);
    qor::HRESULT _InitSyncService();
    long _SessionChange(const QString& json);
    bool _EnterApartment();
    qor::CallWaitHook _EventLoopWait();
    void _WaitInEventLoop(int wakeFd, qor::Duration timeout);
    static long _Code(qor::HRESULT hr);
    void _ScheduleRestart();

    qor::ComPtr<ISyncService> engine_;
    KSyncNotifyHandler* sink_ = nullptr;  // one reference held
    QString lastSession_;
    QTimer keepAlive_;
    bool inApartment_ = false;
    QSocketNotifier* apartmentCalls_ = nullptr;
    QSocketNotifier* callWake_ = nullptr;  // enabled only while a call waits
    int callWaits_ = 0;
    QSet<quint64> withdrawn_;
    bool ended_ = false;  // Exit has run
    QTimer restart_;
    int restartsFailed_ = 0;  // since the last connection that lasted kStableMs
    qor::SteadyTime connectedAt_;
};
