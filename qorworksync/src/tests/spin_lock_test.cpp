#include "qorworksync/src/spin_lock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
    EXPECT_FALSE(taken);
    release = true;
    owner.join();
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST(SpinLock, TakenOverFromAnOwnerThatEnded) {
    SpinLock lock;
    std::thread([&] { lock.lock(); }).join();
    lock.lock();
    EXPECT_GE(lock.waitTurns(), SpinLock::kTakeOverTurns);
    lock.unlock();
}
