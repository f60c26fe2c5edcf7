#pragma once
// DirectoryWatcher: watches the data root on a thread of its own, queues every change
// the sync thread must look at, and marks each queued path as being synchronised in
// the sync-state map at once, so the file manager shows the change as pending.
//
// Dropped without a trace but a DEBUG line: anything inside a group folder's
// ".qorwork_sync" (any letter case) and names the engine itself makes (its temporary
// suffix, its conflict marker). Queued but not marked: temporary files of other
// programs, and a folder's own "modified" notice (its entries changed).
//
// The queue is shared by the watch thread (push) and the sync thread (take) under a
// SpinLock. startWatch and stopWatch serialise each other and may be called from the
// main and the sync thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/watch/watch.h"
#include "qorworksync/src/change_entry.h"
#include "qorworksync/src/spin_lock.h"

// What the watcher needs of the application.
class DirectoryWatcherOwner {
public:
    // The folder to watch; read at every start.
    virtual std::u16string effectiveDataRoot() = 0;
    // Called on the watch thread for each folder and file of a queued change.
    virtual void setSyncState(std::u16string_view path, uint8_t state) = 0;
    // Called on the watch thread when changes were lost (the kernel's queue overflowed):
    // only a full comparison of every group folder finds them again.
    virtual void changesLost() {}

protected:
    ~DirectoryWatcherOwner() = default;
};

class DirectoryWatcher {
public:
    // After a push that makes the queue longer than kQueueLimit, the oldest
    // kQueueTrim entries are dropped.
    static constexpr size_t kQueueLimit = 1000000;
    static constexpr size_t kQueueTrim = 500000;
    // Pause after a failed or overflowed read (ends early on stopWatch).
    static constexpr std::chrono::seconds kReadPause{5};

    explicit DirectoryWatcher(DirectoryWatcherOwner& owner);
    ~DirectoryWatcher();  // stops the thread
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Stops a running thread, then copies the owner's data root and, when it is not
    // empty, starts the watch thread. Returns 0, or kSyncThreadError (23) when the
    // thread cannot be created.
    [[nodiscard]] int startWatch();
    // Wakes the watch thread and joins it. Changes not yet taken are discarded when the
    // thread ends. Nothing happens when no thread runs.
    void stopWatch();
    bool isWatching();

    // Appends under the queue lock and applies the queue limit. A "modified" equal to
    // the newest queued entry (path and second) is not added: it would change nothing.
    void pushChange(ChangeEntry entry);
    void clearChanges();
    // When the newest queued change is at least `minAgeSeconds` older than `now`
    // (seconds since 1970), moves the whole queue into `out` (replacing its contents)
    // and returns true; otherwise leaves both alone and returns false.
    bool takeSettledChanges(int64_t now, int64_t minAgeSeconds, std::vector<ChangeEntry>& out);
    // No change still queued, or being queued, is older than the answer (seconds since
    // 1970), and every change queued after the call carries a time no older than it: the
    // current time when nothing is pending.
    int64_t oldestPendingTime();

    // The thread body's handling of one batch of records, on the data root of the last
    // startWatch (public for tests).
    void parseNotifications(const std::vector<qor::ChangeRecord>& records);

private:
    void doWatchThread();
    void stopLocked();  // REQUIRES: controlMutex_ held

    DirectoryWatcherOwner& owner_;
    std::u16string dataRoot_;
    SpinLock queueLock_;
    std::vector<ChangeEntry> queue_;
    // Guarded by queueLock_: a bound no later than every queued time (INT64_MAX for an
    // empty queue), and the time of the batch being parsed (INT64_MAX when none is).
    int64_t oldestQueued_ = INT64_MAX;
    int64_t parsing_ = INT64_MAX;
    std::mutex controlMutex_;  // serialises startWatch and stopWatch
    std::thread thread_;
    std::atomic<bool> stop_{false};
    qor::WakeSignal pauseSignal_;
    qor::DirectoryWatch watch_;
};

// Sets `state` on every folder between the data root and the path, and on the path
// itself, shortest first; the data root itself is never marked. Nothing for an
// empty path.
void markPathState(DirectoryWatcherOwner& owner, std::u16string_view dataRoot,
                   std::u16string_view relativePath, uint8_t state);

// Deletes a file, clearing its read-only attribute first. Returns the delete's Win32
// code (0 on success).
[[nodiscard]] uint32_t forceDeleteFile(std::u16string_view path);
