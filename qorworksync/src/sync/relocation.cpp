// Moves and relocation: moving a locked file, rewriting the records below a moved
// folder, finishing what was pending for them.

#include <chrono>
#include <set>
#include <unordered_map>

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

bool startsWithFolder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

std::u16string ownMoveKey(const std::u16string& from, const std::u16string& to) {
    std::u16string key = from;
    key += u'\0';
    key += to;
    return key;
}

void noteOwnMove(SyncHost& host, const std::u16string& from, const std::u16string& to) {
    host.addWatchIgnoredFile(from);
    host.addWatchIgnoredFile(to);
    host.addWatchIgnoredFile(ownMoveKey(from, to));
}

bool retryableMoveFile(SyncHost& host, const std::u16string& source, const std::u16string& target,
                       uint32_t* lastError) {
    uint32_t rc = qor::winerr::Success;
    for (int attempt = 1; attempt <= kLockedMoveAttempts; ++attempt) {
        noteOwnMove(host, source, target);
        rc = qor::fileSystem().moveFile(source, target);
        if (rc == qor::winerr::Success || (rc != qor::winerr::SharingViolation && rc != qor::winerr::AccessDenied)) {
            break;
        }
        if (attempt == kLockedMoveAttempts) break;
        SYNC_LOG_ERROR("File %s locked while renaming, retrying...(%d)", qor::u8(source).c_str(), attempt);
        if (host.waitUnlessStopped(std::chrono::seconds(attempt))) break;
    }
    if (lastError) *lastError = rc;
    return rc == qor::winerr::Success;
}

uint32_t SyncController::moveLocalPath(const std::u16string& from, const std::u16string& to) {
    noteOwnMove(host_, from, to);
    return qor::fileSystem().moveFile(from, to);
}

int SyncController::fetchItem(int64_t id, CloudFile& item) {
    const int rc = host_.cloud().getFileInfo(sid(), groupId_, id, item);
    // A reply without the item (a refusal in its body) is no answer about it.
    return rc == kSyncOk && item.id != id ? kSyncInvalidJson : rc;
}

int SyncController::deleteServerItem(const SyncedFile& record) {
    if (awaitsDownload(record)) {
        // No complete copy ever came down, so its absence is no deletion: the record
        // stays and a full sync brings the file.
        SYNC_LOG_INFO("%s was never downloaded, not removed on server", record.localPath.c_str());
        undone_ = true;
        return kSyncOk;
    }
    if (record.ftype != "folder") {
        CloudFile item;
        const int found = fetchItem(record.id, item);
        if (found == kSyncFileNotFound || (found == kSyncOk && item.deleted)) {
            return journal(db_.files().remove_synced_file(record.id));
        }
        if (found != kSyncOk) return found;
        if (item.fsha != record.fsha) {
            // Someone changed it on the server after the local copy was synced: that
            // version is not the one the user deleted.
            SYNC_LOG_INFO("%s changed on the server, not removed there", record.localPath.c_str());
            const int removed = journal(db_.files().remove_synced_file(record.id));
            // Its event may have been taken already (a move of the folder above had
            // it wait): only a full sync brings that version down.
            undone_ = true;
            return removed;
        }
    }
    SYNC_LOG_INFO("Remove file %s on server", record.localPath.c_str());
    const int rc = host_.cloud().deleteFile(sid(), groupId_, record.id);
    if (rc == kSyncOk || rc == kSyncFileNotFound) return journal(db_.files().remove_synced_file(record.id));
    SYNC_LOG_ERROR("Failed to move to trash: %s: %s", record.localPath.c_str(), errorMessageUtf8(rc).c_str());
    if (rc != kSyncPermissionDenied) undone_ = true;
    return rc;
}

int SyncController::moveItemOnServer(const SyncedFile& record, int64_t parentId, const std::string& newPath,
                                     SyncedFile* now) {
    const std::string name(fileNameOf(newPath));
    *now = record;
    auto move = [&]() -> int {
        if (now->parentId == parentId) return kSyncOk;
        const int rc = host_.cloud().batchMoveOrCopy(sid(), groupId_, {record.id}, parentId, 0, true);
        if (rc == kSyncOk) now->parentId = parentId;
        return rc;
    };
    auto rename = [&]() -> int {
        if (now->fname == name) return kSyncOk;
        CloudFile renamed;
        const int rc = host_.cloud().renameFile(sid(), groupId_, record.fileId, name, renamed);
        if (rc != kSyncOk) return rc;
        if (renamed.id != record.id) return kSyncInvalidJson;
        // Name and place follow the server; the version stays the one the copy holds.
        now->fname = renamed.fname;
        if (renamed.parentid != kMissingId) now->parentId = renamed.parentid;
        return kSyncOk;
    };
    // The rename first: the feed condenses an item's changes to its last one, and a
    // move event carries the name as well.
    int rc = rename();
    if (rc == kSyncFilenameConflict && now->parentId != parentId) {
        // The new name is taken in the old folder, perhaps not in the new one.
        if ((rc = move()) == kSyncOk) rc = rename();
    } else if (rc == kSyncOk) {
        rc = move();
    }
    now->localPath =
        joinRelative(now->parentId == parentId ? parentOf(newPath) : parentOf(record.localPath), now->fname);
    return rc;
}

int SyncController::deleteReplacedItem(const SyncedFile& record) {
    const bool folder = record.ftype == "folder";
    std::vector<SyncedFile> rows{record};
    if (folder && journal(db_.files().getChildren(record.id, rows)) != kSyncOk) return kSyncSqliteError;
    CloudFile item;
    const int found = fetchItem(record.id, item);
    if (found != kSyncOk && found != kSyncFileNotFound) return found;
    if (found == kSyncOk && !item.deleted) {
        // A version the user never had (a download that never completed) is not replaced.
        bool asRecorded = !awaitsDownload(record) && item.parentid == record.parentId && item.fname == record.fname &&
                          (item.ftype == "folder") == folder && (folder || item.fsha == record.fsha);
        if (asRecorded && folder) {
            std::vector<CloudFile> below;
            std::vector<int64_t> holdingSkipped;
            if (const int rc = listServerTree(host_.cloud(), sid(), groupId_, below, nullptr, &holdingSkipped,
                                              record.id)) {
                return rc;
            }
            std::unordered_map<int64_t, const SyncedFile*> byId;
            for (const SyncedFile& row : rows) byId[row.id] = &row;
            asRecorded = holdingSkipped.empty();
            for (size_t i = 0; asRecorded && i < below.size(); ++i) {
                const CloudFile& child = below[i];
                const auto it = byId.find(child.id);
                asRecorded = it != byId.end() && !awaitsDownload(*it->second) &&
                             it->second->parentId == child.parentid && it->second->fname == child.fname &&
                             (child.ftype == "folder" || it->second->fsha == child.fsha);
            }
        }
        if (!asRecorded) {
            SYNC_LOG_INFO("%s changed on the server, not replaced there", record.localPath.c_str());
            return kSyncFilenameConflict;
        }
        SYNC_LOG_INFO("Remove %s on server: replaced by a %s", record.localPath.c_str(), folder ? "file" : "folder");
        const int rc = host_.cloud().deleteFile(sid(), groupId_, record.id);
        if (rc != kSyncOk && rc != kSyncFileNotFound) {
            SYNC_LOG_ERROR("Failed to move to trash: %s: %s", record.localPath.c_str(), errorMessageUtf8(rc).c_str());
            return rc;
        }
    }
    int removed = kSyncOk;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (const int rc = journal(db_.files().remove_synced_file(it->id))) removed = rc;
    }
    return removed;
}

int SyncController::moveRecordPaths(int64_t recordId, const std::string& fromPath, const std::string& toPath,
                                    bool folder, const SyncedFile* self) {
    // The folder's record and those of everything below it change together.
    if (db_.begin() != kSyncOk) return journal(kSyncSqliteError);
    std::vector<SyncedFile> rows;
    int rc = db_.files().getAll(rows);
    for (size_t i = 0; rc == kSyncOk && i < rows.size(); ++i) {
        const SyncedFile& row = rows[i];
        if (row.id == recordId) {
            if (self) {
                SyncedFile moved = *self;
                moved.localPath = toPath;
                rc = db_.files().save_synced_file(moved);
            } else {
                rc = db_.files().updateSyncPath(row.id, toPath);
            }
        } else if (folder && startsWithFolder(row.localPath, fromPath)) {
            rc = db_.files().updateSyncPath(row.id, toPath + row.localPath.substr(fromPath.size()));
        }
    }
    if (rc != kSyncOk) {
        (void)journal(db_.rollback());  // failed already
        return journal(kSyncSqliteError);
    }
    return journal(db_.commit());
}

void SyncController::relocateChildren(int64_t folderId, const std::string& oldPath, const std::string& newPath) {
    if (folderId == 0 || folderId == kMissingId || oldPath.empty()) return;
    std::vector<SyncedFile> rows;
    if (journal(db_.files().getChildren(folderId, rows)) != kSyncOk) return;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (host_.stopRequested()) return;
        const SyncedFile& row = *it;
        if (row.id == kMissingId || !startsWithFolder(row.localPath, oldPath)) continue;
        const std::string relative = newPath + row.localPath.substr(oldPath.size());
        const std::u16string path = fullPath(relative);
        qor::FileInfo info;
        const qor::Presence presence = lookUp(path, &info);
        // Unknown: neither removed nor there; the record stays as it is for a full sync.
        if (presence == qor::Presence::Unknown) continue;
        if (presence == qor::Presence::Absent) {
            if (lpPathFileExists(fullPath(row.localPath))) {
                // Left behind by a move that did not take everything: the copy still
                // exists, so nothing is deleted; the record stays at the old place.
                SYNC_LOG_INFO("%s stayed at %s", relative.c_str(), row.localPath.c_str());
                undone_ = true;
                continue;
            }
            SYNC_LOG_INFO("User has removed file %s", qor::u8(path).c_str());
            if (deleteServerItem(row) != kSyncOk) {
                undone_ = true;
                SYNC_LOG_ERROR("Failed to remove file %s on server", relative.c_str());
            }
            continue;
        }
        const bool folder = info.kind == qor::FileKind::Directory;
        const bool changed = !folder && info.lastWriteTime != static_cast<uint64_t>(row.localSyncedDate);
        if (changed) {
            SYNC_LOG_INFO("File was modified locally: %s", qor::u8(path).c_str());
            CloudFile existing;
            existing.id = row.id;
            existing.fileid = row.fileId;
            const int uploaded = doUploadFile(row.parentId, path, &existing, nullptr);
            if (uploaded != kSyncOk && uploaded != kSyncEmptyFileUpload) undone_ = true;
        }
        SyncedFile current;
        if (journal(db_.files().findById(row.id, &current)) != kSyncOk) continue;
        if (current.id == kMissingId) continue;
        if (current.localPath != relative && journal(db_.files().updateSyncPath(row.id, relative)) != kSyncOk) {
            // Its work waits for the full sync the failed write asks for.
            host_.setSyncState(path, State_Error);
            continue;
        }
        CloudFile item;
        // The local item now sits where the server has it: recorded as in step (an
        // edit keeps its synced time, so it still reads as an edit), its contents follow.
        // The copy still holds the recorded version, whatever the server holds now.
        auto followed = [&](const CloudFile& server, const std::string& target) {
            if (saveMovedRecord(&current, server, target,
                                changed ? static_cast<uint64_t>(current.localSyncedDate) : lastWriteTimeOf(fullPath(target)),
                                kSyncedComplete) != kSyncOk) {
                // The records below stay with the folder's old ones for the full sync.
                host_.setSyncState(fullPath(target), State_Error);
                return;
            }
            if (folder) relocateChildren(server.id, relative, target);
        };
        switch (current.localSyncedStatus) {
        case kSyncedDeletePending:
            SYNC_LOG_INFO("Server has removed %s", row.localPath.c_str());
            if (!folder && !changed) {
                host_.addWatchIgnoredFile(path);
                SYNC_LOG_INFO("Deleting %s", qor::u8(path).c_str());
                if (qor::fileSystem().deleteFile(path) != qor::winerr::Success) {
                    undone_ = true;
                    SYNC_LOG_ERROR("Failed to delete %s", qor::u8(path).c_str());
                }
            } else if (folder) {
                host_.addWatchIgnoredFile(path);
                // A folder that stays (not empty) keeps its record below.
                (void)qor::fileSystem().removeDirectory(path);
            }
            // A changed copy stays as the user's file and is uploaded as a new one.
            if ((!lpPathFileExists(path) || changed) && journal(db_.files().remove_synced_file(row.id)) != kSyncOk) {
                host_.setSyncState(path, State_Error);
            }
            break;
        case kSyncedRenamePending: {
            SYNC_LOG_INFO("Server has renamed %s", row.localPath.c_str());
            if (fetchItem(row.id, item) != kSyncOk || !isValidServerName(item.fname)) {
                undone_ = true;
                SYNC_LOG_ERROR("Failed to get file info of %s", row.localPath.c_str());
                break;
            }
            const std::string target = joinRelative(parentOf(relative), item.fname);
            SYNC_LOG_INFO("Rename %s to %s", relative.c_str(), target.c_str());
            const uint32_t moved = moveLocalPath(path, fullPath(target));
            if (moved != qor::winerr::Success) {
                undone_ = true;
                SYNC_LOG_ERROR("Rename %s to %s: %s", relative.c_str(), target.c_str(),
                               qor::win32ErrorText(moved).c_str());
                break;
            }
            followed(item, target);
            break;
        }
        case kSyncedUpdatePending:
            SYNC_LOG_INFO("Server has updated %s", row.localPath.c_str());
            // Only the engine's unchanged copy is replaced; an edit was uploaded above.
            // A failed download waits in the retry list, an item not read for the next
            // full sync.
            if (folder || changed) break;
            if (fetchItem(row.id, item) != kSyncOk) {
                undone_ = true;
                break;
            }
            (void)doDownloadFile(item, path);
            break;
        case kSyncedMovePending: {
            SYNC_LOG_INFO("Server has moved %s", row.localPath.c_str());
            if (fetchItem(row.id, item) != kSyncOk || !isValidServerName(item.fname)) {
                undone_ = true;
                break;
            }
            std::string parentPath;
            if (item.parentid != 0) {
                SyncedFile parent;
                if (journal(db_.files().findById(item.parentid, &parent)) != kSyncOk) break;
                if (parent.id == kMissingId) {
                    SYNC_LOG_INFO("Failed to find %lld", static_cast<Id>(item.parentid));
                    undone_ = true;
                    break;
                }
                parentPath = parent.localPath;
            }
            const std::string target = joinRelative(parentPath, item.fname);
            SYNC_LOG_INFO("Move file %s to %s", relative.c_str(), target.c_str());
            if (moveLocalPath(path, fullPath(target)) != qor::winerr::Success) {
                undone_ = true;
                SYNC_LOG_ERROR("Failed to move file %s to %s", relative.c_str(), target.c_str());
                break;
            }
            followed(item, target);
            break;
        }
        default:
            SYNC_LOG_INFO("Update sync path of %lld from %s to %s", static_cast<Id>(row.id), row.localPath.c_str(),
                          relative.c_str());
            break;
        }
    }

    // Items that appeared below the folder meanwhile, without a record.
    std::set<std::u16string> managed;
    rows.clear();
    if (journal(db_.files().getChildren(folderId, rows)) != kSyncOk) return;
    for (const SyncedFile& row : rows) managed.insert(fullPath(row.localPath));
    std::vector<LocalFileEntry> entries;
    enumFiles(fullPath(newPath), entries, true);
    for (const LocalFileEntry& entry : entries) {
        if (managed.count(entry.path) || isNeverSyncedName(qor::u8(entry.name))) continue;
        SYNC_LOG_INFO("Unmanaged file found: %s", qor::u8(entry.path).c_str());
        CloudFile created;
        const bool isFolder = entry.attributes & qor::kAttrDirectory;
        const int rc = isFolder ? doCreateFolderPath(relativePathUtf8(entry.path), &created) : doUploadFile(entry.path);
        if (rc != kSyncOk && rc != kSyncEmptyFileUpload) undone_ = true;  // the next full sync takes it up
    }
}
