#pragma once
// KProbeMonitor: the connectivity probe's decisions, apart from timers and sockets so
// they can be driven with a fake clock. Times are milliseconds of any monotonic clock.
//
// A probe that is still running at a tick is left alone until it has run for
// kProbeTimeoutMs; only then is it aborted, and it counts as one failure. Going offline
// takes kFailuresToOffline consecutive failures; the first success after that is online.

#include <QtGlobal>

class KProbeMonitor {
public:
    static constexpr qint64 kIntervalMs = 3000;
    static constexpr qint64 kProbeTimeoutMs = 10000;
    static constexpr int kFailuresToOffline = 5;

    enum class TickAction { SendProbe, KeepWaiting, AbortProbe };
    enum class Change { None, WentOnline, WentOffline, StillOnline };

    // What a timer tick at `now` does.
    TickAction Tick(qint64 now) const;
    void ProbeSent(qint64 now);
    // A probe finished (an aborted one with ok = false). `retryWanted`: an online client
    // wants `online` again (a page failed to load at its first show); success then
    // answers StillOnline.
    Change ProbeFinished(bool ok, bool retryWanted = false);

    bool IsOnline() const { return online_; }
    bool ProbeRunning() const { return running_; }
    int Failures() const { return failures_; }

private:
    bool online_ = true;
    bool running_ = false;
    qint64 sentAt_ = 0;
    int failures_ = 0;
};
