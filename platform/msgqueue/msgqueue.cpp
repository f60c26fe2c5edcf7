#include "platform/msgqueue/msgqueue.h"

#include <cerrno>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>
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

void MessageQueue::post(Message msg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(msg));
    }
    signal_.wake();
}

void MessageQueue::quit(int exitCode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quitPending_ = true;
        quitCode_ = exitCode;
    }
    signal_.wake();
}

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
        clock().wait(signal_);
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
        time.waitFor(signal_, timeout - elapsed);
    }
}

int MessageQueue::exitCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exitCode_;
}

}  // namespace qor
