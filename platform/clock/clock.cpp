/*
 * Supplies the program's time through one replaceable Clock: clock() returns the installed one or
 * else a shared RealClock. Waits end through a WakeSignal, whose flags are guarded by its own
 * mutex, or through a deadline on the steady clock. FakeClock moves time by advance() or, in
 * AutoAdvance mode, by the timed wait itself. Where both locks are needed, the clock's is taken
 * before the signal's, and a sleeper holding its signal's lock reads only the atomic steady time.
 */
#include "platform/clock/clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace qor {

LocalTime toLocalTime(WallTime when) {
    using namespace std::chrono;
    const auto sinceEpoch = when.time_since_epoch();
    auto secs = duration_cast<seconds>(sinceEpoch);
    // duration_cast truncates toward zero: -0.5 s becomes 0, which is greater, so secs drops to -1
    // and the milliseconds come out as 500 instead of -500.
    if (secs > sinceEpoch) secs -= seconds(1);  // floor for times before 1970
    const auto millis = duration_cast<milliseconds>(sinceEpoch - secs);
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    LocalTime out;
    // On failure the caller gets a default-constructed LocalTime.
    if (!::localtime_r(&t, &tm)) return out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.millisecond = static_cast<int>(millis.count());
    out.dayOfWeek = tm.tm_wday;
    return out;
}

// The wake is a flag, not a count: several wakes before a wait release one wait. It is set under
// the lock, so a waiter between its check and its sleep cannot miss it.
void WakeSignal::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
    }
    cv_.notify_all();
}

// A stop stays in force for later waits too, until reset().
void WakeSignal::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

bool WakeSignal::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void WakeSignal::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
    pending_ = false;
}

namespace {

// Under the signal's lock: the result when the wait is over, consuming a pending wake.
bool signalled(bool& pending, bool stopped, WaitResult& result) {
    // Stop wins over a pending wake and leaves it unconsumed. When neither is set, result is not
    // touched, so the caller's TimedOut stands.
    if (stopped) {
        result = WaitResult::Stopped;
        return true;
    }
    if (pending) {
        pending = false;
        result = WaitResult::Woken;
        return true;
    }
    return false;
}

// Adds without overflowing past the largest time point (Duration::max() waits forever).
SteadyTime deadlineAfter(SteadyTime now, Duration timeout) {
    // Compares with the room left, since now + Duration::max() would itself overflow.
    if (timeout > SteadyTime::max() - now) return SteadyTime::max();
    return now + timeout;
}

}  // namespace

SteadyTime RealClock::steadyNow() { return std::chrono::steady_clock::now(); }

WallTime RealClock::wallNow() { return std::chrono::system_clock::now(); }

WaitResult RealClock::waitFor(WakeSignal& signal, Duration timeout) {
    // Fixed once before the loop, so spurious wakeups do not lengthen the wait.
    const SteadyTime deadline = deadlineAfter(steadyNow(), timeout);
    std::unique_lock<std::mutex> lock(signal.mutex_);
    WaitResult result = WaitResult::TimedOut;
    while (!signalled(signal.pending_, signal.stopped_, result)) {
        if (deadline == SteadyTime::max()) {
            signal.cv_.wait(lock);
        } else if (signal.cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A wake may arrive between the timeout and getting the lock back; this last look
            // reports it instead of TimedOut.
            signalled(signal.pending_, signal.stopped_, result);
            break;
        }
    }
    return result;
}

WaitResult RealClock::wait(WakeSignal& signal) { return waitFor(signal, Duration::max()); }

FakeClock::FakeClock(Mode mode, WallTime start)
    : mode_(mode), steady_(SteadyTime(std::chrono::hours(24))), wall_(start) {}

SteadyTime FakeClock::steadyNow() { return steady_.load(); }

WallTime FakeClock::wallNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
}

// Nobody else can reach this signal, so only the timeout ends the sleep. On a FakeClock in
// AutoAdvance mode it returns without blocking.
void Clock::sleepFor(Duration duration) {
    WakeSignal never;
    waitFor(never, duration);
}

WaitResult FakeClock::waitFor(WakeSignal& signal, Duration timeout) {
    SteadyTime deadline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sleepCalls_;
        // Counts the time asked for, even if a wake cuts the wait short. A negative timeout still
        // counts as a call but adds nothing, and its deadline is now.
        if (timeout > Duration::zero()) slept_ += timeout;
        deadline = deadlineAfter(steady_.load(), std::max(timeout, Duration::zero()));
    }
    return sleepUntil(signal, deadline, true);
}

WaitResult FakeClock::wait(WakeSignal& signal) { return sleepUntil(signal, SteadyTime::max(), false); }

// A stop or wake is looked at first, so it wins even over a deadline already reached. Only a wait
// that really has to block is registered as a sleeper.
WaitResult FakeClock::sleepUntil(WakeSignal& signal, SteadyTime deadline, bool timed) {
    WaitResult result = WaitResult::TimedOut;
    {
        std::lock_guard<std::mutex> lock(signal.mutex_);
        if (signalled(signal.pending_, signal.stopped_, result)) return result;
    }
    if (timed && steadyNow() >= deadline) return WaitResult::TimedOut;
    if (timed && mode_ == Mode::AutoAdvance) {
        // Nobody else moves the time: the sleep itself does.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const SteadyTime now = steady_.load();
            // Another thread may have moved the time past the deadline since the check above; time
            // must not be set back. Otherwise a 5 s wait puts both clocks 5 s ahead.
            if (deadline > now) {
                const Duration step = deadline - now;
                steady_.store(deadline);
                wall_ += std::chrono::duration_cast<WallTime::duration>(step);
            }
        }
        return WaitResult::TimedOut;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(&signal);
    }
    sleepersChanged_.notify_all();
    {
        std::unique_lock<std::mutex> lock(signal.mutex_);
        // advance() takes the clock's lock and then, separately, each waiter's signal
        // lock to notify; reading the time under the signal lock cannot miss that.
        while (!signalled(signal.pending_, signal.stopped_, result)) {
            if (timed && steadyNow() >= deadline) {
                result = WaitResult::TimedOut;
                break;
            }
            signal.cv_.wait(lock);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Removes a single entry: a signal shared by several sleepers is listed once for each.
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &signal));
    }
    sleepersChanged_.notify_all();
    return result;
}

void FakeClock::advance(Duration by) {
    // The clock's lock is held throughout: a sleeper woken by an earlier advance cannot
    // leave (and destroy its signal) while it is notified here.
    std::lock_guard<std::mutex> lock(mutex_);
    // A zero or negative step moves nothing but still notifies; the sleepers recheck their
    // deadlines and wait on.
    if (by > Duration::zero()) {
        steady_.store(steady_.load() + by);
        wall_ += std::chrono::duration_cast<WallTime::duration>(by);
    }
    for (WakeSignal* signal : waiting_) {
        std::lock_guard<std::mutex> signalLock(signal->mutex_);
        signal->cv_.notify_all();
    }
}

// Leaves the steady time alone, so no deadline changes and no sleeper needs waking.
void FakeClock::setWallTime(WallTime when) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = when;
}

// Lets a test advance the time only once the code under test is blocked. It has no time limit, and
// timed waits in AutoAdvance mode never count.
void FakeClock::waitForSleepers(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleepersChanged_.wait(lock, [&] { return waiting_.size() >= count; });
}

size_t FakeClock::sleepers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

uint64_t FakeClock::sleepCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepCalls_;
}

Duration FakeClock::sleptTotal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_;
}

namespace {

RealClock& realClock() {
    static RealClock real;
    return real;
}

std::atomic<Clock*> currentClock{nullptr};

}  // namespace

Clock& clock() {
    Clock* installed = currentClock.load(std::memory_order_acquire);
    return installed ? *installed : realClock();
}

bool realClockInUse() { return currentClock.load(std::memory_order_acquire) == nullptr; }

int64_t unixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock().wallNow().time_since_epoch())
        .count();
}

// Takes no ownership: the replacement must outlive its use. Null brings the RealClock back.
void setClock(Clock* replacement) { currentClock.store(replacement, std::memory_order_release); }

// Remembers the clock in force, so scopes can nest, provided they end in reverse order.
ScopedClock::ScopedClock(Clock& replacement) : previous_(currentClock.load(std::memory_order_acquire)) {
    setClock(&replacement);
}

ScopedClock::~ScopedClock() { setClock(previous_); }

}  // namespace qor
