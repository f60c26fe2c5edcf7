/*
 * Makes a queued call that is answered by signals look like a plain blocking one. Each operation
 * but OnExit goes through _Wait, which files a Call under a new id, queues the slot of that name
 * on the connection object and runs events until the result slots mark that Call done. OnExit goes
 * straight to the connection object, without queue or loop.
 */
#include "qorwork/src/addons/syncservice/ksyncservice.h"

#include <QEventLoop>
#include <QTimer>

#include "qorwork/src/addons/syncservice/ksyncserviceprivate.h"
#include "qorwork/src/common/kapiresult.h"

KSyncService::KSyncService() = default;

KSyncService::~KSyncService() { delete d_; }

long KSyncService::OnSessionChange(const QString& json) { return _WaitSetResult("OnSessionChange", json); }
long KSyncService::GetSyncLocation(QString& json) { return _WaitResult("GetSyncLocation", json); }
long KSyncService::SetSyncLocation(const QString& json) { return _WaitSetResult("SetSyncLocation", json); }
long KSyncService::AddSyncGroup(const QString& json) { return _WaitSetResult("AddSyncGroup", json); }
long KSyncService::RemoveSyncGroup(const QString& json) { return _WaitSetResult("RemoveSyncGroup", json); }
long KSyncService::GetSyncGroups(QString& json) { return _WaitResult("GetSyncGroups", json); }
long KSyncService::GetSync(QString& json) { return _WaitResult("GetSync", json); }
long KSyncService::SetSync(const QString& json) { return _WaitSetResult("SetSync", json); }
long KSyncService::OnExit() { return d_ ? d_->Exit() : 0; }

long KSyncService::_WaitResult(const char* method, QString& text) { return _Wait(method, nullptr, &text); }

long KSyncService::_WaitSetResult(const char* method, const QString& text) { return _Wait(method, &text, nullptr); }

long KSyncService::_Wait(const char* method, const QString* in, QString* out) {
    const QString name = QLatin1String(method);
    // Keyed by operation: a second GetSync made from inside the wait of the first is refused,
    // while a GetSyncGroups may nest there.
    if (waiting_.contains(name)) return E_API_SYNC_ServiceBusy;
    if (!d_) {
        d_ = new KSyncServicePrivate;
        connect(d_, &KSyncServicePrivate::Begun, this, &KSyncService::OnBegun);
        connect(d_, &KSyncServicePrivate::GetResult, this, &KSyncService::OnGetResult);
        connect(d_, &KSyncServicePrivate::SetResult, this, &KSyncService::OnSetResult);
        connect(d_, &KSyncServicePrivate::MessageShown, this, &KSyncService::ShowMessage);
    }
    const quint64 id = ++lastCallId_;
    // Lives on this stack frame, with only its address in calls_. The entry must therefore go
    // before the return; a result that comes later finds no entry and is dropped.
    Call call;
    waiting_.insert(name, id);
    calls_.insert(id, &call);
    // The slot is looked up by its name at run time; when that fails, nothing was queued, the loop
    // is skipped and the answer is E_API_UNKNOWN.
    const bool queued = in ? QMetaObject::invokeMethod(d_, method, Qt::QueuedConnection, Q_ARG(quint64, id),
                                                       Q_ARG(QString, *in))
                           : QMetaObject::invokeMethod(d_, method, Qt::QueuedConnection, Q_ARG(quint64, id));
    bool expired = false;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [&] {
        // A call that has begun is never cut short; one still queued is withdrawn.
        if (call.begun) return;
        // The slot is still in the event queue and will run later; the id recorded here makes it
        // return without a call or a result.
        d_->Withdraw(id);
        expired = true;
    });
    timer.start(kWaitMs);
    // A flag-ended loop: an application that is quitting must not end this wait early.
    QEventLoop loop;
    while (queued && !call.done && !expired) loop.processEvents(QEventLoop::WaitForMoreEvents);
    waiting_.remove(name);
    calls_.remove(id);
    if (!call.done) return queued ? E_API_SYNC_ServiceTimeout : E_API_UNKNOWN;
    if (out) *out = call.text;
    return call.code;
}

void KSyncService::OnBegun(quint64 callId) {
    if (Call* call = calls_.value(callId)) call->begun = true;
}

void KSyncService::OnGetResult(quint64 callId, long code, const QString& text) {
    Call* call = calls_.value(callId);
    if (!call) return;
    call->code = code;
    call->text = text;
    call->done = true;
}

void KSyncService::OnSetResult(quint64 callId, long code) { OnGetResult(callId, code, QString()); }
