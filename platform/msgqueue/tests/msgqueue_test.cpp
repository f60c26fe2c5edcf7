/*
 * Exercises a thread's message queue from its own thread and from others, checking delivery order,
 * how loops end, waiting, and lookup by thread id. Most queue tests run their body on a fresh
 * thread, so each starts with an empty queue and no quit left over from another test. Bodies post
 * messages and a quit, then drain the queue with a get() loop and compare the ids and exit code.
 * Cross-thread tests pass the receiver's id or queue reference out and use joins and promises to
 * fix the order of events. Waiting is checked on a fake clock, where time can be compared exactly,
 * and through a poll-based idle function.
 */
#include "platform/msgqueue/msgqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace qor {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a fresh thread (so it gets a fresh queue) and waits for it.
template <typename Body>
void onNewThread(Body body) {
    // The join lets bodies capture the caller's locals by reference, and the queue is gone once
    // this returns.
    std::thread(body).join();
}

// Blocks until a quit is delivered, so the caller must have arranged one. The quit itself is not
// among the returned ids, and the exit code is read only after get() has returned false, when it
// has been set.
std::vector<uint32_t> drainIds(MessageQueue& queue, int* exitCode = nullptr) {
    std::vector<uint32_t> ids;
    Message msg;
    while (queue.get(msg)) ids.push_back(msg.id);
    if (exitCode) *exitCode = queue.exitCode();
    return ids;
}

TEST(MessageQueueTest, QuitIsDeliveredOnlyOnceTheQueueIsDrained) {
    onNewThread([] {
        MessageQueue& queue = MessageQueue::current();
        queue.post({1, 10, 20});
        queue.post({2});
        queue.quit(5);
        queue.quit(7);  // the last code counts
        queue.post({3});  // posted after quit, still delivered first
        int exitCode = 0;
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), drainIds(queue, &exitCode));
        EXPECT_EQ(7, exitCode);
        // The quit was consumed: a later loop runs until the next quit.
        queue.post({4});
        queue.quit(8);
        EXPECT_EQ((std::vector<uint32_t>{4}), drainIds(queue, &exitCode));
        EXPECT_EQ(8, exitCode);
    });
}

TEST(MessageQueueTest, PostedQuitMessageEndsTheLoopInOrder) {
    onNewThread([] {
        MessageQueue& queue = MessageQueue::current();
        queue.post({1});
        // The second field is wparam, so the loop ends with exit code 3.
        queue.post({kQuitMessage, 3});
        queue.post({2});
        int exitCode = 0;
        EXPECT_EQ((std::vector<uint32_t>{1}), drainIds(queue, &exitCode));
        EXPECT_EQ(3, exitCode);
        Message msg;
        // The loop stopped at the quit message, so message 2, posted behind it, is still queued.
        ASSERT_TRUE(queue.peek(msg));
        EXPECT_EQ(2u, msg.id);
    });
}

TEST(MessageQueueTest, PeekKeepsOrRemoves) {
    onNewThread([] {
        MessageQueue& queue = MessageQueue::current();
        Message msg;
        EXPECT_FALSE(queue.peek(msg));
        // Negative and extreme values show that both parameters keep their full signed 64 bits.
        queue.post({9, -1, INT64_MIN});
        ASSERT_TRUE(queue.peek(msg, PeekMode::Keep));
        ASSERT_TRUE(queue.peek(msg, PeekMode::Remove));
        EXPECT_EQ(9u, msg.id);
        EXPECT_EQ(-1, msg.wparam);
        EXPECT_EQ(INT64_MIN, msg.lparam);
        EXPECT_FALSE(queue.peek(msg));
        // A pending quit shows as a quit message; only Remove consumes it.
        queue.quit(4);
        ASSERT_TRUE(queue.peek(msg, PeekMode::Keep));
        EXPECT_EQ(kQuitMessage, msg.id);
        // Looking with Keep does not count as delivery, so the exit code is still 0 here and
        // becomes 4 only after Remove.
        EXPECT_EQ(0, queue.exitCode());
        ASSERT_TRUE(queue.peek(msg, PeekMode::Remove));
        EXPECT_EQ(4, msg.wparam);
        EXPECT_EQ(4, queue.exitCode());
        EXPECT_FALSE(queue.peek(msg));
    });
}

TEST(MessageQueueTest, WaitTimesOutOnTheFakeClockAndConsumesNothing) {
    onNewThread([] {
        FakeClock fake;
        ScopedClock useFake(fake);
        MessageQueue& queue = MessageQueue::current();
        const SteadyTime start = fake.steadyNow();
        EXPECT_FALSE(queue.wait(10s));
        // The timed-out wait moved the fake clock by exactly its timeout, with no real delay.
        EXPECT_EQ(start + 10s, fake.steadyNow());
        EXPECT_FALSE(queue.wait(0s));
        queue.post({1});
        EXPECT_TRUE(queue.wait(10s));
        EXPECT_TRUE(queue.wait(0s));  // still there
        Message msg;
        ASSERT_TRUE(queue.peek(msg));
        queue.quit(0);
        EXPECT_TRUE(queue.wait(10s));
        // Still 10 s after the start: the waits that found a message or a quit used no time.
        EXPECT_EQ(start + 10s, fake.steadyNow());
    });
}

TEST(MessageQueueTest, PostFromAnotherThreadWakesABlockedGetAndWait) {
    onNewThread([] {
        MessageQueue& queue = MessageQueue::current();
        std::thread poster([&queue] {
            queue.post({1});
            queue.post({2});
            queue.quit(0);
        });
        // Returns at the first post at the latest. The poster may still be running, so the drain
        // may block again for message 2 or the quit; the result is the same for every
        // interleaving.
        EXPECT_TRUE(queue.wait(Duration::max()));
        EXPECT_EQ((std::vector<uint32_t>{1, 2}), drainIds(queue));
        poster.join();
    });
}

// A thread that waits for a descriptor of its own together with its messages, as a COM
// apartment reading its connections does.
TEST(MessageQueueTest, IdleWaitServesOwnDescriptorsAndIsWokenByPosts) {
    onNewThread([] {
        MessageQueue& queue = MessageQueue::current();
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
        std::atomic<int> idleCalls{0};
        ASSERT_TRUE(queue.setIdleWait([&](int wakeFd, Duration timeout) {
            ++idleCalls;
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
            // poll takes -1 for no limit. Rounding up turns 0.4 ms into 1 ms; rounding down would
            // give 0 and make the wait spin.
            const int ms = timeout == Duration::max()
                               ? -1
                               : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
            const int ready = ::poll(fds, 2, ms);
            char byte;
            // What arrives on the thread's own descriptor becomes a message of the thread.
            if (ready > 0 && fds[1].revents != 0 && ::read(pipeFds[0], &byte, 1) == 1) queue.post({10});
            // Reports only the wake descriptor. A byte on the pipe gives false, yet get() still
            // finds message 10, posted just above.
            return ready > 0 && fds[0].revents != 0;
        }));
        std::thread writer([&] { EXPECT_EQ(::write(pipeFds[1], "x", 1), 1); });
        Message msg;
        ASSERT_TRUE(queue.get(msg));
        EXPECT_EQ(msg.id, 10u);
        writer.join();
        std::thread poster([&queue] {
            queue.post({11});
            queue.quit(0);
        });
        EXPECT_EQ((std::vector<uint32_t>{11}), drainIds(queue));
        poster.join();
        // Only the first get() is sure to go idle, since the queue stays empty until the callback
        // posts; message 11 and the quit may arrive before the drain needs to block.
        EXPECT_GE(idleCalls.load(), 1);
        // A test clock bounds waits only through itself: the idle wait is not used.
        {
            FakeClock fake;
            ScopedClock scoped(fake);
            const int before = idleCalls.load();
            EXPECT_FALSE(queue.wait(10s));
            EXPECT_EQ(idleCalls.load(), before);
        }
        // The callback refers to locals of this body, while the queue lives until the thread ends,
        // so it is removed before they go away.
        EXPECT_TRUE(queue.setIdleWait({}));
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    });
}

TEST(MessageQueueTest, EachSendersOrderIsKept) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 2000;
    std::promise<uint32_t> receiverId;
    // Starting at -1 makes 0 the first expected sequence number; after 0 is seen, 1 must follow. A
    // lost, repeated or reordered message breaks the chain.
    std::vector<int64_t> lastSeen(kSenders, -1);
    int received = 0;
    std::thread receiver([&] {
        MessageQueue& queue = MessageQueue::current();
        // Published only after current() has created the queue; otherwise early posts could get
        // ESRCH.
        receiverId.set_value(currentThreadId());
        Message msg;
        while (queue.get(msg)) {
            ++received;
            EXPECT_EQ(lastSeen[msg.wparam] + 1, msg.lparam) << "sender " << msg.wparam;
            lastSeen[msg.wparam] = msg.lparam;
        }
    });
    const uint32_t target = receiverId.get_future().get();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, target] {
            for (int i = 0; i < kPerSender; ++i) EXPECT_EQ(0, MessageQueue::postToThread(target, {1, s, i}));
        });
    }
    // With every sender finished, the quit message lands behind all 4 * 2000 = 8000 messages, so
    // none is left undelivered.
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(0, MessageQueue::postToThread(target, {kQuitMessage}));
    receiver.join();
    EXPECT_EQ(kSenders * kPerSender, received);
}

TEST(MessageQueueTest, PostToThreadNeedsALiveQueue) {
    std::promise<uint32_t> idWithoutQueue;
    std::promise<void> checked;
    std::thread noQueue([&] {
        idWithoutQueue.set_value(currentThreadId());
        // Keeps the thread alive during the checks, so ESRCH comes from its having no queue, not
        // from its having ended.
        checked.get_future().wait();
    });
    const uint32_t quiet = idWithoutQueue.get_future().get();
    EXPECT_FALSE(MessageQueue::threadHasQueue(quiet));
    EXPECT_EQ(ESRCH, MessageQueue::postToThread(quiet, {1}));
    checked.set_value();
    noQueue.join();

    std::promise<uint32_t> workerId;
    std::atomic<uint32_t> ranOn{0};
    std::thread worker([&] {
        MessageQueue& queue = MessageQueue::current();
        workerId.set_value(queue.threadId());
        Message msg;
        while (queue.get(msg)) {
            if (msg.work) msg.work();
        }
    });
    const uint32_t target = workerId.get_future().get();
    EXPECT_TRUE(MessageQueue::threadHasQueue(target));
    // The work stores the id of the thread that runs it, which shows that it ran on the receiver
    // and not on the poster.
    EXPECT_EQ(0, MessageQueue::postToThread(target, {0x8001, 0, 0, [&ranOn] { ranOn = currentThreadId(); }}));
    EXPECT_EQ(0, MessageQueue::postToThread(target, {kQuitMessage}));
    worker.join();
    EXPECT_EQ(target, ranOn.load());
    // The join guarantees that the thread has ended and its queue with it.
    EXPECT_FALSE(MessageQueue::threadHasQueue(target));
    EXPECT_EQ(ESRCH, MessageQueue::postToThread(target, {1}));
}

TEST(ThreadIdTest, KernelThreadIds) {
    // On Linux the main thread's kernel id equals the process id, so this holds only when the test
    // runs on the main thread.
    EXPECT_EQ(static_cast<uint32_t>(::getpid()), currentThreadId());  // the main thread
    uint32_t other = 0;
    onNewThread([&other] { other = currentThreadId(); });
    EXPECT_NE(0u, other);
    EXPECT_NE(currentThreadId(), other);
}

}  // namespace
}  // namespace qor
