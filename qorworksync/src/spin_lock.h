#pragma once
// SpinLock: a lock for short sections (the watch queue, the log).
//
// Re-entrant by owner: the owning thread may lock again without counting, and one
// unlock frees the lock. A waiter spins briefly without system calls (most sections
// end within that), then sleeps on the lock word until the owner unlocks or
// kSleepMicros pass; each spin and each sleep is a turn. The lock is never taken from
// a live owner: only when the owner thread has ended without unlocking does the next
// waiter, after kTakeOverTurns turns, take the lock over.

#include <atomic>
#include <cstdint>
#include <sys/types.h>

class SpinLock {
public:
    // About 10 us of spinning: the longest section, a log line's four writes, ends
    // within it, so a waiter seldom pays a sleep and its wake-up.
    static constexpr uint32_t kSpinTurns = 500;
    static constexpr uint32_t kSleepMicros = 1000;
    static constexpr uint32_t kTakeOverTurns = 10000;

    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock();
    // Frees the lock when the calling thread owns it; otherwise does nothing.
    void unlock();

    // Turns spent waiting by all callers so far (counted at each sleep and on taking
    // the lock); for diagnostics and tests.
    uint64_t waitTurns() const { return waitTurns_.load(std::memory_order_relaxed); }

private:
    std::atomic<pid_t> owner_{0};  // also the word sleepers wait on
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<uint64_t> waitTurns_{0};
};

// Holds a SpinLock for a scope.
class SpinLockGuard {
public:
    explicit SpinLockGuard(SpinLock& lock) : lock_(lock) { lock_.lock(); }
    ~SpinLockGuard() { lock_.unlock(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock& lock_;
};
