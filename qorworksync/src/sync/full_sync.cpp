// SyncController::sync: discovery and reconciliation of one group folder; the Propagator
// carries out what they decide.

#include <algorithm>
#include <unordered_set>

#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"
#include "qorworksync/src/sync/propagator.h"
#include "qorworksync/src/sync/sync_controller.h"
#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

int SyncController::sync(AppSyncContext* context) {
    SYNC_LOG_DEBUG("Start sync");
    const std::string session = sid();
    if (session.empty()) return kSyncInvalidSid;

    int rc = kSyncOk;
    bool inStep = false;
    // What the states are computed from when nothing changed; the rest of the picture
    // is gone by then.
    std::vector<LocalNode> local;
    std::vector<ComparedRecord> records;
    {
        FullSyncSnapshot snapshot(this);
        std::vector<int64_t> holdingSkipped;
        // The feed goes on from a server time before the listing began, so a change made
        // while it lists, in a folder listed already, is still asked for (a time taken from
        // the listed items could be later than such a change, or far ahead): the cursor
        // the feed has, or else the server's clock now.
        const bool hadCursor = host_.memory().groupCursors.count(groupId_) > 0;
        int64_t cursor = 0;
        const bool cursorRead = !hadCursor && readServerTime(&cursor);
        const int listed_rc = listServerTree(
            host_.cloud(), session, groupId_, [&snapshot](CloudFile&& item) { snapshot.add(std::move(item)); },
            nullptr, &holdingSkipped);
        // A sync that ends before deciding is still owed (leftWorkUndone).
        if (listed_rc != kSyncOk) {
            // Nothing is concluded from part of a tree: no deletion on either side.
            SYNC_LOG_ERROR("Listing of group %lld failed, sync ends: %s", static_cast<long long>(groupId_),
                           errorMessageUtf8(listed_rc).c_str());
            undone_ = true;
            return listed_rc;
        }
        std::vector<std::string> temporaries;
        if (!scanLocalTree(folder_, snapshot.localFiles, &snapshot.blockedLocalPaths, &temporaries)) {
            // An unlisted folder would read as "everything deleted locally".
            undone_ = true;
            return kSyncLocalFsError;
        }
        // Grown by doubling: up to half of it would stay unused through the whole sync.
        snapshot.localFiles.shrink_to_fit();
        // Each row is read in the form the sync compares: a third of its size.
        size_t recorded = 0;
        const int read = db_.files().forEach(
            [&snapshot, &recorded](SyncedFile&& row) {
                // Sized once (the count comes first): grown by doubling it would be held nearly twice.
                if (snapshot.rows.capacity() == 0) snapshot.rows.reserve(recorded);
                snapshot.rows.emplace_back(row);
            },
            &recorded);
        if (journal(read) != kSyncOk) return kSyncSqliteError;
        db_.releaseCache();
        removeOwnTemporaries(temporaries, snapshot);
        doComputeSyncStates(&snapshot.localFiles, &snapshot.rows, false);

        ReconcileInput input;
        // The server's paths one after the other in one text, each item's a view of its
        // part: no string (and no allocation) per path.
        std::string serverPaths;
        {
            std::vector<uint32_t> ends;
            ends.reserve(snapshot.serverFiles.size());
            input.server.reserve(snapshot.serverFiles.size());
            for (const ListedItem& item : snapshot.serverFiles) {
                const std::string path = snapshot.pathOf(item.id);
                if (path.empty()) continue;
                input.server.push_back(&item);
                serverPaths += path;
                ends.push_back(static_cast<uint32_t>(serverPaths.size()));
            }
            serverPaths.shrink_to_fit();
            input.serverPaths.reserve(ends.size());
            for (size_t i = 0, begin = 0; i < ends.size(); begin = ends[i++]) {
                input.serverPaths.emplace_back(serverPaths.data() + begin, ends[i] - begin);
            }
        }
        for (const int64_t folder : holdingSkipped) {
            if (std::string path = snapshot.pathOf(folder); !path.empty()) {
                input.serverKeptFolders.push_back(std::move(path));
            }
        }
        input.local = std::move(snapshot.localFiles);
        input.blockedLocal = std::move(snapshot.blockedLocalPaths);
        input.records = std::move(snapshot.rows);
        // An item in step whose record is as the server names it needs nothing done: its
        // state is set with every other's when the sync ends.
        input.keepInStep = [](const SyncAction& action) { return recordOutdated(action); };
        std::vector<SyncAction> actions = reconcile(input);
        if (const int rc = confirmMassDeletion(session, input.records, actions)) return rc;
        inStep = actions.empty();
        // The actions hold their own paths. What else the decision read goes before the
        // transfers begin, but for a sync that changes nothing, whose states are computed
        // from the same picture.
        std::vector<std::string_view>().swap(input.serverPaths);
        std::string().swap(serverPaths);
        if (!inStep) std::vector<LocalNode>().swap(input.local);

        rc = Propagator(*this).propagate(snapshot, actions, context);
        if (!host_.stopRequested() && cursorRead) {
            // What single actions left undone is retried (failed downloads) or asked of the
            // next full sync (leftWorkUndone). Without the server's time no cursor is set,
            // and the group syncs fully again.
            host_.memory().groupCursors[groupId_] = cursor;
            host_.memory().groupCursorSeen[groupId_] = 0;
        }
        if (inStep) {
            local = std::move(input.local);
            records = std::move(input.records);
        }
    }
    if (inStep) {
        // Nothing changed on either side: the picture the sync began with is still true.
        doComputeSyncStates(&local, &records, true);
    } else {
        doComputeSyncStates(nullptr, nullptr, true);
    }
    SYNC_LOG_DEBUG("Sync finished!");
    return rc;
}

int SyncController::confirmMassDeletion(const std::string& session, const std::vector<ComparedRecord>& records,
                                        std::vector<SyncAction>& actions) {
    const auto localDeletion = [](const SyncAction& action) {
        return action.kind == SyncActionKind::DeleteLocal || action.kind == SyncActionKind::RemoveLocalFolder;
    };
    const size_t deletions = static_cast<size_t>(std::count_if(actions.begin(), actions.end(), [](const SyncAction& a) {
        return a.kind == SyncActionKind::DeleteLocal;
    }));
    const size_t copies = static_cast<size_t>(
        std::count_if(records.begin(), records.end(), [](const ComparedRecord& r) { return !r.folder; }));
    if (deletions <= kMassDeletionFloor || deletions * 2 <= copies) return kSyncOk;
    // More likely a server's fault (one empty page) than the members' work: only what a
    // second listing agrees on is deleted.
    SYNC_LOG_INFO("The listing of group %lld would delete %zu of %zu local copies; listing again",
                  static_cast<long long>(groupId_), deletions, copies);
    std::unordered_set<int64_t> listed;
    const int rc = listServerTree(host_.cloud(), session, groupId_,
                                  [&listed](CloudFile&& item) { listed.insert(item.id); });
    if (rc != kSyncOk) {
        SYNC_LOG_ERROR("Second listing of group %lld failed, sync ends: %s", static_cast<long long>(groupId_),
                       errorMessageUtf8(rc).c_str());
        undone_ = true;
        return rc;
    }
    const auto disputed = std::remove_if(actions.begin(), actions.end(), [&](const SyncAction& action) {
        return localDeletion(action) && listed.count(action.recordId);
    });
    if (disputed != actions.end()) {
        SYNC_LOG_INFO("The listings of group %lld disagree on %zu local deletions: those copies stay",
                      static_cast<long long>(groupId_), static_cast<size_t>(actions.end() - disputed));
        actions.erase(disputed, actions.end());
        undone_ = true;
    }
    return kSyncOk;
}

bool SyncController::readServerTime(int64_t* time) {
    // The feed's reply carries the service's clock; asked from now, it holds few events.
    GroupEvents reply;
    const int rc = host_.cloud().getGroupEvents(sid(), groupId_, 0, qor::unixSecondsNow(), reply);
    if (rc != kSyncOk || reply.utime <= 0) {
        SYNC_LOG_ERROR("Failed to read the server's time for group %lld: %s", static_cast<long long>(groupId_),
                       errorMessageUtf8(rc != kSyncOk ? rc : kSyncInvalidJson).c_str());
        return false;
    }
    *time = reply.utime;
    return true;
}

int SyncController::reconcileItem(const CloudFile& item, const std::string& relativePath, const SyncedFile* record) {
    if (throughLink(relativePath)) return kSyncLocalFsError;
    FullSyncSnapshot snapshot(this);
    ReconcileInput input;
    input.server.push_back(snapshot.add(item));
    input.serverPaths.push_back(relativePath);
    if (record) input.records.emplace_back(*record);
    if (!record || record->localPath != relativePath) {
        // Another item's record at the path: its copy is compared as that record's, never
        // taken for a file of the user's.
        SyncedFile there;
        if (journal(db_.files().findByPath(relativePath, &there)) != kSyncOk) return kSyncSqliteError;
        if (there.id != kMissingId && there.id != item.id && there.ftype != "folder") input.records.emplace_back(there);
    }
    for (const std::string& path : {relativePath, record ? record->localPath : relativePath}) {
        if (path.empty() || (!input.local.empty() && input.local.back().path == path)) continue;
        qor::FileInfo info;
        const qor::Presence presence = lookUp(fullPath(path), &info);
        if (presence == qor::Presence::Absent) continue;
        if (presence == qor::Presence::Unknown || info.kind == qor::FileKind::Symlink ||
            info.kind == qor::FileKind::Special) {
            input.blockedLocal.push_back(path);
            continue;
        }
        input.local.push_back({path, info.kind == qor::FileKind::Directory, false, info.lastWriteTime, info.size});
    }
    return Propagator(*this).propagate(snapshot, reconcile(input), nullptr);
}

void SyncController::removeOwnTemporaries(const std::vector<std::string>& temporaries,
                                          const FullSyncSnapshot& snapshot) {
    if (temporaries.empty()) return;
    std::unordered_set<std::string> recorded;
    for (const ComparedRecord& row : snapshot.rows) recorded.insert(row.localPath);
    for (const std::string& temporary : temporaries) {
        bool cut = false;
        const std::string folder(parentOf(temporary));
        const std::string target = joinRelative(folder, temporaryTargetOf(fileNameOf(temporary), &cut));
        // The engine downloads only server files, which have a record or are listed.
        const ListedItem* listed = snapshot.findByPath(target);
        bool own = recorded.count(target) > 0 || (listed && listed->ftype != "folder");
        for (size_t i = 0; cut && !own && i < snapshot.rows.size(); ++i) {
            own = parentOf(snapshot.rows[i].localPath) == folder && snapshot.rows[i].localPath.rfind(target, 0) == 0;
        }
        if (cut && !own) {
            const ListedItem* parent = folder.empty() ? nullptr : snapshot.findByPath(folder);
            const int64_t parentId = folder.empty() ? 0 : parent ? parent->id : kMissingId;
            const std::string_view head = fileNameOf(target);
            for (auto it = snapshot.serverFiles.begin(); parentId != kMissingId && !own && it != snapshot.serverFiles.end();
                 ++it) {
                own = it->parentid == parentId && it->ftype != "folder" && it->fname.rfind(head, 0) == 0;
            }
        }
        if (!own) continue;  // named like ours, but made by someone else
        SYNC_LOG_INFO("Delete file %s", temporary.c_str());
        const std::u16string path = fullPath(temporary);
        host_.addWatchIgnoredFile(path);
        (void)deleteLocalFile(path);  // one that stays is tried again by the next full sync
    }
}
