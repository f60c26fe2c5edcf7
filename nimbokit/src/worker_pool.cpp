/*
 * Runs queued jobs on detached worker threads that start on demand and each keep one connection
 * for life. Queue, running list and counters share one mutex, which is released while a job runs,
 * is abandoned or is destroyed. Workers sleep on wake_, and cancelOwner waits on finished_ until
 * its owner's jobs have left running_.
 */
#include "nimbokit/src/worker_pool.h"

#include <algorithm>

#include "qorworksync/include/qorworksync/cloud_connection.h"

namespace nimbokit {

void WorkerPool::setThreadCount(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = std::clamp(count, 1, 32);
    // Jobs that idle workers can take need no new thread, so only a backlog starts some.
    while (workers_ < wanted_ && static_cast<int>(queue_.size()) > idle_) {
        ++workers_;
        std::thread(&WorkerPool::workerLoop, this).detach();
    }
    // Wakes all idle workers, so that surplus ones see the lower count and leave.
    wake_.notify_all();
}

void WorkerPool::setSpeedLimit(int64_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(mutex_);
    speedLimit_ = std::max<int64_t>(bytesPerSecond, 0);
}

void WorkerPool::submit(PoolJob job) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    if (static_cast<int>(queue_.size()) > idle_ && workers_ < wanted_) {
        ++workers_;
        std::thread(&WorkerPool::workerLoop, this).detach();
    } else {
        wake_.notify_one();
    }
}

void WorkerPool::cancelOwner(const void* owner) {
    std::vector<PoolJob> abandoned;
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->owner == owner) {
            abandoned.push_back(std::move(*it));
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    for (PoolJob* job : running_) {
        if (job->owner == owner && job->cancellable) job->cancellable->cancel();
    }
    lock.unlock();
    // Called unlocked, so an abandon may use the pool again.
    for (PoolJob& job : abandoned) job.abandon();
    lock.lock();
    // Never call this from one of the owner's own jobs: its entry leaves running_ only after run
    // returns, so the wait would not end.
    finished_.wait(lock, [&] {
        return std::none_of(running_.begin(), running_.end(),
                            [owner](const PoolJob* job) { return job->owner == owner; });
    });
}

void WorkerPool::workerLoop() {
    qorsync::CloudConnection connection;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (workers_ > wanted_) {
            --workers_;
            return;
        }
        if (queue_.empty()) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
            continue;
        }
        auto job = std::make_unique<PoolJob>(std::move(queue_.front()));
        queue_.pop_front();
        running_.push_back(job.get());
        const int64_t share = static_cast<int64_t>(running_.size());
        // At least 1, because 0 means no cap: a limit of 2 shared by 3 jobs would otherwise round
        // down to unlimited.
        const int64_t cap = speedLimit_ > 0 ? std::max<int64_t>(speedLimit_ / share, 1) : 0;
        lock.unlock();
        job->run(connection, cap);
        lock.lock();
        running_.erase(std::find(running_.begin(), running_.end(), job.get()));
        finished_.notify_all();
        // The job may hold the last reference to the caller's callback: released unlocked.
        lock.unlock();
        job.reset();
        lock.lock();
    }
}

}  // namespace nimbokit
