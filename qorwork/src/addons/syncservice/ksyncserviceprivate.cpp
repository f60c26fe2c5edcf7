/*
 * Serves the facade's queued calls: a slot announces itself, pings the engine or connects to it,
 * makes the call and emits the result under the caller's id. Connecting enters the apartment once,
 * activates the engine, hands it the bubble sink and, where asked, replays the last session.
 * Outside Exit, engine calls wait in a Qt event loop, so other slots can run inside a wait and
 * replace engine_; callers therefore hold their own reference. When the engine lets go of the
 * sink, a ping decides whether the restart timer is started.
 */
#include "qorwork/src/addons/syncservice/ksyncserviceprivate.h"

#include <QDebug>
#include <QEventLoop>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>

#include "platform/com/bstr.h"
#include "platform/com/com.h"
#include "qorwork/src/addons/syncservice/ksyncnotifyhandler.h"
#include "qorwork/src/common/kapiresult.h"

namespace {

qor::BStr toBstr(const QString& text) {
    return qor::BStr(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

QString fromBstr(const qor::BStr& text) {
    const std::u16string_view view = text.view();
    return QString::fromUtf16(view.data(), static_cast<int>(view.size()));
}

}  // namespace

KSyncServicePrivate::KSyncServicePrivate() {
    keepAlive_.setSingleShot(true);
    keepAlive_.setInterval(kKeepAliveMs);
    connect(&keepAlive_, &QTimer::timeout, this, &KSyncServicePrivate::_OnKeepAlive);
    restart_.setSingleShot(true);
    connect(&restart_, &QTimer::timeout, this, &KSyncServicePrivate::_Restart);
}

// The order matters: the engine goes while the apartment is still open, the sink is detached
// because the engine may still hold it and its handlers capture this object, and the notifiers go
// before CoUninitialize ends the apartment whose descriptors they watch.
KSyncServicePrivate::~KSyncServicePrivate() {
    engine_ = nullptr;
    if (sink_) {
        sink_->Detach();
        sink_->Release();
    }
    if (inApartment_) {
        (void)qor::setCallWaitHook({});  // cannot fail inside the apartment
        delete apartmentCalls_;
        delete callWake_;
        qor::CoUninitialize();
    }
}

long KSyncServicePrivate::_Code(qor::HRESULT hr) {
    return hr == qor::RPC_E_TIMEOUT ? long{E_API_SYNC_ServiceTimeout} : long{hr};
}

bool KSyncServicePrivate::_Begin(quint64 callId, const char* slot) {
    // Removing the id also tests for it, so a withdrawn id is used up by the one slot it was meant
    // for.
    if (withdrawn_.remove(callId)) {
        qInfo() << "[sync]" << slot << "no longer waited for";
        return false;
    }
    qInfo() << "[sync]" << slot;
    // Sent before the ping and any activation, since both can take seconds: from here on the
    // facade's timer no longer withdraws the call.
    emit Begun(callId);
    return true;
}

void KSyncServicePrivate::_Set(quint64 callId, const char* slot, Setter method, const QString& json) {
    if (!_Begin(callId, slot)) return;
    long code = E_API_SYNC_ServiceNotAvailable;
    switch (_IsConnect(true)) {
        case Link::Down: break;
        case Link::Hung: code = E_API_SYNC_ServiceTimeout; break;
        case Link::Alive: {
            // Our own reference: a call nested in this one's wait may reconnect.
            const qor::ComPtr<ISyncService> engine = engine_;
            const qor::BStr text = toBstr(json);
            code = _Code((engine.get()->*method)(text.get()));
            break;
        }
    }
    qInfo() << "[sync] [end]" << slot << code;
    emit SetResult(callId, code);
}

void KSyncServicePrivate::_Get(quint64 callId, const char* slot, Getter method) {
    if (!_Begin(callId, slot)) return;
    long code = E_API_SYNC_ServiceNotAvailable;
    QString text;
    switch (_IsConnect(true)) {
        case Link::Down: break;
        case Link::Hung: code = E_API_SYNC_ServiceTimeout; break;
        case Link::Alive: {
            const qor::ComPtr<ISyncService> engine = engine_;
            qor::BStr out;
            const qor::HRESULT hr = (engine.get()->*method)(out.put());
            code = _Code(hr);
            // Text is taken on S_OK alone; after any other code, or a null string, the caller gets
            // an empty text beside the code.
            if (hr == qor::S_OK && !out.isNull()) text = fromBstr(out);
            break;
        }
    }
    qInfo() << "[sync] [end]" << slot << code;
    emit GetResult(callId, code, text);
}

void KSyncServicePrivate::GetSyncLocation(quint64 callId) {
    _Get(callId, "GetSyncLocation", &ISyncService::GetSyncLocation);
}
void KSyncServicePrivate::SetSyncLocation(quint64 callId, const QString& json) {
    _Set(callId, "SetSyncLocation", &ISyncService::SetSyncLocation, json);
}
void KSyncServicePrivate::AddSyncGroup(quint64 callId, const QString& json) {
    _Set(callId, "AddSyncGroup", &ISyncService::AddSyncGroup, json);
}
void KSyncServicePrivate::RemoveSyncGroup(quint64 callId, const QString& json) {
    _Set(callId, "RemoveSyncGroup", &ISyncService::RemoveSyncGroup, json);
}
void KSyncServicePrivate::GetSyncGroups(quint64 callId) {
    _Get(callId, "GetSyncGroups", &ISyncService::GetSyncGroups);
}
void KSyncServicePrivate::GetSync(quint64 callId) { _Get(callId, "GetSync", &ISyncService::GetSync); }
void KSyncServicePrivate::SetSync(quint64 callId, const QString& json) {
    _Set(callId, "SetSync", &ISyncService::SetSync, json);
}

void KSyncServicePrivate::OnSessionChange(quint64 callId, const QString& json) {
    if (!_Begin(callId, "OnSessionChange")) return;
    long code = E_API_SYNC_ServiceNotAvailable;
    // No replay here: a new connection would otherwise be given the old session just before this
    // call sends the new one.
    switch (_IsConnect(false)) {
        case Link::Down:
            // Kept for the replay that follows the next successful connection.
            if (!json.isEmpty()) lastSession_ = json;
            break;
        case Link::Hung: code = E_API_SYNC_ServiceTimeout; break;
        case Link::Alive: code = _SessionChange(json); break;
    }
    qInfo() << "[sync] [end] OnSessionChange" << code;
    emit SetResult(callId, code);
}

long KSyncServicePrivate::Exit() {
    qInfo() << "[sync] OnExit";
    // Set before the engine is told to end: its let-go of the sink arrives later as a queued call,
    // which must find this flag and start no new engine.
    ended_ = true;
    restart_.stop();
    keepAlive_.stop();
    long code = 0;
    if (const qor::ComPtr<ISyncService> engine = engine_) {
        // The runtime's own wait: it serves the engine's calls into this apartment, and
        // nothing else runs meanwhile. Neither change can fail inside the apartment.
        (void)qor::setCallWaitHook({});
        code = _Code(engine->OnExit());
        (void)qor::setCallWaitHook(_EventLoopWait());
    }
    qInfo() << "[sync] [end] OnExit" << code;
    return code;
}

long KSyncServicePrivate::_SessionChange(const QString& json) {
    if (json.isEmpty()) return E_API_INVALIDARGS;
    // Stored before the call, so a session the engine failed to take is still replayed on the next
    // connection. An empty text was turned away above and leaves the stored one as it was.
    lastSession_ = json;
    const qor::ComPtr<ISyncService> engine = engine_;
    const qor::BStr text = toBstr(json);
    const long code = engine ? _Code(engine->OnSessionChange(text.get())) : long{E_API_SYNC_ServiceNotAvailable};
    if (!keepAlive_.isActive()) keepAlive_.start();
    return code;
}

// Pings first and reconnects only when no engine is held or the ping fails with something other
// than a time-out. A time-out keeps the interface and answers Hung.
KSyncServicePrivate::Link KSyncServicePrivate::_IsConnect(bool replay) {
    if (const qor::ComPtr<ISyncService> engine = engine_) {
        const qor::HRESULT hr = engine->IsAlive();
        if (hr == qor::S_OK) {
            qInfo() << "[sync] IsConnect Alive";
            return Link::Alive;
        }
        if (hr == qor::RPC_E_TIMEOUT) {
            qInfo() << "[sync] IsConnect no answer in time";
            return Link::Hung;
        }
    }
    const qor::HRESULT hr = _Reconnect(replay);
    qInfo() << "[sync] IsConnect" << IsConnected();
    // Judged by the engine held now, not by hr: the replay inside _Reconnect waits in the event
    // loop too, and a slot run there may have changed engine_.
    if (IsConnected()) return Link::Alive;
    return hr == qor::RPC_E_TIMEOUT ? Link::Hung : Link::Down;
}

qor::HRESULT KSyncServicePrivate::_Reconnect(bool replay) {
    engine_ = nullptr;
    const qor::HRESULT hr = _InitSyncService();
    if (engine_ && replay && !lastSession_.isEmpty()) _SessionChange(lastSession_);
    return hr;
}

qor::HRESULT KSyncServicePrivate::_InitSyncService() {
    qInfo() << "[sync] InitSyncService";
    qor::HRESULT hr = _EnterApartment() ? qor::S_OK : qor::CO_E_NOTINITIALIZED;
    qor::CLSID clsid;
    if (SUCCEEDED(hr)) hr = qor::CLSIDFromProgID(kSyncServiceProgId, &clsid);
    qor::ComPtr<ISyncService> engine;
    if (SUCCEEDED(hr)) {
        hr = qor::CoCreateInstance(clsid, nullptr, qor::CLSCTX_LOCAL_SERVER, IID_ISyncService,
                                   reinterpret_cast<void**>(engine.put()));
    }
    if (SUCCEEDED(hr)) {
        // Made once and handed to every later engine as well. Its count starts at 0, so the AddRef
        // below is the reference this object owns and the destructor gives back.
        if (!sink_) {
            sink_ = new KSyncNotifyHandler([this](const QJsonObject& bubble) { emit MessageShown(bubble); },
                                           [this] {
                                               // Queued, because this runs inside the sink's
                                               // Release, and the handling pings the engine and
                                               // waits for it.
                                               QMetaObject::invokeMethod(
                                                   this, [this] { _OnEngineLetGo(); }, Qt::QueuedConnection);
                                           });
            sink_->AddRef();
        }
        engine->SetNotifyHandler(sink_);
        // Published only after the sink has been handed over, so a slot that runs during that call
        // does not yet find this engine.
        engine_ = engine;
        connectedAt_ = qor::clock().steadyNow();
    }
    qInfo() << "[sync] InitSyncService end" << hr;
    return hr;
}

bool KSyncServicePrivate::_EnterApartment() {
    // Entered on the first connection attempt and kept until the destructor; a failed CoInitialize
    // leaves the flag down, so the next attempt tries again.
    if (inApartment_) return true;
    if (FAILED(qor::CoInitialize(nullptr))) return false;
    inApartment_ = true;
    // The engine is this process's only COM peer.
    qor::setCallTimeout(std::chrono::milliseconds(kCallTimeoutMs));
    qor::setActivationTimeout(std::chrono::milliseconds(kActivationTimeoutMs));
    const int fd = qor::apartmentNotifyFd();
    if (fd >= 0) {
        apartmentCalls_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(apartmentCalls_, &QSocketNotifier::activated, this, &KSyncServicePrivate::_OnApartmentCalls);
    }
    // Cannot fail in the single-threaded apartment entered above.
    (void)qor::setCallWaitHook(_EventLoopWait());
    return true;
}

qor::CallWaitHook KSyncServicePrivate::_EventLoopWait() {
    return [this](int wakeFd, qor::Duration timeout) { _WaitInEventLoop(wakeFd, timeout); };
}

void KSyncServicePrivate::_OnApartmentCalls() { qor::dispatchApartmentCalls(); }

// Returns on a wake-up or at the time-out without saying which; the COM runtime that called the
// hook checks for its reply itself.
void KSyncServicePrivate::_WaitInEventLoop(int wakeFd, qor::Duration timeout) {
    if (!callWake_ || callWake_->socket() != wakeFd) {
        delete callWake_;
        callWake_ = new QSocketNotifier(wakeFd, QSocketNotifier::Read, this);
    }
    // Nested waits share the notifier; any wake-up ends them all, and each looks again.
    ++callWaits_;
    callWake_->setEnabled(true);
    bool woken = false;
    bool timedOut = false;
    const QMetaObject::Connection wake =
        connect(callWake_, &QSocketNotifier::activated, this, [&woken] { woken = true; });
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, [&timedOut] { timedOut = true; });
    // Rounded up, so that 0.4 ms left becomes a timer of 1 ms, not one of 0 that fires at once.
    // The cap of 1 << 30 ms, about 12 days, keeps the value within int.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    timer.start(static_cast<int>(std::min<long long>(ms, 1 << 30)));
    // Like a single-threaded apartment's modal wait: windows paint, user input waits.
    QEventLoop loop;
    while (!woken && !timedOut) loop.processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    // The lambda refers to a local of this frame, while the notifier lives on for other waits.
    disconnect(wake);
    // A wake-up written as the last wait ended is cleared by the next one.
    if (--callWaits_ == 0) callWake_->setEnabled(false);
}

void KSyncServicePrivate::_OnEngineLetGo() {
    if (ended_ || !engine_ || restart_.isActive()) return;
    const qor::ComPtr<ISyncService> engine = engine_;
    const qor::HRESULT hr = engine->IsAlive();
    // Alive: another client took the bubbles over. No answer in time: busy, not gone.
    // Exit, or a call that reconnected, may have run while the ping waited.
    if (hr == qor::S_OK || hr == qor::RPC_E_TIMEOUT || ended_ || engine_.get() != engine.get()) return;
    qInfo() << "[sync] The connection to the engine dropped";
    engine_ = nullptr;
    // Only a connection that lasted kStableMs clears the count. An engine that starts well but
    // drops after 10 seconds keeps it, so the next start is delayed.
    if (qor::clock().steadyNow() - connectedAt_ >= std::chrono::milliseconds(kStableMs)) restartsFailed_ = 0;
    _ScheduleRestart();
}

// With a count of 0 the start is immediate; counts 1, 2 and 3 give 1000, 2000 and 4000 ms, 9 gives
// 256000, and from 10 on the limit of 300000 holds. Capping the doublings at 16 keeps the shift in
// range however high the count climbs.
void KSyncServicePrivate::_ScheduleRestart() {
    const int doublings = std::min(restartsFailed_ - 1, 16);
    const int pause = restartsFailed_ == 0
                          ? 0
                          : int(std::min<qint64>(qint64(kRestartFirstPauseMs) << doublings, kRestartLastPauseMs));
    // Counted when the start is scheduled, not when it fails, so even a start that succeeds counts
    // until its connection has proved stable.
    ++restartsFailed_;
    qInfo() << "[sync] Engine restart in" << pause << "ms";
    restart_.start(pause);
}

void KSyncServicePrivate::_Restart() {
    // A page's call may have connected meanwhile.
    if (ended_ || engine_) return;
    (void)_Reconnect(true);
    if (!engine_) _ScheduleRestart();
}

void KSyncServicePrivate::_OnKeepAlive() {
    qInfo() << "[sync] KeepAlive";
    // With no engine held, the timer is only armed again and reconnecting is left to _Restart or
    // the next call. With one held, a failed ping reconnects here and replays the session.
    if (engine_) _IsConnect(true);
    keepAlive_.start();
}
