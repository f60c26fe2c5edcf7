// Local change handlers: additions, modifications, removals, renames and moves the user
// made in a group folder, carried to the server.

#include <map>
#include <set>

#include "platform/fs/crash_point.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/sync/sync_controller.h"
#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

namespace {

using Id = long long;

// Carries changes the user made on disk to the server and brings the sync records into line. A
// handler gets a path relative to the group folder, finds its record in the database, checks what
// is on disk now, makes the cloud calls and then saves, moves or drops the record. Additions and
// edits end in uploadLocalEdit or doUploadFile, removals in deleteServerItem, and renames in
// renamedOnServer or moveOnServer. Work that could not be finished is noted in undone_, often in
// place of an error result. For a batch of renames, setBatchRenames has to run before the first
// handleLocalRenamed, as it fills the sets that let items swap names.
bool readInfo(const std::u16string& path, qor::FileInfo* info) {
    return qor::fileSystem().getInfo(path, info) == qor::winerr::Success;
}

bool isFolderRecord(const SyncedFile& record) { return record.ftype == "folder"; }

}  // namespace

// The empty path is the group's root and gives 0, a valid parent id. A database failure, a path
// without a record and a path recorded as a file all give -1, so callers test for -1 and not for
// kMissingId.
int64_t SyncController::recordedFolderId(const std::string& relativeFolder) {
    if (relativeFolder.empty()) return 0;
    SyncedFile record;
    if (journal(db_.files().findByPath(relativeFolder, &record)) != kSyncOk) return -1;
    return record.id != kMissingId && isFolderRecord(record) ? record.id : -1;
}

// A null record means a new file; otherwise the upload goes over the recorded item. Failures set
// undone_ here, so callers may ignore the result.
int SyncController::uploadLocalEdit(int64_t parentId, const std::u16string& path, const SyncedFile* record) {
    CloudFile server;
    // The server item is read before the upload on purpose: afterwards it would carry the uploaded
    // version's hash, and the comparison below could no longer tell that somebody else had changed
    // it.
    const bool found = record && fetchItem(record->id, server) == kSyncOk && !server.deleted;
    CloudFile existing;
    if (record) {
        existing.id = record->id;
        existing.fileid = record->fileId;
    }
    const int rc = doUploadFile(parentId, path, record ? &existing : nullptr, nullptr);
    // With hash A in the record and B on the server before the upload, both sides had changed, so
    // the uploaded item is marked as a conflict. Had the server still held A, this would be a
    // plain edit and nothing is marked.
    if (rc == kSyncOk && found && server.fsha != record->fsha) {
        // The server's version stays in the item's history.
        SYNC_LOG_INFO("File %s modified on server, mark it resolved conflict", qor::u8(path).c_str());
        const int marked = journal(db_.files().updateSyncStatus(server.id, kSyncedConflict));
        host_.setSyncState(path, marked == kSyncOk ? State_Conflict : State_Error);
        return marked;
    } else if (rc == kSyncPermissionDenied && found) {
        // A denial is answered here only when the server item was found. Without it the denial
        // falls to the next branch and sets undone_, as other failures do; an empty file is the
        // exception and leaves the flag alone.
        handleUploadPermissionDenied(server.id, path);
    } else if (rc != kSyncOk && rc != kSyncEmptyFileUpload) {
        undone_ = true;
    }
    return rc;
}

// Handles a new file or a whole new folder tree. Trouble with a single item mostly sets undone_
// and moves on to the next, so kSyncOk does not mean that everything went up; errors are returned
// for a missing parent folder or a requested stop.
int SyncController::handleLocalAdded(const std::string& relativePath) {
    const std::u16string full = fullPath(relativePath);
    if (isUnmodifiedSinceSync(relativePath)) {
        SYNC_LOG_DEBUG("No need to upload %s, file already synced", qor::u8(full).c_str());
        return kSyncOk;
    }
    if (isNeverSyncedName(fileNameOf(relativePath))) return kSyncOk;
    std::vector<std::u16string> work{full};
    qor::FileInfo top;
    // A path that cannot be read stays alone in the work list and is reported as an error in the
    // loop below.
    if (readInfo(full, &top) && top.kind == qor::FileKind::Directory) {
        std::vector<LocalFileEntry> below;
        enumFiles(full, below, true);
        for (const LocalFileEntry& entry : below) {
            if (!isNeverSyncedName(qor::u8(entry.name))) work.push_back(entry.path);
        }
    }
    const std::string parentRelative(parentOf(relativePath));
    CloudFile parent;
    // The folders above the item have to exist on the server first, since their ids become the
    // parent ids of what follows.
    if (const int rc = doCreateFolderPath(parentRelative, &parent)) {
        undone_ = true;
        return rc;
    }
    // Maps the full path of an item handled in this call to its server id, so that entries further
    // down the list find the folder just created for them without asking the database.
    std::map<std::u16string, int64_t> ids;
    // The root is left out because an empty folder path gets parent id 0 in the loop anyway.
    if (parent.id != kMissingId && parent.id != 0) ids[fullPath(parentRelative)] = parent.id;

    for (const std::u16string& path : work) {
        if (host_.stopRequested()) return kSyncGeneralError;
        const std::string relative = relativePathUtf8(path);
        qor::FileInfo info;
        const bool readable = readInfo(path, &info);
        SyncedFile record;
        if (journal(db_.files().findByPath(relative, &record)) != kSyncOk) continue;
        if (readable && record.id != kMissingId && (info.kind == qor::FileKind::Directory) != isFolderRecord(record)) {
            // Replaced by an item of the other kind: the user's new item takes the
            // server's place while that is as recorded; else the full sync keeps both.
            SYNC_LOG_INFO("%s was replaced by a %s", relative.c_str(),
                          info.kind == qor::FileKind::Directory ? "folder" : "file");
            if (const int rc = deleteReplacedItem(record)) {
                undone_ = true;
                SYNC_LOG_ERROR("Failed to replace %s on server: %s", relative.c_str(), errorMessageUtf8(rc).c_str());
                continue;
            }
            // From here on the item counts as unrecorded, so it is created or uploaded as new and
            // not matched against the id just deleted.
            record = SyncedFile();
            record.id = kMissingId;
        }
        const bool recorded = record.id != kMissingId;
        // A recorded folder needs no upload whatever its time says. A recorded file is skipped
        // when its write time equals the synced one: 5000 against 5000 is skipped, 5001 against
        // 5000 goes on to the upload.
        if (readable && recorded &&
            (info.kind == qor::FileKind::Directory ||
             info.lastWriteTime == static_cast<uint64_t>(record.localSyncedDate))) {
            SYNC_LOG_DEBUG("%s does not need sync", qor::u8(path).c_str());
            // Registered although nothing is sent, because new items below this folder look up
            // their parent here.
            ids[path] = record.id;
            // The folder may have come back with less in it than was recorded, so recorded items
            // that are gone from disk are removed on the server too.
            if (isFolderRecord(record)) syncFolderContent(record);
            continue;
        }
        // Checked before the upload so that local bytes do not go over an item whose server
        // version is still to come down; undone_ keeps the work open.
        if (recorded && awaitsDownload(record)) {
            undone_ = true;
            continue;
        }
        const std::string folder(parentOf(relative));
        // For "a/b.txt" the folder is "a", looked up first in ids and then in the records. For
        // "b.txt" the folder is empty and the id stays 0, the root.
        int64_t parentId = 0;
        if (!folder.empty()) {
            const auto known = ids.find(fullPath(folder));
            if (known != ids.end()) {
                parentId = known->second;
            } else if ((parentId = recordedFolderId(folder)) == -1) {
                undone_ = true;
                SYNC_LOG_ERROR("Failed to find id of parent: %s", folder.c_str());
            }
        }
        // Ends the whole call and not just this item: the rest of the list is not tried.
        if (parentId == -1) {
            undone_ = true;
            SYNC_LOG_ERROR("Failed to find id of parent");
            return kSyncParentFolderMissing;
        }
        if (!readable) {
            undone_ = true;
            SYNC_LOG_ERROR("Failed to get attr of %s: %s", qor::u8(path).c_str(), "not readable");
            host_.setSyncState(path, State_Error);
            continue;
        }
        if (info.kind == qor::FileKind::Directory) {
            CloudFile created;
            // When creation fails, the path gets no entry in ids. A child then depends on
            // recordedFolderId, and if that knows no such folder either, the child ends the call
            // with kSyncParentFolderMissing.
            if (doCreateFolder(path, parentId, &created) == kSyncOk) {
                ids[path] = created.id;
            } else {
                undone_ = true;
            }
            continue;
        }
        if (info.kind != qor::FileKind::Regular) continue;
        uploadLocalEdit(parentId, path, recorded ? &record : nullptr);
    }
    return kSyncOk;
}

// Both paths are equal for a plain edit. When they differ, the result is kSyncOk whatever happens,
// because handleLocalRenamed returns nothing and reports through undone_. The context may be null,
// as it is when handleLocalRemovedAndModified calls.
int SyncController::handleLocalModified(const std::string& oldPath, const std::string& newPath,
                                        AppSyncContext* context) {
    if (oldPath != newPath) {
        // A rename or move that also changed the file: the server item follows it
        // (renamed or moved, never deleted and uploaded again), then the bytes.
        if (context) context->startSync(std::u16string());
        SYNC_LOG_INFO("File %s was renamed to %s and modified", oldPath.c_str(), newPath.c_str());
        handleLocalRenamed(oldPath, newPath);
        return kSyncOk;
    }
    CloudFile parent;
    if (const int rc = doCreateFolderPath(std::string(parentOf(newPath)), &parent)) {
        undone_ = true;
        return rc;
    }
    SyncedFile record;
    if (journal(db_.files().findByPath(oldPath, &record)) != kSyncOk) return kSyncSqliteError;
    const std::u16string path = fullPath(newPath);
    // No record means the server item is unknown here, so the file goes up as a new one.
    if (record.id == kMissingId) {
        if (context) context->startSync(std::u16string());
        SYNC_LOG_INFO("Upload file %s", newPath.c_str());
        const int rc = doUploadFile(path);
        if (rc != kSyncOk && rc != kSyncEmptyFileUpload) undone_ = true;
        return rc;
    }
    qor::FileInfo info;
    if (!readInfo(path, &info)) {
        undone_ = true;
        SYNC_LOG_ERROR("Error access file %s", qor::u8(path).c_str());
        return kSyncLocalFsError;
    }
    // A file now stands where a folder was recorded, or the reverse. handleLocalAdded deals with
    // that by replacing the server item.
    if ((info.kind == qor::FileKind::Directory) != isFolderRecord(record)) return handleLocalAdded(newPath);
    if (info.kind == qor::FileKind::Directory) {
        SYNC_LOG_DEBUG("Modification of directory %s ignored", qor::u8(path).c_str());
        return kSyncOk;
    }
    // An equal write time means the bytes are those last synced, so a notification without a real
    // change costs no upload.
    if (info.lastWriteTime == static_cast<uint64_t>(record.localSyncedDate)) return kSyncOk;
    if (awaitsDownload(record)) {
        undone_ = true;
        return kSyncOk;
    }
    // Announced only after the early returns above, so a file that needs no transfer is not shown
    // as syncing.
    if (context) context->startSync(path);
    const int rc = uploadLocalEdit(record.parentId, path, &record);
    // uploadLocalEdit has already answered the denial, or set undone_ when it could not, so the
    // caller is not given it as a failure.
    return rc == kSyncPermissionDenied ? kSyncOk : rc;
}

// Deletes on the server what is gone from disk. The disk is looked at again for each item, so a
// path that has reappeared since the change was noticed keeps its server item.
void SyncController::handleLocalRemove(const std::string& relativePath) {
    SyncedFile record;
    if (journal(db_.files().findByPath(relativePath, &record)) != kSyncOk) return;
    if (record.id == kMissingId) {
        SYNC_LOG_ERROR("Cannot find %s in local db", relativePath.c_str());
        return;
    }
    std::vector<SyncedFile> list{record};
    if (isFolderRecord(record) && journal(db_.files().getChildren(record.id, list)) != kSyncOk) return;
    // The folder's own record went into the list first and the walk runs backwards, so the folder
    // comes up after the items below it and can be found empty by then.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (host_.stopRequested()) return;
        const SyncedFile& entry = *it;
        const std::u16string path = fullPath(entry.localPath);
        const qor::Presence presence = lookUp(path);
        if (presence == qor::Presence::Unknown) continue;  // not seen, so not gone
        if (presence == qor::Presence::Found) {
            SYNC_LOG_INFO("File %s will not be removed on server", qor::u8(path).c_str());
            continue;
        }
        if (isFolderRecord(entry)) {
            // A server folder that still holds something (a refused or failed deletion,
            // an item nobody synced here) is kept; the next sync brings it back.
            std::vector<CloudFile> children;
            const int listed = listAllChildren(host_.cloud(), sid(), groupId_, entry.id, children);
            // A folder the server no longer knows counts as empty and goes on to deleteServerItem.
            // Any other listing failure counts as holding something, because deleting on an
            // unknown state could take items with it.
            bool holds = listed != kSyncOk && listed != kSyncFileNotFound;
            for (const CloudFile& child : children) holds = holds || !child.deleted;
            if (holds) {
                SYNC_LOG_INFO("Folder %s still holds items on the server, kept", entry.localPath.c_str());
                undone_ = true;
                continue;
            }
        }
        const int rc = deleteServerItem(entry);
        if (rc == kSyncPermissionDenied) handleLocalRemove_ServerPermissionDenied(entry, path);
    }
}

// Serves a folder that exists on disk while some of its recorded contents may not. It compares the
// records below the folder with the disk and hands the missing ones to handleLocalRemove.
void SyncController::syncFolderContent(const SyncedFile& folder) {
    std::vector<SyncedFile> rows;
    if (journal(db_.files().getChildren(folder.id, rows)) != kSyncOk) return;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (host_.stopRequested()) return;
        const std::u16string path = fullPath(it->localPath);
        // Both a present item and one that could not be looked up are left alone; only certain
        // absence leads to a deletion.
        if (lookUp(path) != qor::Presence::Absent) continue;
        SYNC_LOG_INFO("Remove %s on server", qor::u8(path).c_str());
        handleLocalRemove(it->localPath);
    }
}

// The server refused the deletion, so the item is brought back to disk. The server is asked for
// its current state first, because the record may be older than what has to be restored.
void SyncController::handleLocalRemove_ServerPermissionDenied(const SyncedFile& record, const std::u16string& path) {
    SYNC_LOG_INFO("Recover file %s", qor::u8(path).c_str());
    CloudFile item;
    if (fetchItem(record.id, item) != kSyncOk || item.deleted) {
        undone_ = true;
        SYNC_LOG_ERROR("Failed to get file info %s", qor::u8(path).c_str());
        return;
    }
    const std::string relative = relativePathUtf8(path);
    if (item.ftype == "folder") {
        // The path goes on the ignore list before the folder is made, so that this creation is not
        // taken for a change by the user.
        host_.addWatchIgnoredFile(path);
        lpCreateFolder(path);
        // Unrecorded, the next full sync finds it on both sides and records it (journal).
        if (saveRecord(item, relative, lastWriteTimeOf(path), kSyncedComplete) != kSyncOk) {
            host_.setSyncState(path, State_Error);
        }
        return;
    }
    const std::u16string folder(parentOf(std::u16string_view(path)));
    // The parent may have been deleted together with the file. Once it is recreated here, the
    // backwards walk in handleLocalRemove finds the folder present and does not delete it on the
    // server.
    host_.addWatchIgnoredFile(folder);
    lpCreateFolder(folder);
    if (lpPathFileExists(path)) return;  // a new file of the user's: the next sync keeps both
    (void)doDownloadFile(item, path);  // a failed download waits in the retry list
}

// For a path that was removed and then appeared again. A file is treated as an edit; a recorded
// folder keeps its server item while its old contents are checked one by one.
void SyncController::handleLocalRemovedAndModified(const std::string& oldPath, const std::string& newPath) {
    const std::u16string path = fullPath(newPath);
    qor::FileInfo info;
    if (!readInfo(path, &info)) {
        SYNC_LOG_ERROR("Failed to get file attributes of %s", qor::u8(path).c_str());
        return;
    }
    if (info.kind != qor::FileKind::Directory) {
        handleLocalModified(oldPath, newPath, nullptr);
        return;
    }
    SyncedFile record;
    if (journal(db_.files().findByPath(newPath, &record)) != kSyncOk) return;
    if (record.id == kMissingId) {
        SYNC_LOG_INFO("Failed to find %s in local db", newPath.c_str());
        return;
    }
    if (!isFolderRecord(record)) {
        handleLocalAdded(newPath);  // a file replaced by a folder
        return;
    }
    std::vector<SyncedFile> list{record};
    if (journal(db_.files().getChildren(record.id, list)) != kSyncOk) return;
    // Every row can be passed on, the folder's own included, because handleLocalRemove skips what
    // is present on disk. Only recorded items missing from the new folder are deleted.
    for (auto it = list.rbegin(); it != list.rend(); ++it) handleLocalRemove(it->localPath);
}

// The match is on the exact name and takes the first live file in the folder. A folder of that
// name, or a deleted file, does not count and ends in kSyncFileNotFound.
int SyncController::doDownloadFileByName(int64_t parentId, const std::string& name, const std::u16string& localPath) {
    std::vector<CloudFile> children;
    if (const int rc = listAllChildren(host_.cloud(), sid(), groupId_, parentId, children)) return rc;
    for (const CloudFile& child : children) {
        if (child.fname == name && child.ftype != "folder" && !child.deleted) return doDownloadFile(child, localPath);
    }
    return kSyncFileNotFound;
}

// Runs in stages: create the target's parent, merge a leftover old folder, find the record, then
// choose between a move to another folder, a plain upload and a rename in place. The parent comes
// first because moveOnServer expects to find its record.
void SyncController::handleLocalRenamed(const std::string& oldPath, const std::string& newPath) {
    CloudFile parent;
    if (doCreateFolderPath(std::string(parentOf(newPath)), &parent) != kSyncOk) {
        undone_ = true;
        return;
    }
    const std::u16string from = fullPath(oldPath);
    const std::u16string to = fullPath(newPath);

    qor::FileInfo leftover;
    if (!arriving_.count(oldPath) && readInfo(from, &leftover) && leftover.kind == qor::FileKind::Directory) {
        // The old folder is there again: its contents join the renamed one (never over
        // an existing name), and it goes when that leaves it empty. (A folder that a
        // rename of the batch brought there is that other item.)
        std::vector<LocalFileEntry> entries;
        // Only direct entries are listed; a subfolder is moved as a whole with what it holds.
        enumFiles(from, entries, false);
        for (const LocalFileEntry& entry : entries) {
            const std::u16string target = joinPath(to, entry.name);
            SYNC_LOG_INFO("Moving %s to %s", qor::u8(entry.path).c_str(), qor::u8(target).c_str());
            if (const uint32_t moved = moveLocalPath(entry.path, target)) {
                undone_ = true;
                SYNC_LOG_ERROR("Failed to move %s to %s: %s", qor::u8(entry.path).c_str(), qor::u8(target).c_str(),
                               qor::win32ErrorText(moved).c_str());
            }
        }
        host_.addWatchIgnoredFile(from);
        if (const uint32_t removed = qor::fileSystem().removeDirectory(from)) {
            undone_ = true;
            SYNC_LOG_ERROR("Failed to remove directory %s: %s", qor::u8(from).c_str(),
                           qor::win32ErrorText(removed).c_str());
        }
    }

    SyncedFile record;
    const auto aside = outOfTheWay_.find(oldPath);
    // The lookup by old path would be wrong for such an item, so its record is fetched by the id
    // kept when it was set aside. The id is copied out before the erase, which invalidates the
    // iterator.
    if (aside != outOfTheWay_.end()) {
        // Set aside on the server for another rename of the batch; its record still has
        // the path it left (another item's record may have it by now) and its old name.
        const int64_t id = aside->second;
        outOfTheWay_.erase(aside);
        if (journal(db_.files().findById(id, &record)) != kSyncOk) return;
        // Changed in memory only: the server item now carries the aside name, and the calls below
        // have to start from that.
        if (record.id != kMissingId) record.fname = asideNameOf(record.fname, record.fileId);
    } else if (journal(db_.files().findByPath(oldPath, &record)) != kSyncOk) {
        return;
    }
    // The server item is already gone, so there is nothing to rename. Once the record is dropped,
    // the file continues below as a new item under its new name.
    if (record.id != kMissingId && record.localSyncedStatus == kSyncedDeletePending) {
        SYNC_LOG_INFO("Local file %s renamed to %s, but delete on server", qor::u8(from).c_str(), qor::u8(to).c_str());
        // A record that stays would take the path for its server item, deleted already.
        if (journal(db_.files().remove_synced_file(record.id)) != kSyncOk) return;
        record.id = kMissingId;
    }
    if (record.id == kMissingId) {
        if (isUnmodifiedSinceSync(newPath)) {
            SYNC_LOG_INFO("File %s is already synced", newPath.c_str());
            return;
        }
        handleLocalAdded(newPath);
        return;
    }
    qor::FileInfo info;
    const bool readable = readInfo(to, &info);
    const bool folder = isFolderRecord(record);
    // A file that cannot be read counts as modified, since nothing shows that it still matches the
    // record. Folders never do; their contents have records of their own.
    const bool modified = !folder && (!readable || info.lastWriteTime != static_cast<uint64_t>(record.localSyncedDate));
    const std::string oldFolder(parentOf(oldPath));
    const std::string newFolder(parentOf(newPath));
    const std::string newName(fileNameOf(newPath));

    // From "a/x.txt" to "b/y.txt" the parent changes, and moveOnServer carries both the new folder
    // and the new name. From "a/x.txt" to "a/y.txt" only the name changes and the code below
    // handles it.
    if (oldFolder != newFolder) {
        moveOnServer(record, oldPath, newPath, modified);
        return;
    }
    if (fileNameOf(oldPath) == fileNameOf(newPath)) {
        SYNC_LOG_DEBUG("File %s does not need to rename", newPath.c_str());
        if (modified && readable) {
            SYNC_LOG_INFO("File %s modified and renamed", qor::u8(to).c_str());
            uploadLocalEdit(record.parentId, to, &record);
        }
        return;
    }
    CloudFile renamed;
    int rc = host_.cloud().renameFile(sid(), groupId_, record.fileId, newName, renamed);
    // The name may be held by an item that is itself about to leave it in this batch. If that one
    // can be set aside, the rename is tried once more; otherwise the conflict stands.
    if (rc == kSyncFilenameConflict && makeWayOnServer(record.id, newPath)) {
        // Cleared so that nothing from the failed first reply is taken for the result of the
        // second.
        renamed = CloudFile();
        rc = host_.cloud().renameFile(sid(), groupId_, record.fileId, newName, renamed);
    }
    QOR_CRASH_POINT("rename.afterServerRename");
    if (rc == kSyncOk && renamed.id != kMissingId) {
        renamedOnServer(record, renamed, oldPath, newPath, modified);
        return;
    }
    // Three ways out from here: a denial undoes the local rename, a name conflict that could not
    // be cleared gives the item another name, and any other error leaves the disk as it is with
    // undone_ set.
    undone_ = true;
    SYNC_LOG_ERROR("Failed to rename %s to %s: %s", oldPath.c_str(), newPath.c_str(), errorMessageUtf8(rc).c_str());
    if (rc == kSyncPermissionDenied) {
        SYNC_LOG_INFO("Rename %s back to %s", newPath.c_str(), oldPath.c_str());
        if (const uint32_t moved = moveLocalPath(to, from)) {
            undone_ = true;
            SYNC_LOG_ERROR("Failed to rename %s to %s: %s", qor::u8(to).c_str(), qor::u8(from).c_str(),
                           qor::win32ErrorText(moved).c_str());
            host_.setSyncState(to, State_Error);
        }
        return;
    }
    if (rc != kSyncFilenameConflict) return;
    // Another server item holds the name: the user's item takes a free "(n)" name on
    // both sides, and that server item comes down under the wanted name. The server
    // item is never deleted, whatever the name already holds.
    const std::u16string unique = makeUniqueName(to);
    SYNC_LOG_INFO("File name conflict, local file will be renamed to %s", qor::u8(unique).c_str());
    // The local move goes first: if it fails, the server has not been touched and both sides keep
    // their state. It also frees the wanted name for the download further down.
    if (const uint32_t moved = moveLocalPath(to, unique)) {
        undone_ = true;
        SYNC_LOG_ERROR("Failed to rename %s to %s: %s", qor::u8(to).c_str(), qor::u8(unique).c_str(),
                       qor::win32ErrorText(moved).c_str());
        host_.setSyncState(to, State_Error);
        return;
    }
    const std::string uniqueRelative = relativePathUtf8(unique);
    CloudFile second;
    const int again = host_.cloud().renameFile(sid(), groupId_, record.fileId,
                                               std::string(fileNameOf(uniqueRelative)), second);
    if (again != kSyncOk || second.id == kMissingId) {
        undone_ = true;
        SYNC_LOG_ERROR("Failed to rename file %s to %s: %s", std::string(fileNameOf(oldPath)).c_str(),
                       std::string(fileNameOf(uniqueRelative)).c_str(), errorMessageUtf8(again).c_str());
        // The copy goes back to the name its record and server item still have, so no
        // later comparison reads the item as deleted here.
        if (const uint32_t back = moveLocalPath(unique, from)) {
            SYNC_LOG_ERROR("Failed to rename %s to %s: %s", qor::u8(unique).c_str(), qor::u8(from).c_str(),
                           qor::win32ErrorText(back).c_str());
            host_.setSyncState(unique, State_Error);
        }
        return;
    }
    // The record is written under the unique name before the other server item comes down, so the
    // wanted path no longer belongs to this item when the download takes it.
    renamedOnServer(record, second, oldPath, uniqueRelative, modified);
    SYNC_LOG_INFO("Downloading conflict file %s", qor::u8(to).c_str());
    // What did not come down (the listing failed too) the next full sync brings.
    if (doDownloadFileByName(record.parentId, newName, to) != kSyncOk) undone_ = true;
}

// Follows a rename the server accepted. Here record is the state before it and renamed is the
// server's answer, which may also show a new parent. The copy is placed first, then the record
// saved, and only then are children relocated or bytes transferred.
void SyncController::renamedOnServer(const SyncedFile& record, const CloudFile& renamed, const std::string& oldPath,
                                     const std::string& newPath, bool modified) {
    std::string finalPath = newPath;
    // Somebody moved the item on the server meanwhile, and the local copy follows. If the answer
    // names a parent recorded as "archive", "docs/new.txt" goes to "archive/new.txt".
    if (renamed.parentid != record.parentId) {
        SYNC_LOG_INFO("File has been moved on server %s", qor::u8(fullPath(newPath)).c_str());
        std::string folder;
        bool known = true;
        // Parent 0 is the root: it has no record, and the empty folder path is already right for
        // it.
        if (renamed.parentid != 0) {
            SyncedFile parentRecord;
            known = journal(db_.files().findById(renamed.parentid, &parentRecord)) == kSyncOk &&
                    parentRecord.id != kMissingId;
            folder = parentRecord.localPath;
            if (!known) {
                SYNC_LOG_ERROR("Cannot find %lld", static_cast<Id>(renamed.parentid));
                undone_ = true;
            }
        }
        if (known) {
            const std::string target = joinRelative(folder, fileNameOf(newPath));
            SYNC_LOG_INFO("Move file %s to %s", std::string(fileNameOf(newPath)).c_str(), folder.c_str());
            if (const uint32_t moved = moveLocalPath(fullPath(newPath), fullPath(target))) {
                undone_ = true;
                SYNC_LOG_ERROR("Failed to move %s to %s: %s", newPath.c_str(), target.c_str(),
                               qor::win32ErrorText(moved).c_str());
            } else {
                // Set only after the move succeeded. Otherwise finalPath stays the user's path, so
                // the record names the place where the copy really is.
                finalPath = target;
                host_.setSyncState(fullPath(target), State_OK);
            }
        }
    }
    // The record follows at once and keeps the copy's synced time and status, so an
    // edit not uploaded yet still reads as an edit (never as a copy to replace). A server
    // rename or move still pending is settled: the item now has the user's name and the
    // copy sits in the server's folder.
    const bool settled = record.localSyncedStatus == kSyncedRenamePending || record.localSyncedStatus == kSyncedMovePending;
    SyncedFile moved = syncedFileOf(renamed, finalPath, record.localSyncedDate,
                                    settled ? kSyncedComplete : record.localSyncedStatus);
    // The copy holds the recorded version, not one the server may have taken meanwhile.
    moved.fsha = record.fsha;
    moved.fsize = record.fsize;
    moved.fver = record.fver;
    moved.mtime = record.mtime;
    moved.modifier = record.modifier;
    if (db_.files().save_synced_file(moved) != kSyncOk) {
        undone_ = true;
        SYNC_LOG_ERROR("Failed to record %s", finalPath.c_str());
        return;
    }
    SYNC_LOG_INFO("Renamed %s to %s", oldPath.c_str(), finalPath.c_str());
    if (isFolderRecord(record)) {
        // Records below the folder hold paths that begin with its old one, so they have to follow
        // it or their items would look missing on disk.
        relocateChildren(renamed.id, oldPath, finalPath);
        return;
    }
    const std::u16string path = fullPath(finalPath);
    if (modified) {
        SYNC_LOG_INFO("Uploading local modified file %s", qor::u8(path).c_str());
        // The saved record, with the old hash put back, is passed on. uploadLocalEdit can
        // therefore still notice that the server took another version meanwhile; with the hash
        // from the answer the two would look equal and the conflict would go unmarked.
        uploadLocalEdit(renamed.parentid, path, &moved);
    } else if (record.localSyncedStatus == kSyncedUpdatePending) {
        // Reached only without a local edit, so the pending server version can replace the copy
        // without losing anything of the user's.
        SYNC_LOG_INFO("Downloading server modified file %s", qor::u8(path).c_str());
        (void)doDownloadFile(renamed, path);  // a failed download waits in the retry list
    }
}

// Carries out a change of folder, with a new name if there is one. The local item is already at
// newPath, so the server and the records have to catch up, or the item goes back.
void SyncController::moveOnServer(const SyncedFile& record, const std::string& oldPath, const std::string& newPath,
                                  bool modified) {
    const std::string folder(parentOf(newPath));
    // handleLocalRenamed has created the folder chain by now, so -1 means that its record is
    // missing or could not be read. The root gives 0 and passes.
    const int64_t target = recordedFolderId(folder);
    if (target == -1) {
        undone_ = true;
        SYNC_LOG_ERROR("%s is invalid", folder.c_str());
        return;
    }
    SYNC_LOG_INFO("Move %s to %s", oldPath.c_str(), newPath.c_str());
    // A new name goes with the move: the server's move event would otherwise bring the
    // old one back.
    SyncedFile moved;
    int rc = moveItemOnServer(record, target, newPath, &moved);
    // An unchanged moved.localPath shows that the server item is still where it was, so the same
    // request can be repeated. After a half-done move it would start from a place the item has
    // left.
    if (rc == kSyncFilenameConflict && moved.localPath == oldPath && makeWayOnServer(record.id, newPath)) {
        rc = moveItemOnServer(record, target, newPath, &moved);
    }
    if (rc != kSyncOk) {
        undone_ = true;
        SYNC_LOG_ERROR("Failed to move %s to %s: %s", oldPath.c_str(), newPath.c_str(), errorMessageUtf8(rc).c_str());
        // A move from "a/x.txt" to "b/y.txt" can, for instance, stop at "b/x.txt", with the folder
        // changed but not the name. The local item then stays at its new path and is not moved
        // back.
        if (moved.localPath != oldPath) {
            // Half done: the records say where the server holds the item now, and the
            // next full sync finds the local item moved from there and finishes.
            (void)moveRecordPaths(record.id, oldPath, moved.localPath, isFolderRecord(record), &moved);
            return;
        }
        if (rc == kSyncPermissionDenied || rc == kSyncFilenameConflict) {
            // Refused, or the name is taken there: the local move is undone, so that
            // neither server item is lost to a later comparison.
            const std::u16string to = fullPath(newPath);
            SYNC_LOG_INFO("Move %s back to %s", newPath.c_str(), oldPath.c_str());
            if (const uint32_t back = moveLocalPath(to, fullPath(oldPath))) {
                undone_ = true;
                SYNC_LOG_ERROR("Failed to rename %s to %s: %s", newPath.c_str(), oldPath.c_str(),
                               qor::win32ErrorText(back).c_str());
                host_.setSyncState(to, State_Error);
            }
        }
        return;
    }
    QOR_CRASH_POINT("move.afterServerMove");
    // A server move still pending is settled by the user's own.
    if (moved.localSyncedStatus == kSyncedMovePending) moved.localSyncedStatus = kSyncedComplete;
    // Saved before anything else happens, since the server has already moved the item; an upload
    // that fails later must not leave a record with the old place.
    if (journal(db_.files().save_synced_file(moved)) != kSyncOk) return;
    if (isFolderRecord(record)) {
        relocateChildren(record.id, oldPath, newPath);
    } else if (modified) {
        uploadLocalEdit(target, fullPath(newPath), &moved);
    }
}

// Takes the old paths and the new paths of the coming batch of renames. Items set aside earlier
// are forgotten, as their entries had meaning only among the renames of their own batch.
void SyncController::setBatchRenames(std::set<std::string> leaving, std::set<std::string> arriving) {
    leaving_ = std::move(leaving);
    arriving_ = std::move(arriving);
    outOfTheWay_.clear();
}

// Makes a swap possible. When "a.txt" and "b.txt" trade names, the first rename to "b.txt" meets
// the item holding it; that one gets a temporary name on the server, and its own rename to "a.txt"
// later starts from there.
bool SyncController::makeWayOnServer(int64_t movingId, const std::string& relativePath) {
    // An item that is not leaving its name in this batch must keep it, so the caller's conflict is
    // real. A path already in outOfTheWay_ has had its holder moved once, and a second conflict
    // there comes from something else.
    if (!leaving_.count(relativePath) || outOfTheWay_.count(relativePath)) return false;
    SyncedFile holder;
    if (journal(db_.files().findByPath(relativePath, &holder)) != kSyncOk || holder.id == kMissingId ||
        holder.id == movingId) {
        return false;
    }
    // handleLocalRenamed rebuilds this name from the same two fields, so the record is not
    // rewritten here and the temporary name needs no storing.
    const std::string aside = asideNameOf(holder.fname, holder.fileId);
    CloudFile renamed;
    const int rc = host_.cloud().renameFile(sid(), groupId_, holder.fileId, aside, renamed);
    if (rc != kSyncOk || renamed.id == kMissingId) {
        SYNC_LOG_ERROR("Failed to rename %s to %s: %s", relativePath.c_str(), aside.c_str(),
                       errorMessageUtf8(rc).c_str());
        return false;
    }
    SYNC_LOG_INFO("%s leaves its name too, renamed to %s on the server meanwhile", relativePath.c_str(),
                  aside.c_str());
    // Keyed by the path the holder is leaving, which is the oldPath of its own rename. By then the
    // record found under that path may belong to the item that took the name, so the id has to be
    // kept here.
    outOfTheWay_[relativePath] = holder.id;
    return true;
}
