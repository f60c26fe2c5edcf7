// The server change handlers: one cloud item's change brought into the group folder.
// Only a local copy whose last-write time still equals its record's localSyncedDate is
// replaced, moved or deleted; a copy the user changed is kept (and uploaded where the
// item stays the user's).

#include "platform/fs/crash_point.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"
#include "qorworksync/src/sync/sync_controller.h"
#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

namespace {

using Id = long long;

bool isFolderRecord(const SyncedFile& record) { return record.ftype == "folder"; }
bool isFolderItem(const CloudFile& item) { return item.ftype == "folder"; }

// A name from the server becomes one path component or nothing.
bool acceptName(const CloudFile& item) {
    if (isValidServerName(item.fname) && !isNeverSyncedName(item.fname)) return true;
    // The log gets the item's id and the length of the name, not the refused name itself.
    SYNC_LOG_ERROR("Name of %lld from server not taken: %s", static_cast<Id>(item.id),
                   qor::format("%zu bytes", item.fname.size()).c_str());
    return false;
}

bool exists(const std::u16string& path) { return lpPathFileExists(path); }

// A folder counts as unchanged without a look at its time. Callers that delete one therefore
// depend on removeDirectory refusing a folder that still holds something.
bool unchangedCopy(const SyncedFile& record, const std::u16string& path) {
    return isFolderRecord(record) || isSyncedCopy(record, lastWriteTimeOf(path));
}

std::string lastError(uint32_t code) { return qor::win32ErrorText(code); }

}  // namespace

// In step means settled status, same parent, same name and, for a file, same version. A database
// failure answers false, so the caller goes on to its own lookups instead of dropping the event.
bool SyncController::holdsInStep(const CloudFile& item) {
    SyncedFile record;
    if (journal(db_.files().findById(item.id, &record)) != kSyncOk || record.id == kMissingId) return false;
    // The pending and partial states mean local work is still owed, so a repeated event for such a
    // record is not skipped.
    if (record.localSyncedStatus != kSyncedComplete && record.localSyncedStatus != kSyncedConflict) return false;
    return record.parentId == item.parentid && record.fname == item.fname &&
           (isFolderItem(item) || record.fsha == item.fsha);
}

// Builds the path from the parent's recorded localPath, so a folder that sits elsewhere locally is
// followed: parent at "docs/a" and name "b.txt" give "docs/a/b.txt". Parent id 0 is the group
// folder and gives the name alone. The output is written on success only.
int SyncController::serverPlaceOf(const CloudFile& item, std::string* relativePath) {
    std::string parentPath;
    if (item.parentid != 0) {
        SyncedFile parent;
        if (journal(db_.files().findById(item.parentid, &parent)) != kSyncOk) return kSyncSqliteError;
        if (parent.id == kMissingId || parent.localPath.empty()) {
            SYNC_LOG_ERROR("Cannot find parent (%lld) of %s", static_cast<Id>(item.parentid), item.fname.c_str());
            return kSyncParentFolderMissing;
        }
        parentPath = parent.localPath;
    }
    *relativePath = joinRelative(parentPath, item.fname);
    return kSyncOk;
}

// Handing over the existing id and file id makes the upload the next version of this item rather
// than a new one. The parent id also comes from the record, so after a move the caller must pass
// the record as saved at the new place.
int SyncController::uploadChangedCopy(const SyncedFile& record, const std::u16string& path) {
    CloudFile existing;
    existing.id = record.id;
    existing.fileid = record.fileId;
    const int rc = doUploadFile(record.parentId, path, &existing, nullptr);
    // An empty file is not counted as a failure here; other errors leave the edit to the next full
    // sync.
    if (rc != kSyncOk && rc != kSyncEmptyFileUpload) undone_ = true;
    return rc;
}

// Settles the parent first, then branches: a folder is created or, if its name is taken, renamed
// on the server; a file is downloaded unless a local file has to stay. kSyncOk can also mean that
// the event was deliberately left without effect.
int SyncController::handleServerCreate(const CloudFile& item, AppSyncContext* context) {
    if (item.parentid < 0) return kSyncOk;
    if (!acceptName(item)) return kSyncInvalidArguments;
    // Has to come before the disk is looked at: a folder the user has just removed is absent
    // there, and a replayed event would otherwise create it again.
    if (holdsInStep(item)) {
        // A replayed event: what the user did locally meanwhile is the local handlers'.
        SYNC_LOG_DEBUG("%s is recorded as it is", item.fname.c_str());
        return kSyncOk;
    }
    std::string parentPath;
    if (item.parentid != 0) {
        SyncedFile parent;
        const int rc = journal(db_.files().findById(item.parentid, &parent));
        // Tested before rc, so that one branch serves both cases: a failed query returns the
        // database's code, an absent parent kSyncParentFolderMissing.
        if (parent.id == kMissingId) {
            SYNC_LOG_ERROR("Failed to find parent of %s in local db", item.fname.c_str());
            return rc != kSyncOk ? rc : kSyncParentFolderMissing;
        }
        if (parent.localPath.empty()) {
            SYNC_LOG_ERROR("Invalid parent path, parentId=%lld", static_cast<Id>(item.parentid));
            return kSyncParentFolderMissing;
        }
        parentPath = parent.localPath;
        if (throughLink(parentPath)) return kSyncOk;
        const std::u16string parentFolder = fullPath(parentPath);
        // The parent can be recorded and still be absent on disk; it is put back before anything
        // is placed in it.
        if (!exists(parentFolder) && !lpCreateFolder(parentFolder)) {
            SYNC_LOG_ERROR("Failed to create folder %s", qor::u8(parentFolder).c_str());
        }
    }
    const std::string relative = joinRelative(parentPath, item.fname);
    if (throughLink(relative)) return kSyncOk;
    const std::u16string path = fullPath(relative);
    const std::string path8 = qor::u8(path);
    // Taken once, before this handler creates anything at the path; both the folder and the file
    // branch decide by it.
    const bool local = exists(path);

    if (isFolderItem(item)) {
        SYNC_LOG_INFO("Create folder: %s", path8.c_str());
        if (!local) {
            if (context) context->startSync(path);
            // Registered before the folder appears, so that the watcher does not take the engine's
            // own creation for the user's.
            host_.addWatchIgnoredFile(path);
            if (!lpCreateFolder(path)) {
                SYNC_LOG_ERROR("Failed to create folder: %s", path8.c_str());
                host_.setSyncState(path, State_Error);
                // The event itself is answered with kSyncOk; undone_ carries the failure on to a
                // full sync.
                undone_ = true;
                return kSyncOk;
            }
            const int saved = saveRecord(item, relative, lastWriteTimeOf(path), kSyncedComplete);
            host_.setSyncState(path, saved == kSyncOk ? State_OK : State_Error);
            return saved;
        }
        SyncedFile here;
        if (journal(db_.files().findByPath(relative, &here)) != kSyncOk) return kSyncSqliteError;
        // What stands here is already recorded as this very item, so nothing is in conflict and no
        // new name is needed.
        if (here.id == item.id) return kSyncOk;
        // The name is the user's: the server folder takes the first free numbered name.
        if (context) context->startSync(path);
        SYNC_LOG_INFO("Local folder %s exists", path8.c_str());
        const std::u16string unique = makeUniqueName(path);
        const std::string uniqueName = qor::u8(fileNameOf(std::u16string_view(unique)));
        SYNC_LOG_INFO("Rename server created folder to %s", qor::u8(unique).c_str());
        CloudFile renamed;
        // The server is renamed before the local folder is made: if it refuses, nothing has
        // changed on disk and its code is returned.
        const int rc = host_.cloud().renameFile(sid(), groupId_, item.fileid, uniqueName, renamed);
        if (rc == kSyncOk && renamed.id != kMissingId) {
            host_.addWatchIgnoredFile(unique);
            if (!lpCreateFolder(unique)) {
                SYNC_LOG_ERROR("Failed to create folder: %s", qor::u8(unique).c_str());
                host_.setSyncState(unique, State_Error);
                undone_ = true;
            } else {
                // The record is made from the server's reply under the new name, so a later event
                // carrying that same name and parent finds nothing left to do.
                const int saved =
                    saveRecord(renamed, joinRelative(parentPath, uniqueName), lastWriteTimeOf(unique), kSyncedComplete);
                host_.setSyncState(unique, saved == kSyncOk ? State_OK : State_Error);
                if (saved != kSyncOk) return saved;
            }
        }
        return rc;
    }

    SyncedFile record;
    if (journal(db_.files().findById(item.id, &record)) != kSyncOk) return kSyncSqliteError;
    // A file without a record is the user's own. It is neither overwritten nor uploaded from here.
    if (record.id == kMissingId && local) {
        SYNC_LOG_INFO("Local created file %s will overwrite server file", path8.c_str());
        return kSyncOk;
    }
    if (item.fsha == (record.id == kMissingId ? std::string() : record.fsha)) {
        SYNC_LOG_DEBUG("File already synced: %s", record.localPath.c_str());
        return kSyncOk;
    }
    // Both conditions protect the file at the target. With the record at "a/x.txt" and the item
    // now placed at "b/x.txt", a file standing at "b/x.txt" is kept whatever its time, because the
    // record describes another path.
    if (local && (record.localPath != relative || !unchangedCopy(record, path))) {
        // Not the copy the record vouches for: the user's bytes stay.
        SYNC_LOG_INFO("File %s has been modified by user", path8.c_str());
        return kSyncOk;
    }
    // From here on the path is either free or holds the recorded, unchanged copy, so the download
    // may take it.
    if (context) context->startSync(path);
    return doDownloadFile(item, path);
}

// The event alone deletes nothing: the server is asked again, and the local copy goes only when
// the answer confirms the deletion and the copy is unchanged.
int SyncController::handleServerDelete(int64_t fileid, AppSyncContext* context) {
    SyncedFile record;
    if (journal(db_.files().findByFileId(fileid, &record)) != kSyncOk) return kSyncSqliteError;
    CloudFile item;
    // Only the service's "no such file" (or the item marked deleted) says it is gone; any
    // other answer says nothing of the item, and the local copy stays.
    const int found = host_.cloud().getFileInfo(sid(), groupId_, fileid, item);
    if (found != kSyncFileNotFound && (found != kSyncOk || item.id == kMissingId)) {
        undone_ = true;
        SYNC_LOG_ERROR("Failed to get file info of %lld: %s", static_cast<Id>(fileid),
                       errorMessageUtf8(found != kSyncOk ? found : kSyncInvalidJson).c_str());
        // An answer of kSyncOk that carries no item is turned into kSyncInvalidJson, so the caller
        // does not take it for a handled deletion.
        return found != kSyncOk ? found : kSyncInvalidJson;
    }
    // The item may have been recovered since the event was written; its present state counts.
    if (found == kSyncOk && !item.deleted) {
        SYNC_LOG_INFO("File %s(id=%lld) is not deleted on server", item.fname.c_str(), static_cast<Id>(fileid));
        return kSyncOk;
    }
    // An empty path is refused together with a missing record, since it would resolve to the group
    // folder itself.
    if (record.id == kMissingId || record.localPath.empty()) {
        SYNC_LOG_ERROR("Cannot find %lld in local db", static_cast<Id>(fileid));
        return kSyncOk;
    }
    if (throughLink(record.localPath)) return kSyncOk;
    const std::u16string path = fullPath(record.localPath);
    if (context) context->startSync(path);
    if (!exists(path)) {
        SYNC_LOG_INFO("Server deleted a file that does not exist on local disk (may be renamed or parent renamed): %s",
                      record.localPath.c_str());
        // The record is marked, not removed, because the copy may have moved along with a folder.
        // If the user renamed "a" to "b", "a/x.txt" is absent now, but relocateChildren later
        // finds the mark, looks at "b/x.txt" and deletes it there if unchanged.
        return journal(db_.files().updateSyncStatus(record.id, kSyncedDeletePending));
    }
    SYNC_LOG_INFO("Start to delete local %s: %s", record.ftype.c_str(), record.localPath.c_str());
    if (isFolderRecord(record)) {
        // Failures below the folder are reported through undone_ and the sync states, not through
        // a return value.
        handleServerDeleteFolder(record);
        return kSyncOk;
    }
    // The recorded date goes along to the deletion, which can still answer Kept when the file was
    // edited after the first check.
    const SetAsideEnd removed =
        unchangedCopy(record, path) ? deleteUnchangedCopy(path, record.localSyncedDate) : SetAsideEnd::Kept;
    if (removed == SetAsideEnd::Deleted) {
        SYNC_LOG_INFO("Remove local file %s", qor::u8(path).c_str());
    } else if (removed == SetAsideEnd::Undeletable) {
        // The record stays, so the next full sync removes the copy.
        return kSyncLocalFsError;
    } else {
        SYNC_LOG_INFO("Local file modified but deleted on server %s (may be same name but diff id)",
                      record.localPath.c_str());
    }
    // Reached for a deleted and for a kept file alike. A kept one loses its record so that it
    // counts as a new file of the user's and no longer as the item that was deleted.
    return journal(db_.files().remove_synced_file(record.id));
}

void SyncController::handleServerDeleteFolder(const SyncedFile& folder) {
    if (folder.id == kMissingId) return;
    // The folder goes in first and the list is walked from its end: for "f", "f/a", "f/a/x" the
    // order is x, a, f. Each folder has to be emptied before removeDirectory can take it.
    std::vector<SyncedFile> list{folder};
    if (journal(db_.files().getChildren(folder.id, list)) != kSyncOk) return;
    // Children before their folders, the folder itself last.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const SyncedFile& record = *it;
        if (record.localPath.empty()) continue;  // never the group folder itself
        if (throughLink(record.localPath)) continue;
        const std::u16string path = fullPath(record.localPath);
        const std::string path8 = qor::u8(path);
        if (!exists(path)) {
            SYNC_LOG_INFO("File %s deleted/renamed/moved locally", path8.c_str());
            // Marked for the same reason as a single deleted file: relocateChildren can finish the
            // deletion once it finds the item at its new place.
            if (journal(db_.files().updateSyncStatus(record.id, kSyncedDeletePending)) != kSyncOk) {
                host_.setSyncState(path, State_Error);
            }
            continue;
        }
        if (!unchangedCopy(record, path)) {
            SYNC_LOG_INFO("File %s modified by user, will not be deleted", path8.c_str());
            // The record is left as it is. The file also keeps the folders above it from being
            // removed, and that failure sets undone_.
            continue;
        }
        SYNC_LOG_INFO("Deleting %s", path8.c_str());
        bool removed = false;
        if (isFolderRecord(record)) {
            host_.addWatchIgnoredFile(path);
            // Files without a record are not in the list, so a folder that holds one stays, and
            // the user's file with it.
            removed = qor::fileSystem().removeDirectory(path) == qor::winerr::Success;
        } else {
            const SetAsideEnd end = deleteUnchangedCopy(path, record.localSyncedDate);
            if (end == SetAsideEnd::Kept) {
                SYNC_LOG_INFO("File %s modified by user, will not be deleted", path8.c_str());
                continue;
            }
            removed = end == SetAsideEnd::Deleted;
        }
        if (!removed) {
            // Its record stays, and the next full sync deletes it or (a folder still holding
            // a file of the user's) brings it back to the server.
            SYNC_LOG_ERROR("Failed to delete %s", path8.c_str());
            undone_ = true;
            continue;
        }
        // The record goes after the item, not before: a copy that could not be deleted but had
        // lost its record would look like a new file of the user's.
        if (journal(db_.files().remove_synced_file(record.id)) != kSyncOk) host_.setSyncState(path, State_Error);
    }
}

// Ends in one of three ways: the target is taken and the local copy gives way, the source is
// absent and the move is left pending, or the item is moved on disk and its record follows.
int SyncController::handleServerMove(const CloudFile& item) {
    if (!acceptName(item)) return kSyncInvalidArguments;
    SyncedFile record;
    if (journal(db_.files().findById(item.id, &record)) != kSyncOk) return kSyncSqliteError;
    if (record.id == kMissingId || record.localPath.empty()) {
        SYNC_LOG_ERROR("Moved a file that does not exist local %lld", static_cast<Id>(item.id));
        return kSyncLocalFileNotFound;
    }
    std::string newRelative;
    if (const int rc = serverPlaceOf(item, &newRelative)) return rc;
    const std::string oldRelative = record.localPath;
    if (oldRelative == newRelative) return kSyncOk;  // taken already (the same change again)
    if (throughLink(oldRelative) || throughLink(newRelative)) return kSyncOk;
    const std::u16string oldPath = fullPath(oldRelative);
    const std::u16string newPath = fullPath(newRelative);
    const bool folder = isFolderRecord(record);

    // When makeWayLocally returns true, the occupant has been set aside and the name is free, so
    // the move goes on normally.
    if (exists(newPath) && !makeWayLocally(item.id, newRelative)) {
        SYNC_LOG_INFO("There exists a file %s, server moved file will be discarded", qor::u8(newPath).c_str());
        // Saved before the old copy is touched, so a failed write leaves that copy in place. Date
        // 0 and kSyncedPartial say that no complete copy stands at the new path; holdsInStep and
        // retryDownload do not count such a record as done.
        if (const int saved = saveMovedRecord(&record, item, newRelative, 0, kSyncedPartial)) return saved;
        if (!folder && exists(oldPath)) {
            const SetAsideEnd removed = unchangedCopy(record, oldPath)
                                            ? deleteUnchangedCopy(oldPath, record.localSyncedDate)
                                            : SetAsideEnd::Kept;
            if (removed == SetAsideEnd::Undeletable) {
                SYNC_LOG_ERROR("Failed to delete old file %s", qor::u8(oldPath).c_str());
            } else if (removed == SetAsideEnd::Kept) {
                // The user saved a file of their own there: it stays and becomes a new item.
                SYNC_LOG_INFO("Server moved a file that was modified locally: %s", qor::u8(oldPath).c_str());
                const int rc = doUploadFile(oldPath);
                if (rc != kSyncOk && rc != kSyncEmptyFileUpload) undone_ = true;
            }
        }
        return kSyncOk;
    }
    if (!exists(oldPath)) {
        SYNC_LOG_INFO("Cannot find original file %s, may be deleted or renamed or moved", qor::u8(oldPath).c_str());
        // The place is not stored with the mark. When relocateChildren comes across the record it
        // asks the server again and moves the item to wherever it is by then.
        return journal(db_.files().updateSyncStatus(record.id, kSyncedMovePending));
    }
    const std::u16string newParent(parentOf(std::u16string_view(newPath)));
    if (!exists(newParent)) {
        SYNC_LOG_INFO("Create parent dir %s", qor::u8(newParent).c_str());
        // The result is not looked at, because a parent that is still missing makes the move below
        // fail.
        lpCreateFolder(newParent);
    }
    // Has to be read before the move, while the file is still at the old path; the answer chooses
    // between the two ways of saving the record below.
    const bool changed = !unchangedCopy(record, oldPath);
    // Both paths and the pair are registered before the move, so its watcher events are not taken
    // for a move by the user.
    noteOwnMove(host_, oldPath, newPath);
    const uint32_t moved = qor::fileSystem().moveFile(oldPath, newPath);
    if (moved != qor::winerr::Success) {
        SYNC_LOG_ERROR("Failed to move %s to %s: %s", qor::u8(oldPath).c_str(), qor::u8(newPath).c_str(),
                       lastError(moved).c_str());
        // The record still names the old path, where the item still is, so a full sync can start
        // again from a matching state.
        undone_ = true;
        return kSyncOk;
    }
    QOR_CRASH_POINT("rename.afterMove");
    SYNC_LOG_INFO("Moved %s to %s", qor::u8(oldPath).c_str(), qor::u8(newPath).c_str());
    if (!changed) {
        if (const int saved = saveMovedRecord(&record, item, newRelative, lastWriteTimeOf(newPath), kSyncedComplete)) {
            host_.setSyncState(newPath, State_Error);
            return saved;
        }
        // Comes after the move on disk, because relocateChildren looks for each child at its new
        // path: "a/x" is expected at "b/x". Run earlier, it would find the children at the old
        // place and leave their records there.
        if (folder) relocateChildren(record.id, oldRelative, newRelative);
        return kSyncOk;
    }
    // The edited copy keeps its record (still showing the edit) and becomes the item's
    // next version at its new place.
    SYNC_LOG_INFO("Server moved a file that was modified locally: %s", qor::u8(oldPath).c_str());
    // The old synced date is kept on purpose. With 500 recorded and a file time of 800 the two
    // still differ, so the edit is recognised again if the upload below fails.
    if (const int saved = saveMovedRecord(&record, item, newRelative, static_cast<uint64_t>(record.localSyncedDate),
                                          record.localSyncedStatus)) {
        host_.setSyncState(newPath, State_Error);
        return saved;
    }
    // Read back after the save, because the upload takes its parent id from the record and has to
    // go to the item's new folder.
    SyncedFile moveRecord;
    if (journal(db_.files().findById(item.id, &moveRecord)) != kSyncOk) return kSyncSqliteError;
    uploadChangedCopy(moveRecord, newPath);
    return kSyncOk;
}

// Recreates the folder and then what the server lists below it. The folder comes first because
// handleServerCreate refuses a child whose parent has no record yet; the same holds for each level
// of the listing.
int SyncController::recoverFolderTree(const CloudFile& item) {
    std::vector<CloudFile> listed;
    const int rc = listServerTree(host_.cloud(), sid(), groupId_, listed, nullptr, nullptr, item.id);
    // What the listing did not reach comes with a full sync.
    if (rc != kSyncOk) undone_ = true;
    // A listing that broke off is still used as far as it got; with nothing listed, the error is
    // returned and not even the folder is created.
    if (rc != kSyncOk && listed.empty()) return rc;
    int last = handleServerCreate(item, nullptr);
    for (const CloudFile& child : listed) last = handleServerCreate(child, nullptr);
    return last;
}

int SyncController::handleServerRecover(const CloudFile& item) {
    SYNC_LOG_INFO("Server recovered %s %s(%lld)", item.ftype.c_str(), item.fname.c_str(), static_cast<Id>(item.id));
    if (item.parentid != 0) {
        SyncedFile parent;
        if (journal(db_.files().findById(item.parentid, &parent)) != kSyncOk) return kSyncSqliteError;
        // Checked before the tree is listed, since nothing below an unrecorded parent could be
        // placed.
        if (parent.id == kMissingId) return kSyncParentFolderMissing;
    }
    if (isFolderItem(item)) return recoverFolderTree(item);
    // As a creation: a file of the user's at that name is never overwritten.
    return handleServerCreate(item, nullptr);
}

int SyncController::handleServerRename(const CloudFile& item) {
    SyncedFile record;
    const int found = journal(db_.files().findById(item.id, &record));
    // An item never recorded here has no copy to rename and ends with kSyncOk; a failed lookup
    // returns its own code.
    if (record.id == kMissingId || record.localPath.empty()) return found;
    if (!acceptName(item)) return kSyncInvalidArguments;
    // Moved as well (the feed hands over an item's last change only): the move takes
    // the new name along.
    if (record.parentId != item.parentid) return handleServerMove(item);
    // The name is compared with the record, not with the disk, so a repeated event ends here.
    if (record.fname == item.fname) return kSyncOk;
    SYNC_LOG_INFO("Rename local file %s to %s", record.localPath.c_str(), item.fname.c_str());
    // A copy of the path from before the rename; relocateChildren needs it to recognise the
    // records that still start with the old folder.
    const std::string oldRelative = record.localPath;
    if (throughLink(oldRelative) || throughLink(joinRelative(parentOf(oldRelative), item.fname))) return kSyncOk;
    const std::u16string oldPath = fullPath(oldRelative);
    if (!exists(oldPath)) {
        SYNC_LOG_INFO("Cannot find the original file %s, it may be deleted/renamed/moved locally, so this "
                      "operation will be ignored temporarily",
                      qor::u8(oldPath).c_str());
        // The mark holds no name. relocateChildren asks the server for the current one when it
        // finds the item below a moved folder.
        return journal(db_.files().updateSyncStatus(record.id, kSyncedRenamePending));
    }
    const std::string newRelative = joinRelative(parentOf(oldRelative), item.fname);
    const std::u16string newPath = fullPath(newRelative);
    const bool folder = isFolderRecord(record);
    if (exists(newPath) && !makeWayLocally(item.id, newRelative)) {
        // A folder gives up the name the server wanted and takes a free one on both sides. A file
        // does the opposite: it gets the name, and the local file holding it moves away.
        if (folder) {
            const std::u16string unique = makeUniqueName(newPath);
            const std::string uniqueName = qor::u8(fileNameOf(std::u16string_view(unique)));
            CloudFile renamed;
            if (const int rc = host_.cloud().renameFile(sid(), groupId_, item.fileid, uniqueName, renamed)) {
                // Both names stay as they are; a full sync settles the folder.
                undone_ = true;
                SYNC_LOG_ERROR("Failed to rename %s to %s: %s", item.fname.c_str(), uniqueName.c_str(),
                               errorMessageUtf8(rc).c_str());
                return rc;
            }
            // Done only after the server accepted the free name, so a refusal there leaves the
            // local folder where it was.
            noteOwnMove(host_, oldPath, unique);
            if (qor::fileSystem().moveFile(oldPath, unique) != qor::winerr::Success) {
                SYNC_LOG_ERROR("Failed to rename %s to %s", qor::u8(oldPath).c_str(), qor::u8(unique).c_str());
                return kSyncOk;
            }
            if (const int renamedRecord = journal(db_.files().rename(record, uniqueName))) {
                host_.setSyncState(unique, State_Error);
                return renamedRecord;
            }
            relocateChildren(record.id, oldRelative, joinRelative(parentOf(oldRelative), uniqueName));
            return kSyncOk;
        }
        // A file of the user's holds the name: it moves to a free name and goes up.
        const std::u16string unique = makeUniqueName(newPath);
        SYNC_LOG_INFO("Move user added file %s to %s", qor::u8(newPath).c_str(), qor::u8(unique).c_str());
        noteOwnMove(host_, newPath, unique);
        if (qor::fileSystem().moveFile(newPath, unique) == qor::winerr::Success) {
            SYNC_LOG_INFO("Uploading renamed file %s", qor::u8(unique).c_str());
            // Uploaded without an existing item, so the user's file becomes one of its own and is
            // not a version of the item being renamed.
            const int rc = doUploadFile(unique);
            if (rc != kSyncOk && rc != kSyncEmptyFileUpload) undone_ = true;
        }
    }
    // Read at the old path before the file leaves it. For a folder this is false, so the upload at
    // the end concerns files alone.
    const bool changed = !unchangedCopy(record, oldPath);
    host_.addWatchIgnoredFile(newPath);
    uint32_t moved = 0;
    // A locked file is tried again up to kLockedMoveAttempts times, with waits of 1 second, 2
    // seconds and so on, unless a stop is requested. On failure the record keeps the old name,
    // which is still the one on disk.
    if (!retryableMoveFile(host_, oldPath, newPath, &moved)) {
        SYNC_LOG_ERROR("Failed to rename %s to %s: %s", qor::u8(oldPath).c_str(), qor::u8(newPath).c_str(),
                       lastError(moved).c_str());
        undone_ = true;
        return kSyncLocalFsError;
    }
    QOR_CRASH_POINT("rename.afterMove");
    if (const int renamedRecord = journal(db_.files().rename(record, item.fname))) {
        host_.setSyncState(newPath, State_Error);
        return renamedRecord;
    }
    if (folder) {
        // The folder has moved and its own record is renamed, but the records below still carry
        // the old path until this call.
        relocateChildren(record.id, oldRelative, newRelative);
    } else if (changed) {
        SYNC_LOG_INFO("Local file modified while renamed on server %s -> %s", qor::u8(oldPath).c_str(),
                      qor::u8(newPath).c_str());
        uploadChangedCopy(record, newPath);
    }
    return kSyncOk;
}

int SyncController::handleServerUpdate(const CloudFile& item) {
    if (isFolderItem(item)) {
        SYNC_LOG_INFO("Update of folder %s ignored", item.fname.c_str());
        return kSyncOk;
    }
    SyncedFile record;
    if (journal(db_.files().findById(item.id, &record)) != kSyncOk) return kSyncSqliteError;
    if (record.id == kMissingId || record.localPath.empty()) {
        SYNC_LOG_ERROR("Server updated a file that was not synced before: %s", item.fname.c_str());
        // Without a record there is no local copy to bring up to date, and this handler does not
        // create one.
        return kSyncOk;
    }
    if (throughLink(record.localPath)) return kSyncOk;
    const std::u16string path = fullPath(record.localPath);
    if (!exists(path)) {
        SYNC_LOG_INFO("Cannot find file %s, mark it update pending", record.localPath.c_str());
        // If the file moved along with a folder, relocateChildren finds the mark and downloads the
        // new version at the new place, provided the copy there is unchanged.
        return journal(db_.files().updateSyncStatus(record.id, kSyncedUpdatePending));
    }
    // The item's place now: a rename or move that came with the new bytes comes with them.
    std::string target = record.localPath;
    // Without a new parent or name the recorded path stays the target. With the record at
    // "a/x.txt" and the item now called "y.txt" under the same parent, the target becomes
    // "a/y.txt".
    if (item.parentid != record.parentId || item.fname != record.fname) {
        if (!acceptName(item)) return kSyncInvalidArguments;
        if (const int rc = serverPlaceOf(item, &target)) return rc;
    }
    // Decided as the full sync decides this one item: an unchanged copy moves to the
    // item's place and takes the new version, an edit goes up over an unchanged server
    // side, and two changed sides keep both.
    return reconcileItem(item, target, &record);
}

// Frees a path held by the copy of another item that has left that name on the server, as when two
// items swap names. True means that the path is free and the holder's record has followed its
// copy; on false the caller must treat the name as taken.
bool SyncController::makeWayLocally(int64_t movingId, const std::string& relativePath) {
    SyncedFile holder;
    // A holder without a record is the user's own file, and one that is the moving item itself is
    // not in its own way; neither is set aside.
    if (journal(db_.files().findByPath(relativePath, &holder)) != kSyncOk || holder.id == kMissingId ||
        holder.id == movingId || throughLink(relativePath)) {
        return false;
    }
    const std::u16string path = fullPath(relativePath);
    if (!unchangedCopy(holder, path)) return false;  // the user's bytes: the caller keeps them
    CloudFile server;
    const int found = fetchItem(holder.id, server);
    // A missing file or a failed request still lets the holder move aside, since its copy is kept
    // under another name; other errors stop here.
    if (found != kSyncOk && found != kSyncFileNotFound && found != kSyncHttpError) return false;
    // If item 8 is recorded as "b.txt" and the server still has it there, the name is rightly
    // taken. If the server now calls it "c.txt", its copy may step aside.
    if (found == kSyncOk && !server.deleted && server.parentid == holder.parentId && server.fname == holder.fname) {
        return false;  // still there on the server: the name is taken
    }
    std::u16string aside = fullPath(joinRelative(parentOf(relativePath), asideNameOf(holder.fname, holder.fileId)));
    // An aside name already in use is replaced by a free one, so setting the copy aside does not
    // touch what stands there.
    if (exists(aside)) aside = makeUniqueName(aside);
    const std::string asideRelative = relativePathUtf8(aside);
    // Goes through moveLocalPath, which announces the move to the watcher first; otherwise the
    // aside name would be seen as a rename by the user.
    if (const uint32_t moved = moveLocalPath(path, aside)) {
        SYNC_LOG_ERROR("Failed to move %s to %s: %s", relativePath.c_str(), asideRelative.c_str(),
                       lastError(moved).c_str());
        return false;
    }
    SYNC_LOG_INFO("%s is the copy of an item that left the name on the server: set aside as %s",
                  relativePath.c_str(), asideRelative.c_str());
    // Its record follows (with the name, so that the item's own change reads as one), and
    // its own event or the next full sync takes it where the server has it.
    if (journal(db_.files().rename(holder, std::string(fileNameOf(asideRelative)))) != kSyncOk) {
        // Without its record the copy would be read as the item taking the name.
        if (moveLocalPath(aside, path) != qor::winerr::Success) host_.setSyncState(aside, State_Error);
        // False even if the copy could not be put back: its record still names the old path, so
        // the caller must not go on as if the way were clear.
        return false;
    }
    if (isFolderRecord(holder)) relocateChildren(holder.id, relativePath, asideRelative);
    // If the server did not confirm where the holder is, no event of its own may follow, so a full
    // sync is asked for. An earlier true is kept.
    undone_ = undone_ || found != kSyncOk;
    return true;
}

// For an edit the server refuses to take: the user's version moves to a conflict name, and the
// server's version is downloaded to the original path.
void SyncController::handleUploadPermissionDenied(int64_t recordId, const std::u16string& path) {
    if (throughLink(relativePathUtf8(path))) return;
    SyncedFile record;
    if (journal(db_.files().findById(recordId, &record)) != kSyncOk) return;
    // The original is read before the user's file moves aside: without it the copy's
    // absence would read as the user's deletion.
    CloudFile item;
    const int found =
        host_.cloud().getFileInfo(sid(), groupId_, record.id != kMissingId ? record.fileId : recordId, item);
    if (found != kSyncFileNotFound && (found != kSyncOk || item.id == kMissingId)) {
        undone_ = true;  // the next full sync tries again
        return;
    }
    const std::u16string conflict = makeConflictName(path);
    SYNC_LOG_INFO("Rename file %s to %s", qor::u8(path).c_str(), qor::u8(conflict).c_str());
    // Registered before the move, so that the conflict copy appearing is not handled as a change
    // by the user.
    host_.addWatchIgnoredFile(conflict);
    uint32_t moved = 0;
    // If the file stays locked, nothing is downloaded: the path still holds the user's edit, which
    // the download must not replace.
    if (!retryableMoveFile(host_, path, conflict, &moved)) {
        SYNC_LOG_ERROR("Failed to rename file %s to %s: %s", qor::u8(path).c_str(), qor::u8(conflict).c_str(),
                       lastError(moved).c_str());
        return;
    }
    SYNC_LOG_INFO("Download original file %s", qor::u8(path).c_str());
    // With the item gone from the server there is no original to bring down; the user's version
    // remains under the conflict name.
    if (found == kSyncFileNotFound || item.deleted) return;
    // The path is free now. A failure is only logged here, as a failed download waits in the retry
    // list for handleRetryableTasks.
    if (const int rc = doDownloadFile(item, path)) {
        SYNC_LOG_ERROR("Failed to download orignal file %s: %s", qor::u8(path).c_str(), errorMessageUtf8(rc).c_str());
    }
}
