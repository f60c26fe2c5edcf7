#pragma once
// SyncHost: what the synchroniser needs of the application that runs it: a snapshot
// of the settings, the cloud connection, the state publisher, the change source, the
// watch-ignore set, the stop token and the state that outlives a sync thread. The
// engine's SyncApplication implements it; tests implement it over a temp folder.
//
// Threads: every method is called on the sync thread; the implementation makes the
// settings, the change queue and the stop token safe against its other threads.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "qorworksync/include/qorworksync/global_file_map.h"
#include "qorworksync/src/change_entry.h"

namespace qorsync {
class CloudConnection;
}

// The settings as one cycle sees them.
struct SyncSettings {
    std::string sessionId;
    std::u16string dataRoot;  // the effective data root
    bool enabled = true;
    std::set<int64_t> groups;
    int32_t syncInterval = 15;  // seconds, already within 5..21600
    int64_t userId = 0;
};

class SyncController;

// Work that failed and is taken up again by the sync thread after the folder of its
// group was synced, at most once per kRetryIntervalSeconds, until it succeeds.
class RetryableTask {
public:
    static constexpr int64_t kRetryIntervalSeconds = 300;

    virtual ~RetryableTask() = default;
    // Runs the task against the folder of its group; 0 when it is done, else a
    // SyncErrorCode that keeps it queued.
    [[nodiscard]] virtual int run(SyncController& controller);

    int64_t createdTime = 0;  // seconds since 1970
    int64_t lastRunTime = 0;  // the creation time, then the time after each run
    int64_t groupId = 0;
    int64_t fileId = -404;    // the server item (its record id)
};

// Downloads the item again into the place its parent's record gives.
class RetryableTask_Download : public RetryableTask {
public:
    [[nodiscard]] int run(SyncController& controller) override;
};

// State kept across sync-thread restarts. Sync thread only, except changesLost, which
// the watch thread sets.
struct SyncMemory {
    std::map<int64_t, int64_t> groupCursors;             // newest server mtime seen
    // Events of the cursor's second already applied: the feed is asked from the cursor's
    // second itself (later events may share it), and the first this many events of that
    // second in a reply are the ones applied before. A full sync sets it to 0.
    std::map<int64_t, int64_t> groupCursorSeen;
    std::map<int64_t, std::set<int32_t>> groupErrors;    // codes the last syncs met
    // Queued retry tasks of every group, in the order they were added; in memory only.
    std::vector<std::unique_ptr<RetryableTask>> retryTasks;
    // Groups with local changes that only a full sync carries out; their next sync is one.
    std::set<int64_t> fullSyncWanted;
    std::atomic<bool> changesLost{false};  // the watcher lost changes: every group resyncs

    // Queues a download unless one for that item is queued already (whatever its group).
    void addRetryableDownload(int64_t groupId, int64_t itemId);
};

class SyncHost {
public:
    // Thread messages for bubbles: sync started, finished, finished with errors.
    static constexpr uint32_t kMsgSyncStarted = 0x501;
    static constexpr uint32_t kMsgSyncFinished = 0x502;
    static constexpr uint32_t kMsgSyncFailed = 0x503;

    virtual SyncSettings syncSettings() = 0;
    // Stores the signed-in user's id and loads that user's settings.
    virtual void setUserId(int64_t userId) = 0;
    // The REST client; used by the sync thread only while it runs.
    virtual qorsync::CloudConnection& cloud() = 0;

    // Sets a path's byte in the sync-state map (paths shorter than the data root are
    // ignored); clears the whole map.
    virtual void setSyncState(std::u16string_view path, uint8_t state) = 0;
    virtual void clearSyncStates() = 0;
    // Hands synced files to the global file map.
    virtual void publishFileMap(const std::vector<qorsync::GlobalFileMapRecord>& records) = 0;

    // The local change queue: moves it into `out` when its newest entry is at least
    // `minAgeSeconds` older than `now`.
    virtual bool takeSettledChanges(int64_t now, int64_t minAgeSeconds,
                                    std::vector<ChangeEntry>& out) = 0;
    virtual void restartWatcher() = 0;

    // Paths the engine itself is about to change, with the time they were added.
    virtual void addWatchIgnoredFile(const std::u16string& path) = 0;
    virtual void removeWatchIgnoredFile(const std::u16string& path) = 0;
    virtual std::optional<int64_t> watchIgnoredTime(const std::u16string& path) = 0;

    // The stop token: whether the thread must end, and a wait that ends at once when it
    // must (returns true then).
    virtual bool stopRequested() = 0;
    virtual bool waitUnlessStopped(qor::Duration duration) = 0;

    // Asks the main thread for a bubble (one of the kMsg values).
    virtual void postBubble(uint32_t message) = 0;

    virtual SyncMemory& memory() = 0;

protected:
    ~SyncHost() = default;
};

// The sync thread's state for one sync cycle: whether the start bubble was posted.
class AppSyncContext {
public:
    explicit AppSyncContext(SyncHost& host) : host_(host) {}
    // Posts the start bubble to the main thread once per cycle.
    void startSync(std::u16string_view name);
    void finishSync(std::u16string_view name);
    bool startBubblePosted() const { return startBubblePosted_; }

private:
    SyncHost& host_;
    bool startBubblePosted_ = false;
};
