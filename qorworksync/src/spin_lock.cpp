#include "qorworksync/src/spin_lock.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

static_assert(sizeof(std::atomic<pid_t>) == sizeof(int) && std::atomic<pid_t>::is_always_lock_free,
              "futex() waits on the owner word itself");

// The calling thread's id, asked of the kernel once per thread (and again in a
// forked child, whose only thread has an id of its own).
thread_local pid_t cachedThreadId = 0;
[[maybe_unused]] const int forgetThreadIdInChild =
    ::pthread_atfork(nullptr, nullptr, [] { cachedThreadId = 0; });

pid_t currentThreadId() {
    if (cachedThreadId == 0) cachedThreadId = static_cast<pid_t>(::syscall(SYS_gettid));
    return cachedThreadId;
}

// True while the thread with this id still runs in this process.
bool threadAlive(pid_t tid) {
    return ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0 || errno != ESRCH;
}

int* futexWord(std::atomic<pid_t>& word) { return reinterpret_cast<int*>(&word); }

// Sleeps while *word holds `expected`, at most `micros`; returns at once when it does not.
void futexWait(std::atomic<pid_t>& word, pid_t expected, uint32_t micros) {
    const timespec timeout{0, static_cast<long>(micros) * 1000};
    ::syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void futexWakeOne(std::atomic<pid_t>& word) {
    ::syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void SpinLock::lock() {
    const pid_t self = currentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) return;
    uint32_t turns = 0;  // since the last look at whether the owner still lives
    for (;;) {
        pid_t expected = 0;
        if (owner_.compare_exchange_strong(expected, self, std::memory_order_acquire)) return;
        uint32_t round = 0;
        while (expected != 0 && round < kSpinTurns) {
            cpuRelax();
            ++round;
            expected = owner_.load(std::memory_order_relaxed);
        }
        turns += round;
        if (expected != 0 && turns >= kTakeOverTurns) {
            turns = 0;
            if (!threadAlive(expected) &&
                owner_.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
                waitTurns_.fetch_add(round, std::memory_order_relaxed);
                return;
            }
        }
        if (expected != 0) {
            // Sleepers are counted before the kernel looks at the word, and unlock frees
            // the word before it looks at the count: one of the two sees the other.
            sleepers_.fetch_add(1);
            futexWait(owner_, expected, kSleepMicros);
            sleepers_.fetch_sub(1);
            ++round;
            ++turns;
        }
        waitTurns_.fetch_add(round, std::memory_order_relaxed);
    }
}

void SpinLock::unlock() {
    pid_t expected = currentThreadId();
    if (owner_.compare_exchange_strong(expected, 0) && sleepers_.load() != 0) futexWakeOne(owner_);
}
