#include "qorworksync/engine/directory_watcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"

using namespace qorsync;

namespace {

// Inside a group folder's own ".qorwork_sync" folder (second component, any case).
bool isInMetaFolder(std::u16string_view path) {
    const size_t first = path.find(kPathSeparator);
    if (first == std::u16string_view::npos) return false;
    std::u16string_view second = path.substr(first + 1);
    second = second.substr(0, second.find(kPathSeparator));
    return qor::foldAsciiCase(second) == qor::foldAsciiCase(kSyncMetaFolder);
}

constexpr uint32_t kModified = static_cast<uint32_t>(qor::ChangeAction::Modified);

void printNotification(const ChangeEntry& entry) {
    static const char* const kActions[] = {"added", "removed", "modified", "renamed old",
                                           "renamed new"};
    if (entry.action >= 1 && entry.action <= 5) {
        SYNC_LOG_DEBUG("File %s: %s", kActions[entry.action - 1], qor::u8(entry.path).c_str());
    }
}

}  // namespace

DirectoryWatcher::DirectoryWatcher(DirectoryWatcherOwner& owner) : owner_(owner) {}

DirectoryWatcher::~DirectoryWatcher() { stopWatch(); }

int DirectoryWatcher::startWatch() {
    std::lock_guard<std::mutex> control(controlMutex_);
    stopLocked();
    stop_ = false;
    pauseSignal_.reset();
    dataRoot_ = owner_.effectiveDataRoot();
    if (dataRoot_.empty()) return kSyncOk;
    // Opened here rather than on the thread: every change after the return is seen.
    const std::string root = qor::u8(dataRoot_);
    lpCreateFolder(dataRoot_);
    SYNC_LOG_INFO("Watching %s", root.c_str());
    if (watch_.open(root) != 0) {
        SYNC_LOG_ERROR("Failed to open %s", root.c_str());
        return kSyncOk;
    }
    SYNC_LOG_INFO("Start watch thread");
    try {
        thread_ = std::thread([this] { doWatchThread(); });
    } catch (const std::system_error&) {
        SYNC_LOG_ERROR("Failed to start watch thread");
        watch_.close();
        return kSyncThreadError;
    }
    return kSyncOk;
}

void DirectoryWatcher::stopWatch() {
    std::lock_guard<std::mutex> control(controlMutex_);
    stopLocked();
}

void DirectoryWatcher::stopLocked() {
    stop_ = true;
    if (!thread_.joinable()) return;
    SYNC_LOG_INFO("Stop watch thread");
    watch_.wake();
    pauseSignal_.wake();
    thread_.join();
}

bool DirectoryWatcher::isWatching() {
    std::lock_guard<std::mutex> control(controlMutex_);
    return thread_.joinable();
}

void DirectoryWatcher::pushChange(ChangeEntry entry) {
    SpinLockGuard guard(queueLock_);
    // A folder's "modified" repeats for every file written into it; the same change
    // again, in the same second, condenses to nothing new.
    if (!queue_.empty() && entry.action == kModified && queue_.back().action == kModified &&
        queue_.back().time == entry.time && queue_.back().path == entry.path) {
        return;
    }
    oldestQueued_ = std::min(oldestQueued_, entry.time);
    queue_.push_back(std::move(entry));
    if (queue_.size() > kQueueLimit) {
        queue_.erase(queue_.begin(), queue_.begin() + kQueueTrim);
    }
}

void DirectoryWatcher::clearChanges() {
    SpinLockGuard guard(queueLock_);
    queue_.clear();
    oldestQueued_ = INT64_MAX;
}

bool DirectoryWatcher::takeSettledChanges(int64_t now, int64_t minAgeSeconds,
                                          std::vector<ChangeEntry>& out) {
    SpinLockGuard guard(queueLock_);
    if (queue_.empty() || now - queue_.back().time < minAgeSeconds) return false;
    out = std::move(queue_);
    queue_.clear();
    oldestQueued_ = INT64_MAX;
    return true;
}

int64_t DirectoryWatcher::oldestPendingTime() {
    SpinLockGuard guard(queueLock_);
    return std::min({oldestQueued_, parsing_, qor::unixSecondsNow()});
}

void DirectoryWatcher::parseNotifications(const std::vector<qor::ChangeRecord>& records) {
    // Every change of a batch carries the second it was read: a burst must not push
    // its times into the future and so delay its own settling. The time is read under
    // the queue lock, so oldestPendingTime sees the batch before its first push.
    int64_t time = 0;
    {
        SpinLockGuard guard(queueLock_);
        time = qor::unixSecondsNow();
        parsing_ = time;
    }
    bool oldNameIgnored = false;
    for (const qor::ChangeRecord& record : records) {
        ChangeEntry entry{time, static_cast<uint32_t>(record.action), qor::u16(record.path)};
        const bool followsIgnoredOldName = std::exchange(oldNameIgnored, false);
        if (isInMetaFolder(entry.path) || isWatchIgnoredName(entry.path)) {
            SYNC_LOG_DEBUG("Ignore %s", record.path.c_str());
            oldNameIgnored = record.action == qor::ChangeAction::RenamedOld;
            continue;
        }
        printNotification(entry);
        bool mark = !isTempFileName(entry.path);
        if (mark && entry.action == kModified) {
            qor::FileInfo info;
            const uint32_t err = qor::fileSystem().getInfo(joinPath(dataRoot_, entry.path), &info);
            mark = !(err == 0 && info.kind == qor::FileKind::Directory);
        }
        // A new name is read only right after its old one: once the old name (the
        // engine's temporary file, as each download ends) was not queued, the new one
        // would never be read. Nor is it marked: nothing would mark the file in step again
        // before the next round's states, though the engine's own download had.
        if (followsIgnoredOldName && record.action == qor::ChangeAction::RenamedNew) continue;
        const std::u16string path = entry.path;
        pushChange(std::move(entry));
        if (mark) markPathState(owner_, dataRoot_, path, State_Sync);
    }
    SpinLockGuard guard(queueLock_);
    parsing_ = INT64_MAX;
}

void DirectoryWatcher::doWatchThread() {
    std::vector<qor::ChangeRecord> records;
    while (!stop_) {
        const int err = watch_.read(records);
        if (err == ECANCELED) continue;  // stopWatch, or a stale wake-up
        if (err != 0) {
            SYNC_LOG_ERROR("Failed to read directory changes: %s",
                           std::generic_category().message(err).c_str());
            break;
        }
        if (records.empty()) {
            // The kernel's queue overflowed: every group compares both sides again.
            SYNC_LOG_ERROR("No data in overlapped result");
            owner_.changesLost();
            qor::clock().waitFor(pauseSignal_, kReadPause);
            continue;
        }
        parseNotifications(records);
    }
    watch_.close();
    clearChanges();
    SYNC_LOG_INFO("Watch thread exit");
}

void markPathState(DirectoryWatcherOwner& owner, std::u16string_view dataRoot,
                   std::u16string_view relativePath, uint8_t state) {
    if (relativePath.empty()) return;
    for (size_t end = relativePath.find(kPathSeparator);; end = relativePath.find(kPathSeparator, end + 1)) {
        owner.setSyncState(joinPath(dataRoot, relativePath.substr(0, end)), state);
        if (end == std::u16string_view::npos) break;
    }
}

uint32_t forceDeleteFile(std::u16string_view path) {
    qor::FileInfo info;
    if (qor::fileSystem().getInfo(path, &info) == 0 && (info.attributes & qor::kAttrReadOnly)) {
        // A flag that stays makes the delete below fail, and that failure is answered.
        (void)qor::fileSystem().setAttributes(path, info.attributes & ~qor::kAttrReadOnly);
    }
    return qor::fileSystem().deleteFile(path);
}
