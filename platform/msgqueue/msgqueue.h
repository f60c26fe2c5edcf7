#pragma once
// Per-thread message queues, as the engine's message loop and the single-threaded COM
// apartments use them:
//
//     MessageQueue& queue = MessageQueue::current();
//     Message msg;
//     while (queue.get(msg)) dispatch(msg);
//     return queue.exitCode();
//
// A thread's queue is created by its first call to current() and destroyed when the
// thread ends; other threads reach it by thread id (postToThread), which fails once the
// thread has no queue. Messages of one queue are delivered in the order they were posted.
//
// Thread safety: post, quit and the static functions may be called from any thread;
// get, peek and wait only on the queue's own thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/clock/clock.h"

namespace qor {

// The kernel id of the calling thread (as a 32-bit number, like a Windows thread id).
uint32_t currentThreadId();

// A posted message with this id ends a get() loop when it is dequeued (in order, unlike
// quit()), with its wparam as the exit code.
constexpr uint32_t kQuitMessage = 0x0012;

struct Message {
    uint32_t id = 0;
    int64_t wparam = 0;
    int64_t lparam = 0;
    // Optional work posted to the thread; the receiving loop runs it when it dispatches.
    std::function<void()> work;
};

enum class PeekMode { Remove, Keep };

class MessageQueue {
public:
    // The calling thread's queue, created on first use.
    static MessageQueue& current();

    // Posts to the queue of thread `threadId`. Returns 0, or ESRCH when that thread has
    // no queue (never created one, or has ended).
    [[nodiscard]] static int postToThread(uint32_t threadId, Message msg);
    // Whether thread `threadId` has a queue now.
    static bool threadHasQueue(uint32_t threadId);

    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    uint32_t threadId() const { return threadId_; }

    // Appends a message (any thread).
    void post(Message msg);

    // Asks the loop to end with `exitCode` (any thread). Unlike a posted kQuitMessage it
    // waits for the queue to drain: get() first delivers every message already queued,
    // then returns false. Repeated calls keep the last code.
    void quit(int exitCode);

    // Takes the next message into `msg`, blocking while there is none. Returns false
    // (and `msg` holds kQuitMessage with the exit code in wparam) when the loop should
    // end: on a dequeued kQuitMessage, or on quit() once the queue is empty. That quit
    // request is consumed, so a nested loop ending does not end the outer loop unless
    // quit is called again.
    bool get(Message& msg);

    // Non-blocking: when a message (or a pending quit on an empty queue, delivered as a
    // kQuitMessage) is available, copies it into `msg`, removes it with PeekMode::Remove,
    // and returns true; otherwise returns false.
    bool peek(Message& msg, PeekMode mode = PeekMode::Remove);

    // Waits until a message or a quit is available or `timeout` passes (through
    // qor::clock()). Returns true when one is available. Consumes nothing.
    bool wait(Duration timeout);

    // The code of the last quit delivered by get() or peek(); 0 before any.
    int exitCode() const;

    // Lets the queue's thread wait for descriptors of its own together with its messages
    // (a COM apartment reading its connections). While the queue is empty and no test clock
    // is installed, get() and wait() block in `idle(wakeFd, timeout)` instead of on the
    // clock: it must return once `wakeFd` is readable (a message was posted from another
    // thread, or quit was asked) or `timeout` has passed, may return earlier, and returns
    // whether it saw `wakeFd` readable. An empty function removes it. Owning thread only.
    using IdleWait = std::function<bool(int wakeFd, Duration timeout)>;
    // False when no wake-up descriptor can be had (the queue keeps its own wait).
    [[nodiscard]] bool setIdleWait(IdleWait idle);

    ~MessageQueue();

private:
    explicit MessageQueue(uint32_t threadId) : threadId_(threadId) {}
    friend struct ThreadQueueHolder;

    // Blocks until a message may be there or `timeout` passes.
    void block(Duration timeout);

    bool takeLocked(Message& msg, bool remove);

    const uint32_t threadId_;
    mutable std::mutex mutex_;
    std::deque<Message> messages_;
    bool quitPending_ = false;
    int quitCode_ = 0;
    int exitCode_ = 0;
    WakeSignal signal_;
    IdleWait idle_;          // the owning thread's only
    int idleWakeFd_ = -1;    // eventfd, created by the first setIdleWait
    bool idleWaiting_ = false;  // the owner is inside idle_
};

}  // namespace qor
