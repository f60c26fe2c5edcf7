#include "qorworksync/engine/sync_application.h"

#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <iterator>
#include <system_error>

#include "platform/com/bstr.h"
#include "platform/folders/folders.h"
#include "platform/fs/fs.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "qorworksync/engine/json_text.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/include/qorworksync/server_url.h"
#include "qorworksync/include/qorworksync/sync_state_publisher.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"
#include "qorworksync/src/sync/local_changes.h"

using namespace qorsync;

namespace {

SyncApplication* gInstance = nullptr;

uint64_t ownWriteKey(std::u16string_view path) { return std::hash<std::u16string_view>{}(path); }

}  // namespace

SyncApplication::SyncApplication()
    : cloud_(std::make_unique<CloudConnection>()),
      watcher_(std::make_unique<DirectoryWatcher>(*this)) {
    settings_.setSavedHandler([this] { settingsSaved_ = true; });
    // Stopping the sync thread also ends the transfer it is running.
    cloud_->setAbortFlag(&syncStop_);
    gInstance = this;
}

SyncApplication::~SyncApplication() {
    stopSyncThread();
    watcher_->stopWatch();
    if (gInstance == this) gInstance = nullptr;
}

SyncApplication* SyncApplication::instance() { return gInstance; }

int SyncApplication::initialize() {
    mainThreadId_ = qor::currentThreadId();
    qor::MessageQueue::current();  // the sync thread posts bubbles to it

    if (FAILED(comServer_.registerClassObject())) {
        SYNC_LOG_ERROR("Failed to start COM server");
        return kSyncComServerFailed;
    }
    SYNC_LOG_INFO("COM server started");

    if (const int err = globalFileMap_.create(); err != 0) {
        SYNC_LOG_ERROR("Could not create file mapping object: %s",
                       toUtf8(formatSystemError(qor::win32FromErrno(err))).c_str());
    }
    if (!stateMap_.open()) SYNC_LOG_INFO("Sync state manager open failed");
    stateMap_.clear();
    sqlite3_initialize();
    {
        auto lock = lockSettings();
        settings_.load();  // finds the default data root before any user is known
    }
    cloud_->setBaseUrls(getServerUrl());
    CloudConnection::initialize();
    (void)restartSyncThread();  // a thread that did not start is logged; the engine serves anyway
    return kSyncOk;
}

void SyncApplication::run() {
    qor::MessageQueue& queue = qor::MessageQueue::current();
    qor::Message msg;
    while (!exit_ && queue.get(msg)) {
        if (msg.work) msg.work();
        switch (msg.id) {
        case kMsgSyncStarted:
            showBubbleMessage(kBubbleTitle, u"正在同步文件", nullptr);
            break;
        case kMsgSyncFinished:
            showBubbleMessage(kBubbleTitle, u"所有文件同步完毕", nullptr);
            break;
        case kMsgSyncFailed:
            showBubbleMessage(kBubbleTitle, u"文件同步过程中发生错误", nullptr);
            break;
        default:
            break;
        }
    }
    stopSyncThread();
    watcher_->stopWatch();
}

int SyncApplication::shutdown() {
    SYNC_LOG_INFO("SyncApplication shutdown");
    notifyHandler_.reset();
    SYNC_LOG_DEBUG("Clear notify handler");
    // Both threads write the state map: they end before it closes.
    stopSyncThread();
    watcher_->stopWatch();
    stateMap_.close();
    sqlite3_shutdown();
    comServer_.revokeClassObject();
    CloudConnection::cleanup();
    return 0;
}

void SyncApplication::setSid(std::string_view sessionId) {
    if (sessionId.empty()) stateMap_.clear();
    {
        auto lock = lockSettings();
        if (sessionId == settings_.sessionId()) return;
        settings_.setSid(sessionId);
    }
    syncWake_.wake();  // a thread waiting for a session goes on at once
    profileKnown_.wake();
}

bool SyncApplication::waitForProfile(qor::Duration timeout) {
    const auto known = [this] {
        auto lock = lockSettings();
        return settings_.sessionId().empty() || settings_.userId() != 0;
    };
    const qor::SteadyTime deadline = qor::clock().steadyNow() + timeout;
    while (!known()) {
        const qor::Duration left = deadline - qor::clock().steadyNow();
        if (left <= qor::Duration::zero()) return false;
        (void)qor::clock().waitFor(profileKnown_, left);  // the loop looks again either way
    }
    return true;
}

int SyncApplication::setSyncLocation(std::u16string_view path) {
    SYNC_LOG_INFO("Set sync location to %s", qor::u8(path).c_str());
    const std::u16string root = normalizePath(path);
    // A relative path would resolve against whatever folder the engine happened to start in.
    if (root.empty() || root.front() != u'/') {
        SYNC_LOG_ERROR("Refused a sync location that is empty or not absolute");
        return kSyncInvalidArguments;
    }
    bool restart = false;
    {
        auto lock = lockSettings();
        const bool changed = root != settings_.dataRoot();
        // Kept even when unchanged: before the user is known, the value held need not be theirs.
        settings_.setDataRoot(root);
        if (!changed) return kSyncOk;
        restart = saveSettingsLocked();
    }
    if (restart) (void)restartSyncThread();  // failures are logged where they happen
    return kSyncOk;
}

void SyncApplication::setSyncEnabled(bool enabled) {
    SYNC_LOG_INFO("Set sync enabled to %s", enabled ? "true" : "false");
    bool restart = false;
    {
        auto lock = lockSettings();
        const bool changed = enabled != settings_.enabled();
        settings_.setEnabled(enabled);  // kept even when unchanged, as the data root
        if (!changed) return;
        restart = saveSettingsLocked();
    }
    if (restart) (void)restartSyncThread();  // failures are logged where they happen
}

void SyncApplication::addSyncGroup(int64_t groupId) {
    SYNC_LOG_INFO("Add sync group %" PRId64, groupId);
    changeGroups(groupId, true);
}

void SyncApplication::removeSyncGroup(int64_t groupId) {
    SYNC_LOG_INFO("Remove sync group %" PRId64, groupId);
    changeGroups(groupId, false);
}

void SyncApplication::changeGroups(int64_t groupId, bool add) {
    bool restart = false;
    {
        auto lock = lockSettings();
        if (add) {
            settings_.addGroup(groupId);
        } else {
            settings_.removeGroup(groupId);
        }
        SYNC_LOG_INFO("Current sync groups: %s", qor::u8(groupIdsToText(settings_.groups())).c_str());
        restart = saveSettingsLocked();
    }
    if (restart) (void)restartSyncThread();  // failures are logged where they happen
}

bool SyncApplication::saveSettingsLocked() {
    settingsSaved_ = false;
    settings_.save();
    return settingsSaved_;
}

void SyncApplication::setNotifyHandler(ISyncNotifyHandler* handler) {
    notifyHandler_ = qor::ComPtr<ISyncNotifyHandler>(handler);
}

uint32_t SyncApplication::getSyncState(std::u16string_view path) {
    {
        auto lock = lockSettings();
        if (settings_.sessionId().empty() || path.size() < settings_.effectiveDataRoot().size()) {
            return kStateNotSynced;
        }
    }
    return stateMap_.get(path);
}

void SyncApplication::setSyncState(std::u16string_view path, uint8_t state) {
    publishSyncState(stateMap_, effectiveDataRoot(), path, state);
}

void SyncApplication::showBubbleMessage(const char16_t* title, const char16_t* message,
                                        const char16_t* path) {
    if (!title && !message) return;
    if (!notifyHandler_) {
        SYNC_LOG_DEBUG("No NotifyHandler set!");
        return;
    }
    Json::Value bubble(Json::objectValue);
    if (title) bubble["title"] = qor::u8(title);
    if (message) bubble["message"] = qor::u8(message);
    if (path) bubble["path"] = qor::u8(path);
    const qor::BStr text(compactJsonLine(bubble));
    // Calls served while waiting for the reply may replace notifyHandler_.
    const qor::ComPtr<ISyncNotifyHandler> handler = notifyHandler_;
    handler->ShowMessage(text.get());
}

int SyncApplication::restartSyncThread() {
    // The sync thread first: it may restart the watcher until it has ended.
    stopSyncThread();
    watcher_->stopWatch();
    if (!syncEnabled()) {
        SYNC_LOG_INFO("Sync is disabled");
        return kSyncOk;
    }
    if (!syncThreadBody_) {
        SYNC_LOG_INFO("No sync thread in this build: nothing is synchronised");
        return kSyncOk;
    }
    SYNC_LOG_INFO("Start sync thread");
    syncStop_ = false;
    syncWake_.reset();
    try {
        syncThread_ = std::thread([this] { syncThreadBody_(*this); });
    } catch (const std::system_error&) {
        SYNC_LOG_ERROR("Failed to start sync thread");
        return kSyncThreadError;
    }
    return watcher_->startWatch();
}

void SyncApplication::stopSyncThread() {
    if (!syncThread_.joinable()) return;
    SYNC_LOG_INFO("Stop sync thread");
    syncStop_ = true;
    syncWake_.stop();
    syncThread_.join();
}

void SyncApplication::restartWatchThread() {
    SYNC_LOG_INFO("Restart watch thread");
    watcher_->stopWatch();
    if (!syncEnabled()) {
        SYNC_LOG_INFO("Sync not enabled, watch thread will not start");
        return;
    }
    lpCreateFolder(effectiveDataRoot());
    (void)watcher_->startWatch();  // failures are logged where they happen
}

void SyncApplication::setSyncThreadBody(SyncThreadBody body) { syncThreadBody_ = std::move(body); }

bool SyncApplication::waitUnlessStopped(qor::Duration duration) {
    return qor::clock().waitFor(syncWake_, duration) == qor::WaitResult::Stopped || syncStop_;
}

void SyncApplication::addWatchIgnoredFile(const std::u16string& path) {
    SYNC_LOG_DEBUG("Add watch ignored file %s", qor::u8(path).c_str());
    // The watcher drops the changes of these names, so no one asks about them.
    if (isWatchIgnoredName(path)) return;
    watchIgnoredFiles_[ownWriteKey(path)] = qor::unixSecondsNow();
    if (watchIgnoredFiles_.size() >= watchIgnoredPruneAt_) pruneWatchIgnoredFiles();
}

void SyncApplication::pruneWatchIgnoredFiles() {
    // Every change the filter can still read (queued, being queued, taken and not yet
    // handled, or to come) is at least this old, and it matches only a path noted at
    // most kOwnWriteWindowSeconds before it.
    const int64_t bound = std::min(watcher_->oldestPendingTime(), takenOldest_) - kOwnWriteWindowSeconds;
    for (auto it = watchIgnoredFiles_.begin(); it != watchIgnoredFiles_.end();) {
        it = it->second < bound ? watchIgnoredFiles_.erase(it) : std::next(it);
    }
    watchIgnoredPruneAt_ = std::max(kWatchIgnoredPruneFloor, 2 * watchIgnoredFiles_.size());
}

bool SyncApplication::takeSettledChanges(int64_t now, int64_t minAgeSeconds, std::vector<ChangeEntry>& out) {
    const bool taken = watcher_->takeSettledChanges(now, minAgeSeconds, out);
    takenOldest_ = INT64_MAX;
    if (taken) {
        for (const ChangeEntry& change : out) takenOldest_ = std::min(takenOldest_, change.time);
    } else if (!watchIgnoredFiles_.empty()) {
        // After a burst of writes, what is left of it goes while the engine is idle.
        pruneWatchIgnoredFiles();
    }
    return taken;
}

void SyncApplication::removeWatchIgnoredFile(const std::u16string& path) {
    SYNC_LOG_DEBUG("Remove watch ignored file %s", qor::u8(path).c_str());
    watchIgnoredFiles_.erase(ownWriteKey(path));
}

std::optional<int64_t> SyncApplication::watchIgnoredTime(const std::u16string& path) {
    const auto it = watchIgnoredFiles_.find(ownWriteKey(path));
    if (it == watchIgnoredFiles_.end()) return std::nullopt;
    return it->second;
}

std::u16string SyncApplication::effectiveDataRoot() {
    auto lock = lockSettings();
    return settings_.effectiveDataRoot();
}

std::string SyncApplication::sessionId() {
    auto lock = lockSettings();
    return settings_.sessionId();
}

bool SyncApplication::syncEnabled() {
    auto lock = lockSettings();
    return settings_.enabled();
}

SyncSettings SyncApplication::syncSettings() {
    auto lock = lockSettings();
    SyncSettings out;
    out.sessionId = settings_.sessionId();
    out.dataRoot = settings_.effectiveDataRoot();
    out.enabled = settings_.enabled();
    out.groups = settings_.groups();
    out.syncInterval = settings_.syncInterval();
    out.userId = settings_.userId();
    return out;
}

void SyncApplication::setUserId(int64_t userId) {
    {
        auto lock = lockSettings();
        settings_.setUserId(userId);
        settings_.load();
    }
    profileKnown_.wake();
    // The session is known to be live now: readers find it before any file is synced.
    publishFileMap({});
}

void SyncApplication::publishFileMap(const std::vector<GlobalFileMapRecord>& records) {
    globalFileMap_.setSessionId(sessionId());
    globalFileMap_.add(records);
}

void SyncApplication::postBubble(uint32_t message) {
    // A main thread that has ended shows no more bubbles.
    (void)qor::MessageQueue::postToThread(mainThreadId_, {message, 0, 0, nullptr});
}
