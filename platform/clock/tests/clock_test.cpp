/*
 * Checks how waits on a WakeSignal end under the real and the fake clock, how fake time moves, and
 * how the process-wide clock is swapped. Threaded tests let a helper thread write its result into
 * a captured local, which is read only after join(), so the locals need no lock. Tests that step a
 * Manual clock against one blocked thread call waitForSleepers(1) first, since a wake or advance
 * that came earlier would test something else. A lost wake or stop mostly shows up as a hang in
 * join() or a long wait, not as a failed expectation.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>
#include <thread>

namespace qor {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignalTest, WakeBeforeWaitIsKeptAndConsumedOnce) {
    RealClock real;
    FakeClock fake;
    for (Clock* clock : {static_cast<Clock*>(&real), static_cast<Clock*>(&fake)}) {
        WakeSignal signal;
        signal.wake();
        signal.wake();  // wakes do not count up
        // The first wait uses up both wakes, so the zero-timeout poll after it finds nothing
        // pending. Had wakes been counted, that poll would return Woken.
        EXPECT_EQ(WaitResult::Woken, clock->waitFor(signal, 1h));
        EXPECT_EQ(WaitResult::TimedOut, clock->waitFor(signal, 0s));
    }
}

TEST(WakeSignalTest, StopIsPermanentAndWinsOverAPendingWake) {
    RealClock clock;
    WakeSignal signal;
    signal.wake();
    signal.stop();
    EXPECT_TRUE(signal.stopped());
    EXPECT_EQ(WaitResult::Stopped, clock.waitFor(signal, 1h));
    // Asking a second time shows that a stop, unlike a wake, is not consumed by the wait that
    // reports it.
    EXPECT_EQ(WaitResult::Stopped, clock.wait(signal));
    signal.reset();
    EXPECT_FALSE(signal.stopped());
    // TimedOut, not Woken, shows that the wake sent before the stop is gone as well.
    EXPECT_EQ(WaitResult::TimedOut, clock.waitFor(signal, 0s));
}

TEST(RealClockTest, WakeFromAnotherThreadEndsAnEndlessWait) {
    RealClock clock;
    // Duration::max() covers overflow: adding it to the current steady time exceeds what the type
    // can hold, so a plainly computed deadline could land in the past and end the wait as
    // TimedOut.
    for (Duration timeout : {Duration::max(), Duration(24h)}) {
        WakeSignal signal;
        WaitResult result = WaitResult::TimedOut;
        std::thread waiter([&] { result = clock.waitFor(signal, timeout); });
        // May run before the waiter has begun to wait; the pending wake makes both orders end in
        // Woken.
        signal.wake();
        waiter.join();
        EXPECT_EQ(WaitResult::Woken, result);
    }
}

TEST(RealClockTest, StopFromAnotherThreadEndsAWait) {
    RealClock clock;
    WakeSignal signal;
    WaitResult result = WaitResult::Woken;
    std::thread waiter([&] { result = clock.wait(signal); });
    signal.stop();
    waiter.join();
    EXPECT_EQ(WaitResult::Stopped, result);
}

TEST(FakeClockTest, AutoAdvanceSleepMovesBothClocksInstantly) {
    FakeClock clock;
    const SteadyTime steady0 = clock.steadyNow();
    const WallTime wall0 = clock.wallNow();
    clock.sleepFor(30s);
    WakeSignal signal;
    EXPECT_EQ(WaitResult::TimedOut, clock.waitFor(signal, 5min));
    clock.sleepFor(-5s);  // never moves time back
    EXPECT_EQ(steady0 + 330s, clock.steadyNow());
    EXPECT_EQ(wall0 + 330s, clock.wallNow());
    // The negative sleep counts as a call but adds no time: 30 s + 300 s + 0 s = 330 s over three
    // calls.
    EXPECT_EQ(3u, clock.sleepCalls());
    EXPECT_EQ(Duration(330s), clock.sleptTotal());
}

TEST(FakeClockTest, AutoAdvanceWaitWithPendingWakeDoesNotMoveTime) {
    FakeClock clock;
    const SteadyTime before = clock.steadyNow();
    WakeSignal signal;
    signal.wake();
    EXPECT_EQ(WaitResult::Woken, clock.waitFor(signal, 1h));
    EXPECT_EQ(before, clock.steadyNow());
}

TEST(FakeClockTest, ManualSleeperWakesOnlyWhenTimeReachesItsDeadline) {
    FakeClock clock(FakeClock::Mode::Manual);
    const SteadyTime start = clock.steadyNow();
    WakeSignal signal;
    WaitResult result = WaitResult::Woken;
    SteadyTime wokeAt;
    std::thread sleeper([&] {
        result = clock.waitFor(signal, 30s);
        wokeAt = clock.steadyNow();
    });
    // The deadline is taken from the clock when the wait begins. Advancing before that would put
    // it 30 s after the new time, and the 30 s advanced below might never reach it.
    clock.waitForSleepers(1);
    clock.advance(29s);
    EXPECT_EQ(1u, clock.sleepers());
    // 29 s + 1 s lands exactly on the deadline, which already counts as reached.
    clock.advance(1s);
    sleeper.join();
    EXPECT_EQ(WaitResult::TimedOut, result);
    EXPECT_EQ(start + 30s, wokeAt);
    EXPECT_EQ(0u, clock.sleepers());
}

// A sleeper woken by one advance() returns and ends its thread (its signal lived on that
// stack) while further advance() calls run: none may still reach for that signal.
TEST(FakeClockTest, SleepersMayLeaveWhileTheClockKeepsAdvancing) {
    FakeClock clock(FakeClock::Mode::Manual);
    std::atomic<bool> done{false};
    std::vector<std::thread> advancers;
    for (int i = 0; i < 3; ++i) {
        advancers.emplace_back([&] {
            while (!done) {
                // One step equals the whole sleep, so a single advance releases a blocked sleeper,
                // while the other threads may be advancing at the same moment.
                if (clock.sleepers() > 0) clock.advance(1ms);
                std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        std::thread sleeper([&] { clock.sleepFor(1ms); });
        sleeper.join();
    }
    // Set only after the last sleeper is joined, because a Manual sleeper needs an advancing
    // thread to return.
    done = true;
    for (std::thread& t : advancers) t.join();
    EXPECT_EQ(0u, clock.sleepers());
}

TEST(FakeClockTest, ManualSleeperReturnsEarlyWhenWokenOrStopped) {
    for (bool stop : {false, true}) {
        FakeClock clock(FakeClock::Mode::Manual);
        const SteadyTime start = clock.steadyNow();
        WakeSignal signal;
        WaitResult result = WaitResult::TimedOut;
        std::thread sleeper([&] { result = clock.waitFor(signal, 1h); });
        clock.waitForSleepers(1);
        stop ? signal.stop() : signal.wake();
        sleeper.join();
        EXPECT_EQ(stop ? WaitResult::Stopped : WaitResult::Woken, result);
        // The wait ended through its signal alone, so none of the hour has passed on the clock.
        EXPECT_EQ(start, clock.steadyNow());
    }
}

TEST(FakeClockTest, ManualZeroTimeoutPollsWithoutBlocking) {
    FakeClock clock(FakeClock::Mode::Manual);
    WakeSignal signal;
    // Nobody advances this clock, so a wait that blocked here would never return.
    EXPECT_EQ(WaitResult::TimedOut, clock.waitFor(signal, 0s));
    clock.sleepFor(0s);
    EXPECT_EQ(0u, clock.sleepers());
}

TEST(FakeClockTest, SetWallTimeKeepsSteadyTime) {
    FakeClock clock;
    const SteadyTime steady = clock.steadyNow();
    clock.setWallTime(WallTime(std::chrono::seconds(0)));
    EXPECT_EQ(WallTime(std::chrono::seconds(0)), clock.wallNow());
    EXPECT_EQ(steady, clock.steadyNow());
}

TEST(LocalTimeTest, BreaksDownInTheProcessTimeZone) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        std::chrono::milliseconds sinceEpoch;
        LocalTime expected;
    };
    // 3723004 ms is 1 h 2 min 3 s 4 ms past midnight. The case of -1 ms needs rounding down:
    // truncating towards zero would give second 0 and millisecond -1 instead of 23:59:59.999 on
    // the day before. The last case is a leap day in a century year divisible by 400.
    const Case cases[] = {
        {std::chrono::milliseconds(1767225600000LL + 3723004), {2026, 1, 1, 1, 2, 3, 4, 4}},
        {std::chrono::milliseconds(-1), {1969, 12, 31, 23, 59, 59, 999, 3}},
        {std::chrono::milliseconds(951782400000LL), {2000, 2, 29, 0, 0, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        const LocalTime t = toLocalTime(WallTime(c.sinceEpoch));
        SCOPED_TRACE(c.sinceEpoch.count());
        EXPECT_EQ(c.expected.year, t.year);
        EXPECT_EQ(c.expected.month, t.month);
        EXPECT_EQ(c.expected.day, t.day);
        EXPECT_EQ(c.expected.hour, t.hour);
        EXPECT_EQ(c.expected.minute, t.minute);
        EXPECT_EQ(c.expected.second, t.second);
        EXPECT_EQ(c.expected.millisecond, t.millisecond);
        EXPECT_EQ(c.expected.dayOfWeek, t.dayOfWeek);
    }
}

TEST(CurrentClockTest, ScopedClockInstallsAndRestores) {
    Clock* real = &clock();
    EXPECT_NE(nullptr, dynamic_cast<RealClock*>(real));
    FakeClock outer;
    {
        ScopedClock useOuter(outer);
        EXPECT_EQ(&outer, &clock());
        // Declared before the ScopedClock that installs it, so it is destroyed after the previous
        // clock is back in place.
        FakeClock inner;
        {
            ScopedClock useInner(inner);
            EXPECT_EQ(&inner, &clock());
        }
        // Leaving the inner scope brings back the outer fake, not the real clock: each ScopedClock
        // restores what it replaced.
        EXPECT_EQ(&outer, &clock());
    }
    EXPECT_EQ(real, &clock());
}

}  // namespace
}  // namespace qor
