#include "qorworksync/src/sync/sync_thread.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"
#include "qorworksync/src/sync/local_changes.h"
#include "qorworksync/src/sync/sync_controller.h"
#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

namespace {

using Id = long long;
using std::chrono::seconds;

constexpr int64_t kChangeSettleSeconds = 4;
constexpr int kMaxBackoffSeconds = 180;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Hands the pages a large piece of work freed back to the system: the allocator keeps
// them otherwise, and the idle engine would stay as large as its largest sync.
void returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

bool hasFullSyncError(const std::set<int32_t>* codes) {
    if (!codes) return false;
    return codes->count(kSyncPermissionDenied) || codes->count(kSyncHttpTransportBase + 6) ||
           codes->count(kSyncHttpTransportBase + 7);
}

void refreshUserInfo(SyncHost& host) {
    UserInfo user;
    if (host.cloud().getUserInfo(host.syncSettings().sessionId, user) == kSyncOk && user.id != 0) {
        host.setUserId(user.id);
    }
}

// A full sync of one group folder, or with `incremental` its event feed; false when
// its group check failed.
bool syncFolder(SyncHost& host, const GroupFolder& folder, AppSyncContext& context, bool incremental) {
    SyncController controller(host, folder.groupId, folder.path);
    if (controller.checkGroupId() != kSyncOk) return false;
    if (incremental) {
        controller.sync_down_incremental(&context, folder.renamed);
    } else {
        SYNC_LOG_INFO("Folder %s need fullsync", qor::u8(folder.path).c_str());
        const int rc = controller.sync(&context);
        if (rc != kSyncOk) SYNC_LOG_ERROR("Sync error: %s", errorMessageUtf8(rc).c_str());
        if (controller.leftWorkUndone()) host.memory().fullSyncWanted.insert(folder.groupId);
        // The set is what the feed rounds met; a full sync settles it whatever its own
        // result (a fault that stays shows again in the next feed round).
        host.memory().groupErrors.erase(folder.groupId);
    }
    controller.handleRetryableTasks();
    controller.closeLocalDB();
    if (!incremental) returnFreedMemory();
    return true;
}

// Whether `path` is a folder whose database, if it has one, names no group, and that holds
// nothing of the user's: a group's folder made before its database was bound. A folder
// whose damaged database was set aside is the group's of its name whatever it holds: the
// new database names no group until that group takes the folder back.
bool isUnclaimedFolder(SyncHost& host, const std::u16string& path) {
    qor::FileInfo info;
    std::vector<qor::DirEntry> entries;
    if (qor::fileSystem().getInfo(path, &info) != qor::winerr::Success || info.kind != qor::FileKind::Directory ||
        qor::fileSystem().listDirectory(path, &entries) != qor::winerr::Success) {
        return false;
    }
    const bool onlyOurs = std::all_of(entries.begin(), entries.end(),
                                      [](const qor::DirEntry& entry) { return entry.name == kSyncMetaFolder; });
    if (!onlyOurs && !hasDamagedDatabase(path)) return false;
    SyncController probe(host, 0, path);
    return probe.checkGroupId() != kSyncOk || probe.groupId() == 0;
}

// Makes the folder of a group that has none and binds its database to the group at once:
// a folder left without one (the thread ended before the group's first sync) would read
// as the user's own at the next start.
bool makeGroupFolder(SyncHost& host, int64_t groupId, const std::u16string& path) {
    if (lpPathFileExists(path)) {
        if (!isUnclaimedFolder(host, path)) return false;
        SYNC_LOG_INFO("Folder %s taken for group %lld", qor::u8(path).c_str(), static_cast<Id>(groupId));
    } else if (!lpCreateFolder(path)) {
        return false;
    }
    SyncController controller(host, groupId, path);
    return controller.checkGroupId() == kSyncOk;
}

void postFinish(SyncHost& host, const AppSyncContext& context, bool failed) {
    if (!context.startBubblePosted()) return;
    SYNC_LOG_DEBUG("Popup finish sync bubble message");
    host.postBubble(failed ? SyncHost::kMsgSyncFailed : SyncHost::kMsgSyncFinished);
}

}  // namespace

std::string decodeGroupName(std::string name) {
    replaceAll(name, "&amp;", "&");
    replaceAll(name, "&#37;", "%");
    return name;
}

int syncGroupList(SyncHost& host, std::vector<GroupFolder>& out) {
    const SyncSettings settings = host.syncSettings();
    if (settings.sessionId.empty()) return kSyncInvalidSid;
    if (settings.groups.empty()) return kSyncOk;
    const std::u16string& root = settings.dataRoot;
    lpCreateFolder(root);
    std::vector<qor::DirEntry> entries;
    // Unlisted, every group is taken as one without a folder: its folder is made or the
    // group skipped below, and nothing is deleted.
    const uint32_t listed = qor::fileSystem().listDirectory(root, &entries);
    if (listed != qor::winerr::Success) {
        SYNC_LOG_ERROR("Failed to list %s: %s", qor::u8(root).c_str(), qor::win32ErrorText(listed).c_str());
    }

    std::map<int64_t, GroupInfo> records;
    for (int64_t id : settings.groups) {
        GroupInfo group;
        if (host.cloud().getGroupInfo(settings.sessionId, id, group) == kSyncOk && group.id > 0) {
            group.name = decodeGroupName(group.name);
            records[id] = group;
        }
    }
    if (records.empty()) return kSyncHttpError;

    std::map<int64_t, size_t> folderOf;
    for (const qor::DirEntry& entry : entries) {
        if (!entry.validName || entry.info.kind != qor::FileKind::Directory) continue;
        GroupFolder folder;
        folder.name = entry.name;
        folder.path = joinPath(root, entry.name);
        SyncController probe(host, 0, folder.path);
        if (probe.checkGroupId() != kSyncOk || probe.groupId() == 0) continue;
        folder.groupId = probe.groupId();
        folderOf[folder.groupId] = out.size();
        out.push_back(std::move(folder));
    }
    for (const auto& [id, group] : records) {
        const auto noted = folderOf.find(id);
        GroupFolder* folder = nullptr;
        if (noted == folderOf.end()) {
            out.push_back(GroupFolder{});
            folder = &out.back();
            folder->groupId = id;
            folder->needsFullSync = true;
        } else {
            folder = &out[noted->second];
        }
        folder->serverName = group.name;
        folder->wantedName = utf8ToWide(group.name);
        folder->sync = true;
    }
    for (GroupFolder& folder : out) {
        if (!folder.sync) {
            SYNC_LOG_DEBUG("Folder %s will not do sync", qor::u8(folder.path).c_str());
            continue;
        }
        const bool validName = isValidServerName(folder.serverName) && !isNeverSyncedName(folder.serverName);
        if (folder.path.empty()) {
            const std::u16string path = joinPath(root, folder.wantedName);
            if (!validName || !makeGroupFolder(host, folder.groupId, path)) {
                // An invalid name, or a folder of the user's (or another group's) there.
                SYNC_LOG_ERROR("Failed to create folder %s for group %lld", folder.serverName.c_str(),
                               static_cast<Id>(folder.groupId));
                folder.sync = false;
                continue;
            }
            folder.name = folder.wantedName;
            folder.path = path;
            continue;
        }
        if (!validName || qor::foldAsciiCase(folder.name) == qor::foldAsciiCase(folder.wantedName)) continue;
        const std::u16string target = joinPath(root, folder.wantedName);
        const uint32_t moved = qor::fileSystem().moveFile(folder.path, target);
        if (moved != qor::winerr::Success) {
            SYNC_LOG_ERROR("Failed to rename folder %s to %s: %s", qor::u8(folder.name).c_str(),
                           folder.serverName.c_str(), qor::win32ErrorText(moved).c_str());
            continue;
        }
        folder.name = folder.wantedName;
        folder.path = target;
        folder.renamed = true;
    }
    return kSyncOk;
}

int startSyncAll(SyncHost& host) {
    SYNC_LOG_INFO("Start full sync");
    AppSyncContext context(host);
    std::vector<GroupFolder> folders;
    // The groups it could not list have no cursor yet: the cycle syncs them fully.
    const int listed = syncGroupList(host, folders);
    for (const GroupFolder& folder : folders) {
        if (host.stopRequested()) return kSyncOk;
        if (folder.sync) syncFolder(host, folder, context, false);
    }
    postFinish(host, context, false);
    SYNC_LOG_INFO("Finished full sync");
    return listed;
}

void doSyncThread(SyncHost& host) {
    SYNC_LOG_INFO("Waiting for sid");
    while (host.syncSettings().sessionId.empty()) {
        // Woken at once by a new session or a stop.
        if (host.waitUnlessStopped(seconds(60))) return;
    }
    SYNC_LOG_INFO("Get current userid");
    refreshUserInfo(host);
    host.restartWatcher();
    if (!host.syncSettings().enabled) {
        SYNC_LOG_INFO("Sync disabled");
    } else {
        startSyncAll(host);
    }
    SyncSettings seen = host.syncSettings();

    int failures = 0;
    // Set while the groups cannot follow their feeds (sync off, group list failed, local
    // changes lost); the next cycle that syncs a group fully clears it.
    bool fullSyncDue = false;
    while (!host.stopRequested()) {
        SyncSettings now = host.syncSettings();
        if (!now.enabled) fullSyncDue = true;
        if (now.dataRoot != seen.dataRoot) host.clearSyncStates();
        if (now.sessionId != seen.sessionId || now.dataRoot != seen.dataRoot) {
            if (now.sessionId.empty()) {
                SYNC_LOG_INFO("Sid changed to empty, sync will be disabled");
            } else {
                SYNC_LOG_INFO("Sid/dataroot changed");
                if (now.sessionId != seen.sessionId) refreshUserInfo(host);
                host.restartWatcher();
                startSyncAll(host);
            }
            now = host.syncSettings();
        }
        seen = now;
        if (now.sessionId.empty() || !now.enabled) {
            if (now.sessionId.empty()) {
                SYNC_LOG_DEBUG("No sid");
            } else {
                SYNC_LOG_DEBUG("Sync disabled");
            }
            if (host.waitUnlessStopped(seconds(5))) break;
            continue;
        }
        if (host.memory().changesLost.exchange(false)) {
            SYNC_LOG_INFO("Local changes were lost, all groups will do fullsync");
            fullSyncDue = true;
        }
        AppSyncContext context(host);
        bool cycleError = false;
        std::vector<GroupFolder> folders;
        if (syncGroupList(host, folders) == kSyncHttpError) {
            cycleError = true;
            fullSyncDue = true;
            SYNC_LOG_INFO("Failed to sync group list, all groups will do fullsync");
            failures = std::min(failures + 1, kMaxBackoffSeconds);
            if (host.waitUnlessStopped(seconds(std::min(5 * failures, kMaxBackoffSeconds)))) break;
        } else {
            failures = 0;
        }
        for (const GroupFolder& folder : folders) {
            if (host.stopRequested()) break;
            if (!folder.sync) continue;
            const auto errors = host.memory().groupErrors.find(folder.groupId);
            // A group whose cursor no full sync has set yet would read the whole feed.
            const bool full = fullSyncDue || folder.needsFullSync ||
                              host.memory().fullSyncWanted.erase(folder.groupId) > 0 ||
                              !host.memory().groupCursors.count(folder.groupId) ||
                              hasFullSyncError(errors == host.memory().groupErrors.end() ? nullptr : &errors->second);
            syncFolder(host, folder, context, !full);
        }
        if (std::any_of(folders.begin(), folders.end(), [](const GroupFolder& f) { return f.sync; })) {
            fullSyncDue = false;
        }
        if (host.waitUnlessStopped(seconds(2))) break;

        std::vector<ChangeEntry> changes;
        if (host.takeSettledChanges(qor::unixSecondsNow(), kChangeSettleSeconds, changes) && !changes.empty()) {
            processLocalChanges(host, changes, context);
            changes = std::vector<ChangeEntry>();
            returnFreedMemory();
        }
        postFinish(host, context, cycleError);
        if (host.waitUnlessStopped(seconds(std::clamp(now.syncInterval, 5, 21600)))) break;
    }
    SYNC_LOG_INFO("Sync thread exit");
}
