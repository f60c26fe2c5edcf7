/*
 * Tracks one probe at a time: ProbeSent starts its clock, Tick judges its age, and ProbeFinished
 * turns its result into the change to report.
 */
#include "qorwork/src/context/kprobemonitor.h"

KProbeMonitor::TickAction KProbeMonitor::Tick(qint64 now) const {
    if (!running_) return TickAction::SendProbe;
    return now - sentAt_ >= kProbeTimeoutMs ? TickAction::AbortProbe : TickAction::KeepWaiting;
}

void KProbeMonitor::ProbeSent(qint64 now) {
    running_ = true;
    sentAt_ = now;
}

KProbeMonitor::Change KProbeMonitor::ProbeFinished(bool ok, bool retryWanted) {
    running_ = false;
    if (ok) {
        failures_ = 0;
        if (!online_) {
            online_ = true;
            return Change::WentOnline;
        }
        return retryWanted ? Change::StillOnline : Change::None;
    }
    ++failures_;
    // The fifth failure in a row answers WentOffline; the sixth answers None, because online_ is
    // already false.
    if (online_ && failures_ >= kFailuresToOffline) {
        online_ = false;
        return Change::WentOffline;
    }
    return Change::None;
}
