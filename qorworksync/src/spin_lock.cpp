#include "qorworksync/src/spin_lock.h"

#include <cerrno>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while the thread with this id still runs in this process.
bool threadAlive(pid_t tid) {
    return ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0 || errno != ESRCH;
}

}  // namespace

void SpinLock::lock() {
    const pid_t self = currentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) return;
    uint32_t turns = 0;
    for (;;) {
        pid_t expected = 0;
        if (owner_.compare_exchange_strong(expected, self, std::memory_order_acquire)) return;
        while ((expected = owner_.load(std::memory_order_relaxed)) != 0) {
            ++turns;
            waitTurns_.fetch_add(1, std::memory_order_relaxed);
            if (turns % kSleepEveryTurns == 0) ::usleep(0);
            ::sched_yield();
            if (turns >= kTakeOverTurns) {
                turns = 0;
                if (!threadAlive(expected) &&
                    owner_.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
                    return;
                }
            }
        }
    }
}

void SpinLock::unlock() {
    pid_t expected = currentThreadId();
    owner_.compare_exchange_strong(expected, 0, std::memory_order_release);
}
