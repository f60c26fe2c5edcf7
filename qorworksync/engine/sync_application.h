#pragma once
// SyncApplication: the engine's one top-level object. It owns the settings, the cloud
// connection, the directory watcher, the sync-state map, the global file map and the
// COM registration; runs the main thread's message loop (the COM apartment); starts,
// restarts and stops the sync thread and the watcher; carries out the setters behind
// ISyncService; and shows notification bubbles through the client's notify handler.
//
// Threads: the main thread runs initialize, run, shutdown, every setter and every
// bubble. The sync thread reads the settings; both threads use them only under
// lockSettings(). The sync thread is never killed: restarting or stopping it asks it
// to stop (syncStopRequested / waitUnlessStopped) and joins it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/clock/clock.h"
#include "platform/com/comtypes.h"
#include "qorworksync/engine/directory_watcher.h"
#include "qorworksync/engine/isync_service.h"
#include "qorworksync/engine/sync_service.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/global_file_map.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/app_settings.h"
#include "qorworksync/src/sync/sync_host.h"

class SyncApplication : public DirectoryWatcherOwner, public SyncHost {
public:
    // The thread messages kMsgSyncStarted/Finished/Failed (SyncHost) become bubbles.
    static constexpr char16_t kBubbleTitle[] = u"Qor 云文档";

    // The body of the sync thread; it must return soon after syncStopRequested() turns
    // true and do its waiting through waitUnlessStopped().
    using SyncThreadBody = std::function<void(SyncApplication&)>;

    // Registers itself as the process-wide instance.
    SyncApplication();
    ~SyncApplication();
    SyncApplication(const SyncApplication&) = delete;
    SyncApplication& operator=(const SyncApplication&) = delete;

    // The one instance; null before construction and after destruction.
    static SyncApplication* instance();

    // Brings the engine up on the calling (main) thread: COM class object, global file
    // map, sync-state map, settings, cloud connection, sync thread. Returns 0, or
    // kSyncComServerFailed (25) when the class object cannot be registered; every
    // other failure is logged and the engine runs on without that part.
    [[nodiscard]] int initialize();
    // The main message loop: dispatches COM calls and turns the bubble messages into
    // bubbles, until requestExit() or a quit message. Then stops the sync thread and
    // the watcher.
    void run();
    // Tears down what initialize built. Returns 0.
    int shutdown();
    void requestExit() { exit_ = true; }
    bool exitRequested() const { return exit_; }

    // The setters behind ISyncService (main thread).
    // An empty session id clears the sync-state map; a different one is stored and
    // forgets the user id.
    void setSid(std::string_view sessionId);
    // Normalises the path; a non-empty result that differs from the data root becomes
    // the data root and is saved. Returns kSyncOk, or kSyncInvalidArguments for a path
    // that is empty or not absolute (logged; nothing changes).
    [[nodiscard]] int setSyncLocation(std::u16string_view path);
    void setSyncEnabled(bool enabled);
    void addSyncGroup(int64_t groupId);
    void removeSyncGroup(int64_t groupId);
    // Whether the settings are the profile of the session's user: true without a session
    // or once the sync thread has named the session's user (setUserId), waiting up to
    // `timeout` for that. Main thread; the wait serves no other call, so it stays below
    // the client's call time-out.
    static constexpr qor::Duration kProfileWait = std::chrono::milliseconds(2500);
    bool waitForProfile(qor::Duration timeout = kProfileWait);
    // The client's sink (null clears it); the application holds one reference.
    void setNotifyHandler(ISyncNotifyHandler* handler);

    // kStateNotSynced (100) without a session or for a path shorter than the effective
    // data root; otherwise the path's byte in the sync-state map.
    uint32_t getSyncState(std::u16string_view path);
    // Sets a path's state byte (paths shorter than the data root are ignored). Any thread.
    void setSyncState(std::u16string_view path, uint8_t state) override;
    void changesLost() override { memory_.changesLost = true; }

    // Shows a bubble through the notify handler; members that are null are left out,
    // nothing happens when title and message are both null. Main thread only.
    void showBubbleMessage(const char16_t* title, const char16_t* message,
                           const char16_t* path);

    // Stops the watcher and the sync thread, then, when sync is enabled, starts them
    // again. Returns 0, kSyncThreadError (23), or the watcher's start result.
    [[nodiscard]] int restartSyncThread();
    // Stops the watcher and, when sync is enabled, starts it on the effective data root
    // (created when missing).
    void restartWatchThread();
    // Installs the sync thread body (none by default: the engine then starts no sync
    // thread and says so in its log). Takes effect at the next restart.
    void setSyncThreadBody(SyncThreadBody body);
    bool syncThreadRunning() const { return syncThread_.joinable(); }
    // For the sync thread: whether it is asked to stop, and a wait that ends early
    // when it is (returns true then).
    bool syncStopRequested() const { return syncStop_; }
    bool waitUnlessStopped(qor::Duration duration) override;

    // Paths the engine itself is writing, with the time (seconds since 1970) they were
    // added. Sync thread only. A path is kept while a change the own-write filter will
    // still read can fall within kOwnWriteWindowSeconds of it; the names the watcher
    // never reports (isWatchIgnoredName) are not kept. Pruned when the paths have doubled
    // since the last pruning, and whenever changes are taken with nothing pending.
    static constexpr size_t kWatchIgnoredPruneFloor = 1024;
    void addWatchIgnoredFile(const std::u16string& path) override;
    void removeWatchIgnoredFile(const std::u16string& path) override;
    std::optional<int64_t> watchIgnoredTime(const std::u16string& path) override;

    // SyncHost, for the sync thread.
    SyncSettings syncSettings() override;
    void setUserId(int64_t userId) override;
    void clearSyncStates() override { stateMap_.clear(); }
    void publishFileMap(const std::vector<qorsync::GlobalFileMapRecord>& records) override;
    bool takeSettledChanges(int64_t now, int64_t minAgeSeconds, std::vector<ChangeEntry>& out) override;
    void restartWatcher() override { restartWatchThread(); }
    bool stopRequested() override { return syncStop_; }
    void postBubble(uint32_t message) override;
    SyncMemory& memory() override { return memory_; }

    // The settings, shared with the sync thread: hold the lock while using them.
    std::unique_lock<std::mutex> lockSettings() { return std::unique_lock<std::mutex>(settingsMutex_); }
    AppSettings& settings() { return settings_; }
    // Locked reads.
    std::u16string effectiveDataRoot() override;
    std::string sessionId();
    bool syncEnabled();

    uint32_t mainThreadId() const { return mainThreadId_; }
    DirectoryWatcher& watcher() { return *watcher_; }
    qorsync::CloudConnection& cloud() override { return *cloud_; }
    qorsync::SyncStateManager& stateMap() { return stateMap_; }


private:
    // Saves the settings (lock held); true when they were written and the sync thread
    // must restart.
    bool saveSettingsLocked();
    void changeGroups(int64_t groupId, bool add);
    void stopSyncThread();
    void pruneWatchIgnoredFiles();

    AppSettings settings_;
    std::mutex settingsMutex_;
    bool settingsSaved_ = false;
    std::unique_ptr<qorsync::CloudConnection> cloud_;
    std::unique_ptr<DirectoryWatcher> watcher_;
    ComServer comServer_;
    uint32_t mainThreadId_ = 0;
    std::atomic<bool> exit_{false};
    SyncThreadBody syncThreadBody_;
    std::thread syncThread_;
    std::atomic<bool> syncStop_{false};
    qor::WakeSignal syncWake_;
    qor::WakeSignal profileKnown_;  // woken when the session or its user changes
    // Keyed by the path's hash: a first sync notes every file it brings down, and full
    // paths would cost a large tree megabytes. Two paths sharing a hash could only let a
    // change pass as the engine's own if that path's file still matches its record, which
    // its handler would find up to date as well.
    std::unordered_map<uint64_t, int64_t> watchIgnoredFiles_;
    size_t watchIgnoredPruneAt_ = kWatchIgnoredPruneFloor;
    // The oldest time in the batch the sync thread took last; it takes the next one only
    // once that one is handled. INT64_MAX when the last take found none.
    int64_t takenOldest_ = INT64_MAX;
    // Outlives every sync thread: cursors, group errors, retries, lost changes.
    SyncMemory memory_;
    qorsync::SyncStateManager stateMap_;
    qorsync::GlobalFileMap globalFileMap_;
    qor::ComPtr<ISyncNotifyHandler> notifyHandler_;
};
