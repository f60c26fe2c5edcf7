#pragma once
// Clock and sleep seam. Code that reads the time or waits between attempts goes through
// qor::clock(), so tests can install a FakeClock and never wait real seconds.
//
// Thread safety: every method of Clock and WakeSignal may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qor {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Broken-down local time, as the log and file names print it.
struct LocalTime {
    int year = 0;          // e.g. 2026
    int month = 0;         // 1-12
    int day = 0;           // 1-31
    int hour = 0;          // 0-23
    int minute = 0;        // 0-59
    int second = 0;        // 0-60
    int millisecond = 0;   // 0-999
    int dayOfWeek = 0;     // 0 = Sunday
};

// Converts a wall time to the local time zone (TZ of the process).
LocalTime toLocalTime(WallTime when);

enum class WaitResult { Woken, Stopped, TimedOut };

// An auto-reset wake-up for one waiting loop (a sync thread, a retry loop, a message
// queue). wake() before the wait is not lost: the next wait returns Woken at once and
// consumes it. stop() is permanent: every current and later wait returns Stopped.
class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void wake();
    void stop();
    bool stopped() const;
    // Forgets a stop and any pending wake, so the owner can run its loop again.
    void reset();

private:
    friend class RealClock;
    friend class FakeClock;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool stopped_ = false;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time for intervals and time-outs.
    virtual SteadyTime steadyNow() = 0;
    // Calendar time (UTC based); localNow() is this in the local time zone.
    virtual WallTime wallNow() = 0;
    LocalTime localNow() { return toLocalTime(wallNow()); }

    // Blocks the calling thread for `duration` (nothing for zero or negative): a timed
    // wait on a signal nobody wakes.
    void sleepFor(Duration duration);

    // Waits until `signal` is woken or stopped, or `timeout` has passed. Returns Stopped
    // when the signal is stopped (checked first), Woken when a wake was pending or
    // arrives, TimedOut otherwise. A zero or negative timeout only polls.
    virtual WaitResult waitFor(WakeSignal& signal, Duration timeout) = 0;
    // The same without a time-out: returns Woken or Stopped.
    virtual WaitResult wait(WakeSignal& signal) = 0;
};

// The operating system's clocks.
class RealClock final : public Clock {
public:
    SteadyTime steadyNow() override;
    WallTime wallNow() override;
    WaitResult waitFor(WakeSignal& signal, Duration timeout) override;
    WaitResult wait(WakeSignal& signal) override;
};

// A clock for tests. Time starts at the given wall time and only moves by advance(),
// setWallTime() or, in AutoAdvance mode, by sleeps.
//  - AutoAdvance: sleepFor and a timed wait with no pending wake return at once, having
//    advanced the clock by their duration (single-threaded logic runs instantly).
//  - Manual: sleepers and timed waiters block until advance() moves the clock past their
//    deadline (or their signal is woken or stopped); tests drive threads step by step
//    with waitForSleepers() and advance().
class FakeClock final : public Clock {
public:
    enum class Mode { AutoAdvance, Manual };

    explicit FakeClock(Mode mode = Mode::AutoAdvance,
                       WallTime start = WallTime(std::chrono::seconds(1767225600)));  // 2026-01-01 UTC

    SteadyTime steadyNow() override;
    WallTime wallNow() override;
    WaitResult waitFor(WakeSignal& signal, Duration timeout) override;
    WaitResult wait(WakeSignal& signal) override;

    // Moves both clocks forward and releases the sleepers whose deadline has come.
    void advance(Duration by);
    // Sets the wall clock only (a user changing the system time); steady time is kept.
    void setWallTime(WallTime when);
    // Blocks (without a time-out) until at least `count` threads are blocked in this
    // clock: timed sleeps in Manual mode, waits without a time-out in either mode.
    void waitForSleepers(size_t count);
    // Threads blocked in this clock right now.
    size_t sleepers();
    // Total sleepFor and timed-wait calls so far, and the time they asked for.
    uint64_t sleepCalls();
    Duration sleptTotal();

private:
    WaitResult sleepUntil(WakeSignal& signal, SteadyTime deadline, bool timed);

    const Mode mode_;
    // Guards the fields below; steady_ is written under it but read without it, so that a
    // sleeper can read the time under its signal's lock (the lock order is clock, then
    // signal: advance() notifies under both, and a sleeper leaves waiting_ only under the
    // clock's, so its signal outlives every notification aimed at it).
    std::mutex mutex_;
    std::condition_variable sleepersChanged_;
    std::atomic<SteadyTime> steady_;
    WallTime wall_;
    std::vector<WakeSignal*> waiting_;
    uint64_t sleepCalls_ = 0;
    Duration slept_{0};
};

// The process-wide clock: the RealClock unless a test installed another.
Clock& clock();
// Whether no test clock is installed. Code that blocks in the kernel (poll on descriptors)
// instead of in clock().waitFor may do so only then; under a test clock it waits on the clock.
bool realClockInUse();
// Whole seconds since the Unix epoch on the process-wide clock's wall time.
int64_t unixSecondsNow();
// Installs `replacement` (not owned; must outlive its use) or, with nullptr, the real
// clock again. REQUIRES: no other thread is using the previous clock.
void setClock(Clock* replacement);

// Installs a clock for one scope and restores the previous one afterwards.
class ScopedClock {
public:
    explicit ScopedClock(Clock& replacement);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

}  // namespace qor
