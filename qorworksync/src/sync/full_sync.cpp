// SyncController::sync: discovery, reconciliation, propagation of one group folder.

#include <openssl/evp.h>

#include <algorithm>
#include <unordered_set>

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

// Lower-case hexadecimal SHA-1 of a file's bytes; empty when it cannot be read.
std::string fileSha1(const std::u16string& path) {
    std::unique_ptr<qor::File> file;
    if (qor::fileSystem().openFile(path, qor::Access::Read, qor::Disposition::OpenExisting, &file) != 0) {
        return std::string();
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::string();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    char buffer[65536];
    size_t got = 0;
    bool ok = true;
    while (true) {
        if (file->read(buffer, sizeof buffer, &got) != 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        EVP_DigestUpdate(ctx, buffer, got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::string();
    std::string hex;
    for (unsigned i = 0; i < length; ++i) hex += qor::format("%02x", digest[i]);
    return hex;
}

// An in-step item whose record no longer names it as the server does (renamed or moved
// with its copy).
bool recordOutdated(const SyncAction& action) {
    const SyncedFile& record = *action.record;
    return record.localPath != action.path || record.fname != action.item->fname ||
           record.parentId != action.item->parentid || record.fileId != action.item->fileid;
}

bool isPrefixFolder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

int SyncController::sync(AppSyncContext* context) {
    SYNC_LOG_DEBUG("Start sync");
    const std::string session = sid();
    if (session.empty()) return kSyncInvalidSid;

    int rc = kSyncOk;
    bool inStep = false;
    // What the states are computed from when nothing changed; the rest of the picture
    // is gone by then.
    std::vector<LocalNode> local;
    std::vector<SyncedFile> records;
    {
        FullSyncSnapshot snapshot(this);
        std::vector<int64_t> holdingSkipped;
        int64_t cursor = 0;
        const int listed_rc = listServerTree(
            host_.cloud(), session, groupId_,
            [&snapshot, &cursor](CloudFile&& item) {
                cursor = std::max(cursor, item.mtime);
                snapshot.add(std::move(item));
            },
            nullptr, &holdingSkipped);
        if (listed_rc != kSyncOk) {
            // Nothing is concluded from part of a tree: no deletion on either side.
            SYNC_LOG_ERROR("Listing of group %lld failed, sync ends: %s", static_cast<Id>(groupId_),
                           errorMessageUtf8(listed_rc).c_str());
            return listed_rc;
        }
        std::vector<std::string> temporaries;
        if (!scanLocalTree(folder_, snapshot.localFiles, &snapshot.blockedLocalPaths, &temporaries)) {
            // An unlisted folder would read as "everything deleted locally".
            return kSyncLocalFsError;
        }
        if (db_.files().getAll(snapshot.rows) != kSyncOk) return kSyncSqliteError;
        removeOwnTemporaries(temporaries, snapshot.rows);
        doComputeSyncStates(&snapshot.localFiles, &snapshot.rows, false);

        ReconcileInput input;
        for (CloudFile& item : snapshot.serverFiles) {
            std::string path = snapshot.pathOf(item.id);
            if (path.empty()) continue;
            input.server.push_back(&item);
            input.serverPaths.push_back(std::move(path));
        }
        for (const int64_t folder : holdingSkipped) {
            if (std::string path = snapshot.pathOf(folder); !path.empty()) {
                input.serverKeptFolders.push_back(std::move(path));
            }
        }
        input.local = std::move(snapshot.localFiles);
        input.blockedLocal = std::move(snapshot.blockedLocalPaths);
        input.records = std::move(snapshot.rows);
        const std::vector<SyncAction> actions = reconcile(input);

        rc = propagate(snapshot, actions, context);
        if (!host_.stopRequested()) {
            // The feed goes on from the listing: what single actions left undone is retried
            // (failed downloads) or asked of the next full sync (leftWorkUndone).
            host_.memory().groupCursors[groupId_] = cursor;
            host_.memory().groupCursorSeen[groupId_] = 0;
        }
        inStep = std::all_of(actions.begin(), actions.end(), [](const SyncAction& action) {
            return action.kind == SyncActionKind::InStep && !recordOutdated(action);
        });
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

int SyncController::reconcileItem(const CloudFile& item, const std::string& relativePath, const SyncedFile* record) {
    if (throughLink(relativePath)) return kSyncLocalFsError;
    ReconcileInput input;
    input.server.push_back(&item);
    input.serverPaths.push_back(relativePath);
    if (record) input.records.push_back(*record);
    for (const std::string& path : {relativePath, record ? record->localPath : relativePath}) {
        if (path.empty() || (!input.local.empty() && input.local.back().path == path)) continue;
        qor::FileInfo info;
        if (qor::fileSystem().getInfo(fullPath(path), &info) != qor::winerr::Success) continue;
        if (info.kind == qor::FileKind::Symlink || info.kind == qor::FileKind::Special) {
            input.blockedLocal.push_back(path);
            continue;
        }
        input.local.push_back({path, info.kind == qor::FileKind::Directory, info.lastWriteTime, info.size});
    }
    FullSyncSnapshot snapshot(this);
    snapshot.add(item);
    return propagate(snapshot, reconcile(input), nullptr);
}

void SyncController::removeOwnTemporaries(const std::vector<std::string>& temporaries,
                                          const std::vector<SyncedFile>& rows) {
    if (temporaries.empty()) return;
    std::unordered_set<std::string> recorded;
    for (const SyncedFile& row : rows) recorded.insert(row.localPath);
    for (const std::string& temporary : temporaries) {
        bool cut = false;
        const std::string target = joinRelative(parentOf(temporary), temporaryTargetOf(fileNameOf(temporary), &cut));
        bool own = recorded.count(target) > 0;
        for (size_t i = 0; cut && !own && i < rows.size(); ++i) {
            own = parentOf(rows[i].localPath) == parentOf(temporary) && rows[i].localPath.rfind(target, 0) == 0;
        }
        if (!own) continue;  // named like ours, but made by someone else
        SYNC_LOG_INFO("Delete file %s", temporary.c_str());
        const std::u16string path = fullPath(temporary);
        host_.addWatchIgnoredFile(path);
        deleteLocalFile(path);
    }
}

int SyncController::propagate(FullSyncSnapshot& snapshot, const std::vector<SyncAction>& actions,
                              AppSyncContext* context) {
    int failures = 0;
    int first = kSyncOk;
    // Both ends of a local move that failed: what was planned there assumed the move
    // (an in-step record would be rewritten to a path its copy never reached, and the
    // next sync would take the copy for deleted), so it waits for the next sync. So
    // does what lies below a server folder whose deletion failed.
    std::vector<std::string> unmoved;
    auto atUnmoved = [&unmoved](const std::string& path) {
        for (const std::string& end : unmoved) {
            if (path == end || isPrefixFolder(path, end)) return true;
        }
        return false;
    };
    for (const SyncAction& action : actions) {
        if (host_.stopRequested()) return kSyncGeneralError;
        if (atUnmoved(action.path)) {
            SYNC_LOG_INFO("%s %s waits for the next sync", syncActionName(action.kind), action.path.c_str());
            continue;
        }
        if (action.kind != SyncActionKind::InStep && action.kind != SyncActionKind::ForgetRecord) {
            SYNC_LOG_INFO("%s %s", syncActionName(action.kind), action.path.c_str());
        }
        const int rc = carryOut(snapshot, action, context);
        if (rc == kSyncOk || rc == kSyncEmptyFileUpload) continue;  // empty files stay local by design
        ++failures;
        if (first == kSyncOk) first = rc;
        // A refusal was answered where it happened, and a failed download waits in the
        // retry list; anything else is the next full sync's to finish.
        const bool download = action.kind == SyncActionKind::Download ||
                              action.kind == SyncActionKind::CompareOrKeepBoth;
        if (rc != kSyncPermissionDenied && !(download && rc != kSyncModifiedWhileDownloading)) undone_ = true;
        if (action.kind == SyncActionKind::MoveLocal) {
            unmoved.push_back(action.path);
            unmoved.push_back(action.fromPath);
        } else if (action.kind == SyncActionKind::DeleteServer && action.folder && rc != kSyncPermissionDenied) {
            // The server folder still holds its items: their records stay, or the next
            // sync would bring them back down and undo the user's deletion.
            unmoved.push_back(action.path);
        }
    }
    // The other actions went on; the first failure is the sync's result.
    if (failures) SYNC_LOG_ERROR("%d actions of group %lld failed", failures, static_cast<Id>(groupId_));
    if (!unmoved.empty()) undone_ = true;
    return first;
}

int SyncController::carryOut(FullSyncSnapshot& snapshot, const SyncAction& action, AppSyncContext* context) {
    const std::u16string path = fullPath(action.path);
    const bool transfer = action.kind == SyncActionKind::Download || action.kind == SyncActionKind::UploadNew ||
                          action.kind == SyncActionKind::UploadOver ||
                          action.kind == SyncActionKind::CompareOrKeepBoth;
    if (transfer && context) context->startSync(path);
    int rc = kSyncOk;
    switch (action.kind) {
    case SyncActionKind::MoveLocal:
        rc = moveLocal(action);
        break;
    case SyncActionKind::MoveAsideLocal:
        rc = moveAside(path);
        break;
    case SyncActionKind::MakeLocalFolder:
        rc = makeLocalFolder(action);
        break;
    case SyncActionKind::RecordFolder:
        rc = saveRecord(*action.item, action.path, lastWriteTimeOf(path), kSyncedComplete);
        break;
    case SyncActionKind::Download:
        if (action.checkUnchanged && lastWriteTimeOf(path) != action.unchangedTime) {
            // The user wrote there since the sides were compared: both are kept by the
            // comparison of the next sync, which this result asks for.
            SYNC_LOG_INFO("%s changed since it was compared, left for the next sync", action.path.c_str());
            rc = kSyncModifiedWhileDownloading;
            break;
        }
        rc = doDownloadFile(*action.item, path);
        break;
    case SyncActionKind::CompareOrKeepBoth:
        rc = compareOrKeepBoth(action);
        break;
    case SyncActionKind::MakeServerFolder: {
        const int64_t parent = serverFolderId(snapshot, std::string(parentOf(action.path)));
        if (parent == kMissingId) {
            SYNC_LOG_ERROR("Failed to find parent %s", std::string(parentOf(action.path)).c_str());
            rc = kSyncParentFolderMissing;
            break;
        }
        CloudFile created;
        rc = doCreateFolder(path, parent, &created);
        if (rc == kSyncOk) snapshot.add(created);
        break;
    }
    case SyncActionKind::UploadNew:
        rc = uploadNew(snapshot, action);
        break;
    case SyncActionKind::UploadOver:
        rc = doUploadFile(action.item->parentid, path, action.item, nullptr);
        if (rc == kSyncPermissionDenied) {
            // The user's bytes go to a conflict copy and the server's version comes down.
            handleUploadPermissionDenied(action.recordId, path);
            rc = kSyncOk;
        }
        break;
    case SyncActionKind::DeleteLocal:
        rc = deleteLocal(action);
        break;
    case SyncActionKind::RemoveLocalFolder: {
        host_.addWatchIgnoredFile(path);
        const uint32_t removed = qor::fileSystem().removeDirectory(path);
        if (removed != qor::winerr::Success && removed != qor::winerr::FileNotFound && lpPathFileExists(path)) {
            // Its record stays: a copy that could not be deleted is tried again, and a file
            // the user put there makes the next sync create the folder for it. Without the
            // record the folder would read as a new local one and be revived on the server.
            SYNC_LOG_INFO("Folder %s has change, will not be deleted", action.path.c_str());
            rc = kSyncLocalFsError;
            break;
        }
        journal(db_.files().remove_synced_file(action.recordId));
        break;
    }
    case SyncActionKind::DeleteServer:
        rc = deleteServer(action);
        break;
    case SyncActionKind::ForgetRecord:
        journal(db_.files().remove_synced_file(action.recordId));
        break;
    case SyncActionKind::InStep: {
        // The item may have been renamed or moved with its copy (or a local move above
        // took it along): refresh its metadata.
        if (!action.folder) host_.setSyncState(path, State_OK);
        if (recordOutdated(action)) {
            rc = saveRecord(*action.item, action.path, static_cast<uint64_t>(action.record->localSyncedDate),
                            action.record->localSyncedStatus);
        }
        break;
    }
    }
    if (transfer && context) context->finishSync(path);
    return rc;
}

int64_t SyncController::serverFolderId(const FullSyncSnapshot& snapshot, const std::string& relativeFolder) const {
    if (relativeFolder.empty()) return 0;
    const CloudFile* folder = snapshot.findByPath(relativeFolder);
    return folder && folder->ftype == "folder" ? folder->id : kMissingId;
}

int SyncController::makeLocalFolder(const SyncAction& action) {
    const std::u16string path = fullPath(action.path);
    qor::FileInfo info;
    if (qor::fileSystem().getInfo(path, &info) == qor::winerr::Success) {
        if (info.kind != qor::FileKind::Directory) return kSyncCreateFolderFailed;
    } else {
        host_.addWatchIgnoredFile(path);
        const uint32_t made = qor::fileSystem().createDirectory(path);
        if (made != qor::winerr::Success) {
            SYNC_LOG_DEBUG("无法创建目录%s: %08x, %s", qor::u8(path).c_str(), made, qor::win32ErrorText(made).c_str());
            return kSyncCreateFolderFailed;
        }
        SYNC_LOG_DEBUG("Created folder %s(%lld)", qor::u8(path).c_str(), static_cast<Id>(action.item->id));
    }
    return saveRecord(*action.item, action.path, lastWriteTimeOf(path), kSyncedComplete);
}

int SyncController::moveLocal(const SyncAction& action) {
    const std::u16string from = fullPath(action.fromPath);
    const std::u16string to = fullPath(action.path);
    if (action.checkUnchanged && lastWriteTimeOf(from) != action.unchangedTime) {
        SYNC_LOG_INFO("%s changed since it was compared, not moved", action.fromPath.c_str());
        return kSyncModifiedWhileDownloading;
    }
    SYNC_LOG_INFO("Server renamed %s", action.fromPath.c_str());
    lpCreateFolder(parentOf(std::u16string_view(to)));
    host_.addWatchIgnoredFile(from);
    host_.addWatchIgnoredFile(to);
    const uint32_t moved = qor::fileSystem().moveFile(from, to);
    if (moved != qor::winerr::Success) {
        SYNC_LOG_ERROR("Failed to rename %s to %s: %s", qor::u8(from).c_str(), qor::u8(to).c_str(),
                       qor::win32ErrorText(moved).c_str());
        return kSyncRenameFolderFailed;
    }
    QOR_CRASH_POINT("rename.afterMove");
    return moveRecordPaths(action.recordId, action.fromPath, action.path, action.folder);
}

int SyncController::moveRecordPaths(int64_t recordId, const std::string& fromPath, const std::string& toPath,
                                    bool folder) {
    // The folder's record and those of everything below it change together.
    if (db_.begin() != kSyncOk) return kSyncSqliteError;
    std::vector<SyncedFile> rows;
    int rc = db_.files().getAll(rows);
    for (size_t i = 0; rc == kSyncOk && i < rows.size(); ++i) {
        const SyncedFile& row = rows[i];
        if (row.id == recordId) {
            rc = db_.files().updateSyncPath(row.id, toPath);
        } else if (folder && isPrefixFolder(row.localPath, fromPath)) {
            rc = db_.files().updateSyncPath(row.id, toPath + row.localPath.substr(fromPath.size()));
        }
    }
    if (rc != kSyncOk) {
        journal(db_.rollback());
        return kSyncSqliteError;
    }
    return db_.commit();
}

int SyncController::moveAside(const std::u16string& path, std::u16string* keptAs) {
    host_.addWatchIgnoredFile(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::u16string target = makeConflictName(path);
        host_.addWatchIgnoredFile(target);
        const uint32_t moved = qor::fileSystem().moveFile(path, target);
        if (moved == qor::winerr::Success) {
            if (keptAs) *keptAs = target;
            SYNC_LOG_INFO("Kept %s as %s", qor::u8(path).c_str(), qor::u8(target).c_str());
            return kSyncOk;
        }
        if (moved != qor::winerr::AlreadyExists) {
            SYNC_LOG_ERROR("Failed to keep %s aside: %s", qor::u8(path).c_str(), qor::win32ErrorText(moved).c_str());
            return kSyncLocalFsError;
        }
    }
    return kSyncLocalFsError;
}

int SyncController::compareOrKeepBoth(const SyncAction& action) {
    return keepBoth(*action.item, fullPath(action.path));
}

int SyncController::keepBoth(const CloudFile& item, const std::u16string& path) {
    qor::FileInfo info;
    if (qor::fileSystem().getInfo(path, &info) != qor::winerr::Success) return doDownloadFile(item, path);
    if (info.kind == qor::FileKind::Regular && static_cast<int64_t>(info.size) == item.fsize && !item.fsha.empty() &&
        fileSha1(path) == item.fsha) {
        SYNC_LOG_INFO("Local %s holds the server's bytes", qor::u8(path).c_str());
        const int rc = saveRecord(item, relativePathUtf8(path), info.lastWriteTime, kSyncedComplete);
        host_.setSyncState(path, State_OK);
        return rc;
    }
    std::u16string keptAs;
    if (const int rc = moveAside(path, &keptAs)) return rc;
    const int rc = doDownloadFile(item, path);
    if (rc != kSyncOk && !lpPathFileExists(path)) {
        // Nothing came down: the user's file goes back to its own name.
        host_.addWatchIgnoredFile(path);
        if (qor::fileSystem().moveFile(keptAs, path) == qor::winerr::Success) {
            SYNC_LOG_INFO("Restored %s", qor::u8(path).c_str());
        }
    }
    return rc;
}

int SyncController::deleteLocal(const SyncAction& action) {
    const std::u16string path = fullPath(action.path);
    if (lastWriteTimeOf(path) != action.unchangedTime) {
        // Edited since it was compared: it stays and is uploaded as a new file next time.
        SYNC_LOG_INFO("%s changed since it was compared, not deleted", action.path.c_str());
        if (action.recordId != kMissingId) journal(db_.files().remove_synced_file(action.recordId));
        return kSyncOk;
    }
    SYNC_LOG_INFO("Remove local file %s", action.path.c_str());
    host_.addWatchIgnoredFile(path);
    qor::FileInfo info;
    if (qor::fileSystem().getInfo(path, &info) == 0 && (info.attributes & qor::kAttrReadOnly)) {
        qor::fileSystem().setAttributes(path, info.attributes & ~qor::kAttrReadOnly);
    }
    qor::fileSystem().deleteFile(path);
    if (lpPathFileExists(path)) {
        SYNC_LOG_ERROR("Failed to delete file %s", action.path.c_str());
        return kSyncLocalFsError;
    }
    if (action.recordId != kMissingId) journal(db_.files().remove_synced_file(action.recordId));
    return kSyncOk;
}

int SyncController::deleteServer(const SyncAction& action) {
    const std::u16string path = fullPath(action.path);
    if (lpPathFileExists(path)) return kSyncOk;  // back again: the next sync compares it
    SYNC_LOG_INFO("Local file deleted: %s", action.path.c_str());
    const int rc = host_.cloud().deleteFile(sid(), groupId_, action.recordId);
    if (rc == kSyncOk || rc == kSyncFileNotFound) {
        journal(db_.files().remove_synced_file(action.recordId));
        return kSyncOk;
    }
    if (rc == kSyncPermissionDenied && !action.folder) {
        // The server keeps it: so does the folder.
        return doDownloadFile(*action.item, path);
    }
    return rc;
}

int SyncController::uploadNew(FullSyncSnapshot& snapshot, const SyncAction& action) {
    const std::u16string path = fullPath(action.path);
    const int64_t parent = serverFolderId(snapshot, std::string(parentOf(action.path)));
    if (parent == kMissingId) {
        SYNC_LOG_ERROR("Failed to find parent %s", std::string(parentOf(action.path)).c_str());
        return kSyncParentFolderMissing;
    }
    SYNC_LOG_INFO("Create new file %s on server", action.path.c_str());
    CloudFile created;
    const int rc = doUploadFile(parent, path, nullptr, &created);
    if (rc == kSyncOk) snapshot.add(created);
    return rc;
}
