/*
 * Gives a thread a message queue on its first call to current() and lists it by thread id, so that
 * other threads can post to it. Posting and quitting change the queue under its mutex, then wake
 * the owner through the signal and, if it sleeps in an idle function, through an eventfd. The
 * owner takes messages in order with get() or peek(), and a pending quit comes out only when no
 * message is left. Blocking may end with nothing to take, so get() and wait() look again in a
 * loop.
 */
#include "platform/msgqueue/msgqueue.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

namespace qor {

uint32_t currentThreadId() {
    thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

namespace {

// Every live queue by its thread's id. Posting happens under this lock, so a queue is
// never posted to after its thread removed it.
struct Registry {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues;
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: threads may outlive main
    return *instance;
}

}  // namespace

// Owns the calling thread's queue and unregisters it when the thread ends.
struct ThreadQueueHolder {
    std::shared_ptr<MessageQueue> queue;

    MessageQueue& get() {
        if (!queue) {
            queue.reset(new MessageQueue(currentThreadId()));
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.queues[queue->threadId()] = queue;
        }
        return *queue;
    }

    // Erasing waits for the registry lock, so a post in progress finishes first. The holder's own
    // reference goes after the lock is released.
    ~ThreadQueueHolder() {
        if (!queue) return;
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.queues.erase(queue->threadId());
    }
};

MessageQueue& MessageQueue::current() {
    thread_local ThreadQueueHolder holder;
    return holder.get();
}

// Takes the registry lock, then the queue's mutex inside post(); nothing may take them in the
// reverse order. Returns ESRCH for a thread that never called current() or has ended; 0 means
// queued, not handled.
int MessageQueue::postToThread(uint32_t threadId, Message msg) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.queues.find(threadId);
    if (found == r.queues.end()) return ESRCH;
    found->second->post(std::move(msg));
    return 0;
}

bool MessageQueue::threadHasQueue(uint32_t threadId) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.queues.count(threadId) != 0;
}

MessageQueue::~MessageQueue() {
    if (idleWakeFd_ >= 0) ::close(idleWakeFd_);
}

namespace {

// Adds one to the eventfd's counter. A failed write can be ignored: a counter too full to add to
// is already readable.
void poke(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

}  // namespace

void MessageQueue::post(Message msg) {
    int idleFd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(msg));
        // The owner posting to itself is not blocked.
        if (idleWaiting_ && currentThreadId() != threadId_) idleFd = idleWakeFd_;
    }
    signal_.wake();
    poke(idleFd);
}

// Sets a flag instead of queueing, so quit(1) and then quit(2) before the owner looks give one
// quit message with code 2.
void MessageQueue::quit(int exitCode) {
    int idleFd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quitPending_ = true;
        quitCode_ = exitCode;
        if (idleWaiting_ && currentThreadId() != threadId_) idleFd = idleWakeFd_;
    }
    signal_.wake();
    poke(idleFd);
}

// The descriptor is made once and kept when the function is cleared. On failure the earlier
// function stays. block() reads idle_ without the lock, so call this on the owning thread.
bool MessageQueue::setIdleWait(IdleWait idle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle && idleWakeFd_ < 0) {
        idleWakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (idleWakeFd_ < 0) return false;
    }
    idle_ = std::move(idle);
    return true;
}

void MessageQueue::block(Duration timeout) {
    if (!idle_ || !realClockInUse()) {
        clock().waitFor(signal_, timeout);
        return;
    }
    {
        // Anything posted before this point is seen by the caller's next look; anything
        // posted later pokes the descriptor.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!messages_.empty() || quitPending_) return;
        idleWaiting_ = true;
    }
    // Runs unlocked, or posters could not get in to wake it.
    const bool woken = idle_(idleWakeFd_, timeout);
    std::lock_guard<std::mutex> lock(mutex_);
    idleWaiting_ = false;
    uint64_t count;
    // One read clears any number of pokes. A poke that lands just after a timeout stays unread and
    // may end the next wait early, which the callers' loops absorb.
    if (woken) (void)!::read(idleWakeFd_, &count, sizeof count);
}

// Call with mutex_ held. Without remove, the message or pending quit stays and exitCode_ is
// unchanged.
bool MessageQueue::takeLocked(Message& msg, bool remove) {
    if (!messages_.empty()) {
        if (remove) {
            msg = std::move(messages_.front());
            messages_.pop_front();
            if (msg.id == kQuitMessage) exitCode_ = static_cast<int>(msg.wparam);
        } else {
            msg = messages_.front();
        }
        return true;
    }
    if (!quitPending_) return false;
    msg = Message{kQuitMessage, quitCode_, 0, nullptr};
    if (remove) {
        quitPending_ = false;
        exitCode_ = quitCode_;
    }
    return true;
}

bool MessageQueue::get(Message& msg) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (takeLocked(msg, true)) return msg.id != kQuitMessage;
        }
        block(Duration::max());
    }
}

bool MessageQueue::peek(Message& msg, PeekMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    return takeLocked(msg, mode == PeekMode::Remove);
}

bool MessageQueue::wait(Duration timeout) {
    Clock& time = clock();
    const SteadyTime start = time.steadyNow();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!messages_.empty() || quitPending_) return true;
        }
        const Duration elapsed = time.steadyNow() - start;
        if (elapsed >= timeout) return false;
        // Waits only for what is left: woken after 30 ms of 100 with nothing queued, it blocks for
        // 70 more. Subtracting also keeps Duration::max() from overflowing.
        block(timeout - elapsed);
    }
}

int MessageQueue::exitCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exitCode_;
}

}  // namespace qor
