#include "qorworksync/src/sync/local_changes.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"
#include "qorworksync/src/sync/sync_controller.h"
#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

namespace {

const char* actionName(uint32_t action) {
    static const char* const kNames[] = {"Added", "Removed", "Modified", "Renamed"};
    return action >= 1 && action <= 4 ? kNames[action - 1] : "Unknown";
}

bool isBelow(const std::u16string& path, const std::u16string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == kPathSeparator;
}

std::u16string firstComponent(const std::u16string& path) {
    const size_t slash = path.find(kPathSeparator);
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

std::u16string rest(const std::u16string& path) {
    const size_t slash = path.find(kPathSeparator);
    return slash == std::u16string::npos ? std::u16string() : path.substr(slash + 1);
}

constexpr uint32_t kAddedOrModified = (1u << 1) | (1u << 3);

// The engine's own write of the path, and the file is still what it wrote.
bool isOwnWrite(SyncHost& host, SyncController& controller, const std::u16string& root,
                const LocalChange& change) {
    const std::u16string full = joinPath(root, change.newPath);
    const std::optional<int64_t> time = host.watchIgnoredTime(full);
    if (!time || *time == 0) return false;
    const std::string relative = qor::u8(rest(change.newPath));
    // Inside the window only a file that matches its record is the engine's: a user
    // who saved different bytes, deleted or moved the file meanwhile is never dropped.
    // (What the engine itself removed or moved away has no record left at that path,
    // so its handler finds nothing to do.)
    if (std::llabs(change.time - *time) <= kOwnWriteWindowSeconds && controller.isUnmodifiedSinceSync(relative)) {
        return true;
    }
    // A folder the engine made and has written into since. One the user removed,
    // renamed or replaced meanwhile is the user's.
    return change.firstAction == 1 && (change.actions & ~kAddedOrModified) == 0 &&
           std::llabs(change.firstTime - *time) <= kOwnWriteWindowSeconds && controller.isRecordedFolder(relative);
}

// One condensed change of the group folder `name`. A change that crosses group folders
// reaches both: the folder it left deletes on the server, the one it entered adds.
void applyGroupChange(SyncController& controller, const LocalChange& change, const std::u16string& name,
                      AppSyncContext& context) {
    const std::string rel1 = qor::u8(rest(change.path));
    const std::string rel2 = qor::u8(rest(change.newPath));
    const bool fromHere = firstComponent(change.path) == name && !rel1.empty();
    const bool toHere = firstComponent(change.newPath) == name && !rel2.empty();
    // The watcher reports what the engine itself made (a folder and what it brought into
    // it) as added; merged with the user's later rename or move, that "added" names an
    // item the records hold at its first path: it is that item's rename.
    const uint32_t firstAction =
        change.firstAction == 1 && fromHere && rel1 != rel2 && controller.isRecorded(rel1) ? 4 : change.firstAction;
    if (toHere && change.lastAction != 2 && controller.isUnmodifiedSinceSync(rel2)) {
        SYNC_LOG_DEBUG("File %s is up to date", qor::u8(change.newPath).c_str());
        return;
    }
    auto added = [&] {
        context.startSync(std::u16string());
        if (controller.handleLocalAdded(rel2) != kSyncOk) SYNC_LOG_ERROR("Failed to add: %s", rel2.c_str());
    };
    if (change.lastAction == 2) {
        if (!fromHere) return;
        context.startSync(std::u16string());
        controller.handleLocalRemove(rel1);
        return;
    }
    if (!toHere) {
        // Moved out of this group folder (to another one or the data root).
        if (fromHere && firstAction != 1) {
            context.startSync(std::u16string());
            controller.handleLocalRemove(rel1);
        }
        return;
    }
    if (!fromHere || firstAction == 1) {
        added();
        return;
    }
    switch (change.lastAction) {
    case 1:
        added();
        break;
    case 3:
        if (firstAction == 2) {
            context.startSync(std::u16string());
            controller.handleLocalRemovedAndModified(rel1, rel2);
        } else {
            controller.handleLocalModified(rel1, rel2, &context);
        }
        break;
    case 4:
        context.startSync(std::u16string());
        controller.handleLocalRenamed(rel1, rel2);
        break;
    default:
        break;
    }
}

void applyGroupChanges(SyncHost& host, const SyncSettings& settings, const std::u16string& name,
                       const std::vector<const LocalChange*>& changes, AppSyncContext& context) {
    const std::u16string folder = joinPath(settings.dataRoot, name);
    SyncController controller(host, 0, folder);
    const int checked = controller.checkGroupId();
    // kSyncInvalidArguments: the folder has no database, so the engine never made it for
    // a group.
    if (checked != kSyncOk && checked != kSyncInvalidArguments) return;
    if (checked != kSyncOk || controller.groupId() == 0 || !settings.groups.count(controller.groupId())) {
        host.setSyncState(folder, kStateNotSynced);
        SYNC_LOG_INFO("Folder %s is not a group sync dir", qor::u8(folder).c_str());
        return;
    }
    // A move with one end in a folder the watcher was not watching yet (made a moment
    // before) comes as a bare "added" of the new path, with or without a bare "removed"
    // of the old one: a synced copy found unrecorded at an added path is its item's move.
    std::vector<LocalChange> found;
    found.reserve(changes.size());
    std::set<std::u16string> movedAway;
    std::vector<const LocalChange*> ordered;
    for (const LocalChange* change : changes) {
        const bool added = change->firstAction == 1 && change->lastAction != 2 && change->path == change->newPath &&
                           firstComponent(change->newPath) == name;
        const std::string from = added ? controller.movedSyncedCopy(qor::u8(rest(change->newPath))) : std::string();
        if (from.empty()) {
            ordered.push_back(change);
            continue;
        }
        LocalChange move = *change;
        move.firstAction = move.lastAction = 4;
        move.path = joinPath(name, qor::u16(from));
        SYNC_LOG_INFO("%s was moved to %s", from.c_str(), qor::u8(rest(move.newPath)).c_str());
        movedAway.insert(move.path);
        found.push_back(std::move(move));
        ordered.push_back(&found.back());
    }
    ordered.erase(std::remove_if(ordered.begin(), ordered.end(),
                                 [&](const LocalChange* change) {
                                     return change->lastAction == 2 && change->path == change->newPath &&
                                            movedAway.count(change->newPath) > 0;
                                 }),
                  ordered.end());
    // Renames and moves first: a folder's scan would otherwise take a file moved into it
    // for a new one and upload it before its move reached the server item.
    std::stable_partition(ordered.begin(), ordered.end(),
                          [](const LocalChange* change) { return change->path != change->newPath; });
    std::set<std::string> leaving, arriving;
    for (const LocalChange* change : ordered) {
        if (change->path == change->newPath || change->lastAction != 4) continue;
        if (firstComponent(change->path) == name) leaving.insert(qor::u8(rest(change->path)));
        if (firstComponent(change->newPath) == name) arriving.insert(qor::u8(rest(change->newPath)));
    }
    controller.setBatchRenames(std::move(leaving), std::move(arriving));
    for (const LocalChange* change : ordered) {
        if (host.stopRequested()) return;
        SYNC_LOG_DEBUG("%s, %s: %s => %s", actionName(change->firstAction), actionName(change->lastAction),
                       qor::u8(change->path).c_str(), qor::u8(change->newPath).c_str());
        if (isOwnWrite(host, controller, settings.dataRoot, *change)) {
            SYNC_LOG_DEBUG("File %s ignored", qor::u8(change->newPath).c_str());
            continue;
        }
        applyGroupChange(controller, *change, name, context);
    }
    if (controller.leftWorkUndone()) host.memory().fullSyncWanted.insert(controller.groupId());
    controller.doComputeSyncStates(nullptr, nullptr, true);
}

}  // namespace

void analyzeLocalChanges(const std::vector<ChangeEntry>& entries,
                         std::map<std::u16string, LocalChange>& changes, const OwnMoveTest& ownMove) {
    SYNC_LOG_DEBUG("Analyzing %d changes from local...", static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const ChangeEntry& entry = entries[i];
        const std::u16string& path = entry.path;
        std::u16string newPath = path;
        uint32_t action = entry.action;
        if (action == 5) continue;  // a new name without its old one
        if (action == 4) {
            if (i + 1 >= entries.size() || entries[i + 1].action != 5) continue;
            newPath = entries[++i].path;
            if (ownMove && ownMove(entry, entries[i])) {
                // Merged with a later rename of the user's, it would be one move from a path
                // the records no longer hold.
                SYNC_LOG_DEBUG("Own move %s => %s", qor::u8(path).c_str(), qor::u8(newPath).c_str());
                std::map<std::u16string, LocalChange> moved;
                for (auto it = changes.begin(); it != changes.end();) {
                    if (it->first != path && !isBelow(it->first, path)) {
                        ++it;
                        continue;
                    }
                    LocalChange change = it->second;
                    const std::u16string now = newPath + it->first.substr(path.size());
                    if (change.path == change.newPath) change.path = now;
                    change.newPath = now;
                    it = changes.erase(it);
                    moved[now] = change;
                }
                for (auto& [key, change] : moved) changes[key] = change;
                continue;
            }
        }
        const auto found = changes.find(path);
        if (found != changes.end()) {
            LocalChange change = found->second;
            change.lastAction = action;
            change.actions |= 1u << action;
            change.time = std::max(change.time, entry.time);
            change.newPath = newPath;
            changes.erase(found);
            changes[newPath] = change;
        } else {
            changes[newPath] = LocalChange{action, action, path, newPath, entry.time, entry.time, 1u << action};
        }
        if (action != 2 && action != 4) continue;
        // Everything pending below the path follows it, at any depth.
        std::map<std::u16string, LocalChange> moved;
        for (auto it = changes.begin(); it != changes.end();) {
            if (!isBelow(it->first, path)) {
                ++it;
                continue;
            }
            LocalChange change = it->second;
            change.lastAction = action;
            change.actions |= 1u << action;
            if (action == 4) change.newPath = newPath + it->first.substr(path.size());
            it = changes.erase(it);
            moved[change.newPath] = change;
        }
        for (auto& [key, change] : moved) changes[key] = change;
    }
}

void processLocalChanges(SyncHost& host, const std::vector<ChangeEntry>& entries, AppSyncContext& context) {
    SYNC_LOG_INFO("process_local_changes begin");
    std::map<std::u16string, LocalChange> changes;
    const SyncSettings settings = host.syncSettings();
    {
        // The records of the group folders asked below, opened once each.
        std::map<std::u16string, std::unique_ptr<SyncController>> folders;
        const auto recorded = [&](const std::u16string& path) {
            const std::u16string name = firstComponent(path);
            if (name.empty()) return false;
            auto found = folders.find(name);
            if (found == folders.end()) {
                auto controller = std::make_unique<SyncController>(host, 0, joinPath(settings.dataRoot, name));
                if (controller->checkGroupId() != kSyncOk) controller.reset();
                found = folders.emplace(name, std::move(controller)).first;
            }
            return found->second && found->second->isRecorded(qor::u8(rest(path)));
        };
        // The engine noted this very move within the window, and its record left the old
        // path with it. (A user's rename right after one of the engine's, of the same two
        // paths, still has its record at the old path.)
        analyzeLocalChanges(entries, changes, [&](const ChangeEntry& from, const ChangeEntry& to) {
            const std::optional<int64_t> time = host.watchIgnoredTime(
                ownMoveKey(joinPath(settings.dataRoot, from.path), joinPath(settings.dataRoot, to.path)));
            return time && *time != 0 && std::llabs(from.time - *time) <= kOwnWriteWindowSeconds &&
                   !recorded(from.path);
        });
    }
    std::map<std::u16string, std::vector<const LocalChange*>> byGroup;
    for (const auto& [key, change] : changes) {
        if (isTempFileName(joinPath(settings.dataRoot, change.newPath))) continue;
        const std::u16string from = firstComponent(change.path);
        const std::u16string to = firstComponent(change.newPath);
        if (from.empty() && to.empty()) {
            SYNC_LOG_INFO("Operation of file %s ignored", qor::u8(change.newPath).c_str());
            continue;
        }
        if (!from.empty()) byGroup[from].push_back(&change);
        if (to.empty()) {
            host.setSyncState(joinPath(settings.dataRoot, change.newPath), kStateNotSynced);
            SYNC_LOG_INFO("File %s in dataroot", qor::u8(change.newPath).c_str());
        } else if (to != from) {
            byGroup[to].push_back(&change);
        }
    }
    for (const auto& [name, list] : byGroup) applyGroupChanges(host, settings, name, list, context);
    SYNC_LOG_INFO("process_local_changes finish");
}
