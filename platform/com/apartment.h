#pragma once
// Runtime internals: apartments, the queues of incoming calls that their threads run,
// and the calling thread's membership (CoInitialize / CoUninitialize).

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/com/com.h"
#include "platform/msgqueue/msgqueue.h"

namespace qor::comrt {

class Connection;

// An incoming call or release for an apartment. `reject` runs instead of `run` when the
// apartment has ended, so the peer still gets an answer; `refuse` (empty for work that
// never waits on a peer) when the apartment serves too many calls nested on its stack.
struct Task {
    std::function<void()> run;
    std::function<void()> reject;
    std::function<void()> refuse;
};

// Calls nest: a thread waiting for a reply runs the requests that arrive meanwhile on its
// own stack, and each of them may call out and wait in turn. Past this depth a further
// request is refused (RPC_E_CALL_REJECTED), so a peer can slow the apartment but never
// exhaust its thread's stack.
constexpr int kMaxNestedCalls = 32;

class Apartment : public std::enable_shared_from_this<Apartment> {
public:
    enum class Mode {
        PostToQueue,  // an STA served by its thread's message loop
        NotifyFd,     // an STA whose owner watches the eventfd
        OwnLoop,      // the runtime's thread for objects of multithreaded callers
    };

    Apartment(uint32_t threadId, Mode mode) : threadId_(threadId), mode_(mode) {}
    ~Apartment() {
        if (eventFd_ >= 0) ::close(eventFd_);
        if (pollFd_ >= 0) ::close(pollFd_);
    }

    void post(Task task) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_) {
            lock.unlock();
            if (task.reject) task.reject();
            return;
        }
        tasks_.push_back(std::move(task));
        const Mode mode = mode_;
        const int fd = eventFd_;
        const int pollFd = pollDepth_ > 0 ? pollFd_ : -1;
        lock.unlock();
        signal_.wake();
        notifyPoller(pollFd);
        if (mode == Mode::NotifyFd) {
            const uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        } else if (mode == Mode::PostToQueue) {
            std::weak_ptr<Apartment> weak = shared_from_this();
            Message msg;
            msg.id = kComCallMessage;
            msg.work = [weak] {
                if (auto self = weak.lock()) self->runPending();
            };
            // A thread without a queue is ending: its apartment's end() rejects the task.
            (void)MessageQueue::postToThread(threadId_, std::move(msg));
        }
    }

    // Runs queued tasks until none is left; returns how many ran.
    int runPending() {
        int count = 0;
        Task task;
        while (takeTask(&task)) {
            runTask(task);
            ++count;
        }
        return count;
    }

    // Runs a task taken from the queue, or refuses it past the nesting bound.
    // REQUIRES: the apartment's own thread.
    void runTask(Task& task) {
        if (serving_ >= kMaxNestedCalls && task.refuse) {
            task.refuse();
            return;
        }
        ++serving_;
        task.run();
        --serving_;
    }

    bool takeTask(Task* task) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) return false;
        *task = std::move(tasks_.front());
        tasks_.pop_front();
        return true;
    }

    // A reply frame for `callId`, or nullopt when its connection closed.
    void deliverReply(uint64_t callId, std::optional<std::string> frame) {
        int pollFd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            replies_[callId] = std::move(frame);
            if (pollDepth_ > 0) pollFd = pollFd_;
        }
        signal_.wake();
        notifyPoller(pollFd);
    }

    bool takeReply(uint64_t callId, std::optional<std::string>* frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = replies_.find(callId);
        if (found == replies_.end()) return false;
        *frame = std::move(found->second);
        replies_.erase(found);
        return true;
    }

    WakeSignal& signal() { return signal_; }

    // Connections whose requests this apartment has served; its thread reads them itself
    // while its message loop is idle (waitIdleReading).
    void noteServed(const std::shared_ptr<Connection>& conn) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = served_.begin(); it != served_.end();) {
            const std::shared_ptr<Connection> known = it->lock();
            if (known == conn) return;
            it = known ? it + 1 : served_.erase(it);
        }
        served_.push_back(conn);
    }
    std::vector<std::shared_ptr<Connection>> servedConnections() {
        std::vector<std::shared_ptr<Connection>> live;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& weak : served_) {
            if (auto conn = weak.lock()) live.push_back(std::move(conn));
        }
        return live;
    }

    // The apartment's thread may wait in poll() instead of on signal(), e.g. on the socket
    // it expects a reply from: between beginPolling and endPolling every post and reply
    // also makes `*fd` readable. Idle: `*fd` is set and the thread may block on it.
    // WorkWaiting: a task or the reply to `callId` is already queued. Unavailable: no
    // descriptor could be had; the thread waits on signal() instead. Polls nest (a wait
    // hook's event loop may make further calls); each beginPolling needs its endPolling.
    enum class PollStart { Idle, WorkWaiting, Unavailable };
    PollStart beginPolling(uint64_t callId, int* fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!tasks_.empty() || replies_.count(callId)) return PollStart::WorkWaiting;
        if (pollFd_ < 0) {
            pollFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (pollFd_ < 0) return PollStart::Unavailable;
        }
        ++pollDepth_;
        *fd = pollFd_;
        return PollStart::Idle;
    }
    // With `woken`, the descriptor may be readable: it is cleared.
    void endPolling(bool woken) {
        std::lock_guard<std::mutex> lock(mutex_);
        --pollDepth_;
        uint64_t value;
        if (woken) (void)!::read(pollFd_, &value, sizeof value);
    }
    // A call nested in an outer poll has ended: the outer waits look again, since the
    // nested one may have cleared a wake-up meant for them.
    void nestedCallEnded() {
        int pollFd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pollDepth_ > 0) pollFd = pollFd_;
        }
        notifyPoller(pollFd);
    }

    // The wait hook of outgoing calls (setCallWaitHook). Only the apartment's thread uses it.
    CallWaitHook& waitHook() { return waitHook_; }

    int enableNotifyFd() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (eventFd_ < 0) {
            eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (eventFd_ < 0) return -1;
            mode_ = Mode::NotifyFd;
            if (!tasks_.empty()) {
                const uint64_t one = 1;
                (void)!::write(eventFd_, &one, sizeof one);
            }
        }
        return eventFd_;
    }

    void clearNotify() {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t value;
        if (eventFd_ >= 0) (void)!::read(eventFd_, &value, sizeof value);
    }

    // From now on every queued and later task is rejected.
    void end() {
        std::deque<Task> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            dropped.swap(tasks_);
        }
        for (Task& t : dropped) {
            if (t.reject) t.reject();
        }
    }

private:
    static void notifyPoller(int fd) {
        if (fd < 0) return;
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }

    const uint32_t threadId_;
    std::mutex mutex_;
    Mode mode_;
    std::deque<Task> tasks_;
    std::map<uint64_t, std::optional<std::string>> replies_;
    std::vector<std::weak_ptr<Connection>> served_;
    bool ended_ = false;
    int eventFd_ = -1;
    int pollFd_ = -1;     // created on the first beginPolling
    int pollDepth_ = 0;   // beginPolling calls not yet ended
    int serving_ = 0;     // tasks running on the apartment's thread, nested; only it uses this
    CallWaitHook waitHook_;
    WakeSignal signal_;
};

// The calling thread's apartment, null outside CoInitialize. It is also the wait context
// of the thread's outgoing calls.
std::shared_ptr<Apartment> currentApartment();

// The apartment whose thread serves the objects the calling thread hands out: its own,
// or for a multithreaded-apartment thread the runtime's serving thread.
std::shared_ptr<Apartment> servingApartment();

// Undoes one CoInitialize(Ex) of the calling thread. Returns the apartment when that was
// the last one (the thread has left it), else null.
std::shared_ptr<Apartment> leaveApartment();

}  // namespace qor::comrt
