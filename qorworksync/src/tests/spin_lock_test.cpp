/*
 * Tests the ownership rules of SpinLock with real threads: re-entry by the owner, exclusion of
 * others, sleeping while waiting and takeover from a thread that has ended. Tests read waitTurns()
 * to know that a waiter has really been trying before they check that it did not get in, which
 * avoids fixed sleeps.
 */
#include "qorworksync/src/spin_lock.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The system call the thread is blocked in (the first field of its /proc "syscall"
// file), or -1 while it runs in user space.
long blockedIn(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    // A file that cannot be read, for instance because the thread has ended, counts as not
    // blocked.
    return first.empty() || first == "running" ? -1 : std::stol(first);
}

}  // namespace

// Locking twice does not build up a count: a single unlock releases the lock completely, so nested
// guards on one lock would free it when the inner one ends.
TEST(SpinLock, OwnerMayLockAgainAndOneUnlockFrees) {
    SpinLock lock;
    lock.lock();
    lock.lock();
    lock.unlock();
    bool taken = false;
    std::thread other([&] {
        lock.lock();
        taken = true;
        lock.unlock();
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(SpinLock, UnlockByANonOwnerDoesNothing) {
    SpinLock lock;
    lock.lock();
    // The extra thread does not own the lock, so its unlock must be ignored; the waiter would
    // otherwise get in.
    std::thread([&] { lock.unlock(); }).join();
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        lock.lock();
        taken = true;
        lock.unlock();
    });
    while (lock.waitTurns() < 100) std::this_thread::yield();
    EXPECT_FALSE(taken);
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST(SpinLock, SerialisesCounterUpdates) {
    SpinLock lock;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                SpinLockGuard guard(lock);
                // A plain read and write, so updates would be lost without the lock; 4 threads
                // times 20000 rounds must give exactly 80000.
                counter = counter + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 80000);
}

TEST(SpinLock, NeverTakenFromALiveOwner) {
    SpinLock lock;
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread owner([&] {
        lock.lock();
        held = true;
        while (!release) std::this_thread::yield();
        lock.unlock();
    });
    while (!held) std::this_thread::yield();
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        lock.lock();
        taken = true;
        lock.unlock();
    });
    while (lock.waitTurns() < 3 * SpinLock::kTakeOverTurns) std::this_thread::yield();
    // Three times the takeover threshold has passed, yet the owner thread is still alive, so
    // waiting long is not in itself a reason to take the lock.
    EXPECT_FALSE(taken);
    release = true;
    owner.join();
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST(SpinLock, WaiterSleepsInTheKernelUntilTheOwnerUnlocks) {
    SpinLock lock;
    lock.lock();
    std::atomic<pid_t> waiterId{0};
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        waiterId = static_cast<pid_t>(::syscall(SYS_gettid));
        lock.lock();
        taken = true;
        lock.unlock();
    });
    // A waiter that yields and naps in turns burns a processor for as long as the
    // owner writes; one that sleeps on the lock word is seen blocked in futex().
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool sleeping = false;
    // The deadline turns a waiter that never sleeps into a failed check instead of an endless
    // loop.
    while (!sleeping && std::chrono::steady_clock::now() < giveUp) {
        const pid_t tid = waiterId;
        // The id is 0 until the waiter has stored it, and 0 names no thread to look up.
        sleeping = tid != 0 && blockedIn(tid) == SYS_futex;
        if (!sleeping) std::this_thread::yield();
    }
    EXPECT_TRUE(sleeping);
    EXPECT_FALSE(taken);
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST(SpinLock, TakenOverFromAnOwnerThatEnded) {
    SpinLock lock;
    // The join guarantees that the owner has ended without unlocking before the main thread asks
    // for the lock.
    std::thread([&] { lock.lock(); }).join();
    lock.lock();
    // The takeover happens only after the full number of waiting turns, not at the first attempt.
    EXPECT_GE(lock.waitTurns(), SpinLock::kTakeOverTurns);
    lock.unlock();
}
