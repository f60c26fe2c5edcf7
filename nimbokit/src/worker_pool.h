#pragma once
// WorkerPool: the workers of one transfer direction. Each worker thread keeps its own
// CloudConnection, so a run of transfers to one host reuses its connections.
//
// Contract: every submitted job either runs (`run`, on a worker) or is abandoned
// (`abandon`, on the thread that cancels its owner), exactly once. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nimbokit/include/nimbokit/nimbokit.h"

namespace qorsync {
class CloudConnection;
}

namespace nimbokit {

struct PoolJob {
    const void* owner = nullptr;                // the file service that submitted it
    std::shared_ptr<Cancellable> cancellable;   // raised when the owner goes away
    // The transfer; speedCap is this transfer's share of the direction's limit (bytes per
    // second, 0: none).
    std::function<void(qorsync::CloudConnection& connection, int64_t speedCap)> run;
    std::function<void()> abandon;
};

class WorkerPool {
public:
    // A pool is never destroyed: its workers live as long as the process (the module that
    // owns it is never deleted, and the library is never unloaded).
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Workers wanted (1..32); extra workers leave after their current job. Workers start
    // on demand.
    void setThreadCount(int count);
    // Bytes per second for all running jobs together; 0: none.
    void setSpeedLimit(int64_t bytesPerSecond);
    void submit(PoolJob job);
    // Abandons the owner's queued jobs, raises the cancel flags of its running ones, and
    // waits until none of them runs any more.
    void cancelOwner(const void* owner);

private:
    void workerLoop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<PoolJob> queue_;
    std::vector<PoolJob*> running_;
    int wanted_ = 1;
    int workers_ = 0;
    int idle_ = 0;
    int64_t speedLimit_ = 0;
};

}  // namespace nimbokit
