// Propagator: the carrying out of the actions reconciliation decided.

#include "qorworksync/src/sync/propagator.h"

#include <chrono>
#include <unordered_set>

#include <openssl/evp.h>

#include "platform/fs/crash_point.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"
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

// A destructive step found its target changed since the decision: nothing was done, and
// the next round decides again. Never leaves the propagator.
constexpr int kLeftForNextRound = -1;

bool isPrefixFolder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Actions whose record writes all follow their file operation: what a crash takes from
// them is a record, never a mark that a later step relies on. A copy left without its
// record is found equal to the server's by content and recorded by the next sync.
bool writesOnlyAfterItsWork(SyncActionKind kind) {
    switch (kind) {
    case SyncActionKind::MakeLocalFolder:
    case SyncActionKind::RecordFolder:
    case SyncActionKind::Download:  // a replaced copy's partial mark lands at once (markPartial)
    case SyncActionKind::ForgetRecord:
    case SyncActionKind::InStep:
        return true;
    default:
        return false;
    }
}

// The record writes of consecutive such actions share one commit, instead of one each
// (a commit is most of a small download's database cost). The batch is committed when
// it is full or old, before any other action, and at the end. Between actions the only
// transaction open is the batch's (an action's own transaction ends with it).
class RecordBatch {
public:
    explicit RecordBatch(SyncController& controller) : c_(controller) {}
    ~RecordBatch() { end(); }
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;

    void before(SyncActionKind kind) {
        if (!writesOnlyAfterItsWork(kind)) {
            end();
            return;
        }
        if (++actions_ >= kMaxActions || std::chrono::steady_clock::now() - begun_ > kMaxAge) end();
        // Without a batch (a begin that failed) each write commits on its own, as before.
        if (c_.db().isOpen() && !c_.db().inTransaction() && c_.db().begin() == kSyncOk) {
            actions_ = 0;
            begun_ = std::chrono::steady_clock::now();
        }
    }

    void end() {
        if (c_.db().isOpen() && c_.db().inTransaction() && c_.journal(c_.db().commit()) != kSyncOk) {
            failed_ = true;
        }
    }
    // Whether a commit failed: the records of the actions it held were never written.
    bool failed() const { return failed_; }

private:
    static constexpr int kMaxActions = 256;
    static constexpr std::chrono::milliseconds kMaxAge{500};
    SyncController& c_;
    int actions_ = 0;
    bool failed_ = false;
    std::chrono::steady_clock::time_point begun_;
};

}  // namespace

bool recordOutdated(const SyncAction& action) {
    const ComparedRecord& record = *action.record;
    return record.localPath != action.path || record.name() != action.item->fname ||
           record.parentId != action.item->parentid || record.fileId != action.item->fileid;
}

int Propagator::propagate(FullSyncSnapshot& snapshot, const std::vector<SyncAction>& actions,
                          AppSyncContext* context) {
    int failures = 0;
    int first = kSyncOk;
    // Both ends of a local move that failed: what was planned there assumed the move
    // (an in-step record would be rewritten to a path its copy never reached, and the
    // next sync would take the copy for deleted), so it waits for the next sync. So
    // does what lies below a server folder whose deletion failed.
    std::vector<std::string> deferred;
    auto isDeferred = [&deferred](const SyncAction& action) {
        for (const std::string& end : deferred) {
            if (action.path == end || isPrefixFolder(action.path, end)) return true;
            // A server folder is never deleted with an item that was to move out of it.
            if (action.kind == SyncActionKind::DeleteServer && isPrefixFolder(end, action.path)) return true;
        }
        return false;
    };
    RecordBatch batch(c_);
    for (const SyncAction& action : actions) {
        if (c_.host_.stopRequested()) return kSyncGeneralError;
        if (isDeferred(action)) {
            SYNC_LOG_INFO("%s %s waits for the next sync", syncActionName(action.kind), action.path.c_str());
            continue;
        }
        // A download logs its own "Downloading" line.
        if (action.kind != SyncActionKind::InStep && action.kind != SyncActionKind::ForgetRecord &&
            action.kind != SyncActionKind::Download) {
            SYNC_LOG_INFO("%s %s", syncActionName(action.kind), action.path.c_str());
        }
        batch.before(action.kind);
        const int rc = carryOut(snapshot, action, context);
        if (rc == kSyncOk || rc == kSyncEmptyFileUpload) continue;  // empty files stay local by design
        if (rc == kLeftForNextRound) {
            // What depends on the step (the records below a folder) waits with it.
            deferred.push_back(action.path);
            continue;
        }
        ++failures;
        if (first == kSyncOk) first = rc;
        // A refusal was answered where it happened, and a failed download waits in the
        // retry list; anything else is the next full sync's to finish.
        const bool download = action.kind == SyncActionKind::Download ||
                              action.kind == SyncActionKind::CompareOrKeepBoth;
        if (rc != kSyncPermissionDenied && !(download && rc != kSyncModifiedWhileDownloading)) c_.undone_ = true;
        if (action.kind == SyncActionKind::MoveLocal || action.kind == SyncActionKind::MoveServer) {
            deferred.push_back(action.path);
            deferred.push_back(action.fromPath);
        } else if (action.kind == SyncActionKind::ReplaceServer) {
            deferred.push_back(action.path);  // what goes up into the new item waits for it
        } else if (action.kind == SyncActionKind::DeleteServer && action.folder && rc != kSyncPermissionDenied) {
            // The server folder still holds its items: their records stay, or the next
            // sync would bring them back down and undo the user's deletion.
            deferred.push_back(action.path);
        }
    }
    batch.end();
    if (batch.failed()) {
        // Done on disk, but unrecorded: the sync failed them (their states follow the records).
        ++failures;
        if (first == kSyncOk) first = kSyncSqliteError;
    }
    // The other actions went on; the first failure is the sync's result.
    if (failures) SYNC_LOG_ERROR("%d actions of group %lld failed", failures, static_cast<Id>(c_.groupId_));
    if (!deferred.empty()) c_.undone_ = true;
    return first;
}

int Propagator::carryOut(FullSyncSnapshot& snapshot, const SyncAction& action, AppSyncContext* context) {
    const std::u16string path = c_.fullPath(action.path);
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
        rc = c_.moveToConflictName(path, path);
        break;
    case SyncActionKind::MakeLocalFolder:
        rc = makeLocalFolder(action);
        break;
    case SyncActionKind::RecordFolder:
        rc = c_.saveRecord(action.item->cloudFile(), action.path, lastWriteTimeOf(path), kSyncedComplete);
        break;
    case SyncActionKind::Download:
        rc = c_.doDownloadFile(action.item->cloudFile(), path, action.checkUnchanged ? &action.unchangedTime : nullptr);
        break;
    case SyncActionKind::CompareOrKeepBoth:
        rc = compareOrKeepBoth(action);
        break;
    case SyncActionKind::MakeServerFolder:
        rc = makeServerFolder(snapshot, action);
        break;
    case SyncActionKind::MoveServer:
        rc = moveServer(snapshot, action);
        break;
    case SyncActionKind::ReplaceServer:
        rc = replaceServer(snapshot, action);
        break;
    case SyncActionKind::UploadNew:
        rc = uploadNew(snapshot, action);
        break;
    case SyncActionKind::UploadOver:
        rc = uploadOver(action);
        break;
    case SyncActionKind::DeleteLocal:
        rc = deleteLocal(action);
        break;
    case SyncActionKind::RemoveLocalFolder: {
        c_.host_.addWatchIgnoredFile(path);
        const uint32_t removed = qor::fileSystem().removeDirectory(path);
        if (removed != qor::winerr::Success && removed != qor::winerr::FileNotFound && lpPathFileExists(path)) {
            // Its record stays: a copy that could not be deleted is tried again, and a file
            // the user put there makes the next sync create the folder for it. Without the
            // record the folder would read as a new local one and be revived on the server.
            SYNC_LOG_INFO("Folder %s has change, will not be deleted", action.path.c_str());
            rc = kSyncLocalFsError;
            break;
        }
        rc = c_.journal(c_.db_.files().remove_synced_file(action.recordId));
        break;
    }
    case SyncActionKind::DeleteServer:
        rc = deleteServer(snapshot, action);
        break;
    case SyncActionKind::ForgetRecord:
        rc = c_.journal(c_.db_.files().remove_synced_file(action.recordId));
        break;
    case SyncActionKind::InStep: {
        // The item may have been renamed or moved with its copy (or a local move above
        // took it along): refresh its metadata.
        if (!action.folder) c_.host_.setSyncState(path, State_OK);
        if (recordOutdated(action)) {
            rc = c_.saveRecord(action.item->cloudFile(), action.path, static_cast<uint64_t>(action.record->localSyncedDate),
                            action.record->localSyncedStatus);
        }
        break;
    }
    }
    if (transfer && context) context->finishSync(path);
    return rc;
}

int64_t Propagator::serverFolderId(const FullSyncSnapshot& snapshot, const std::string& relativeFolder) const {
    if (relativeFolder.empty()) return 0;
    const ListedItem* folder = snapshot.findByPath(relativeFolder);
    return folder && folder->ftype == "folder" ? folder->id : kMissingId;
}

int Propagator::makeLocalFolder(const SyncAction& action) {
    const std::u16string path = c_.fullPath(action.path);
    qor::FileInfo info;
    if (qor::fileSystem().getInfo(path, &info) == qor::winerr::Success) {
        if (info.kind != qor::FileKind::Directory) return kSyncCreateFolderFailed;
    } else {
        c_.host_.addWatchIgnoredFile(path);
        const uint32_t made = qor::fileSystem().createDirectory(path);
        if (made != qor::winerr::Success) {
            SYNC_LOG_DEBUG("无法创建目录%s: %08x, %s", qor::u8(path).c_str(), made, qor::win32ErrorText(made).c_str());
            return kSyncCreateFolderFailed;
        }
        SYNC_LOG_DEBUG("Created folder %s(%lld)", qor::u8(path).c_str(), static_cast<Id>(action.item->id));
    }
    return c_.saveRecord(action.item->cloudFile(), action.path, lastWriteTimeOf(path), kSyncedComplete);
}

int Propagator::moveLocal(const SyncAction& action) {
    const std::u16string from = c_.fullPath(action.fromPath);
    const std::u16string to = c_.fullPath(action.path);
    if (action.checkUnchanged && lastWriteTimeOf(from) != action.unchangedTime) {
        SYNC_LOG_INFO("%s changed since it was compared, not moved", action.fromPath.c_str());
        return kSyncModifiedWhileDownloading;
    }
    SYNC_LOG_INFO("Server renamed %s", action.fromPath.c_str());
    lpCreateFolder(parentOf(std::u16string_view(to)));
    noteOwnMove(c_.host_, from, to);
    const uint32_t moved = qor::fileSystem().moveFile(from, to);
    if (moved != qor::winerr::Success) {
        SYNC_LOG_ERROR("Failed to rename %s to %s: %s", qor::u8(from).c_str(), qor::u8(to).c_str(),
                       qor::win32ErrorText(moved).c_str());
        return kSyncRenameFolderFailed;
    }
    QOR_CRASH_POINT("rename.afterMove");
    return c_.moveRecordPaths(action.recordId, action.fromPath, action.path, action.folder);
}

int Propagator::makeServerFolder(FullSyncSnapshot& snapshot, const SyncAction& action) {
    const int64_t parent = serverFolderId(snapshot, std::string(parentOf(action.path)));
    if (parent == kMissingId) {
        SYNC_LOG_ERROR("Failed to find parent %s", std::string(parentOf(action.path)).c_str());
        return kSyncParentFolderMissing;
    }
    CloudFile created;
    const int rc = c_.doCreateFolder(c_.fullPath(action.path), parent, &created);
    if (rc == kSyncOk) snapshot.add(created);
    return rc;
}

int Propagator::recordAsCompared(const SyncAction& action, SyncedFile* row) {
    QOR_CRASH_POINT("serverStep.beforeRecordRead");
    if (const int rc = c_.journal(c_.db_.files().findById(action.recordId, row))) return rc;
    if (row->id == kMissingId || !(ComparedRecord(*row) == *action.record)) {
        SYNC_LOG_INFO("The record of %s changed since it was compared, left for the next sync", action.path.c_str());
        return kLeftForNextRound;
    }
    return kSyncOk;
}

int Propagator::moveServer(FullSyncSnapshot& snapshot, const SyncAction& action) {
    SyncedFile record;
    if (const int rc = recordAsCompared(action, &record)) return rc;
    qor::FileInfo info;
    const bool stays = qor::fileSystem().getInfo(c_.fullPath(action.path), &info) == qor::winerr::Success &&
                       (info.kind == qor::FileKind::Directory) == action.folder &&
                       (action.folder || info.lastWriteTime == static_cast<uint64_t>(record.localSyncedDate));
    if (!stays || lpPathFileExists(c_.fullPath(action.fromPath))) {
        SYNC_LOG_INFO("%s changed since it was compared, not moved", action.path.c_str());
        return kSyncModifiedWhileUploading;
    }
    const std::string folder(parentOf(action.path));
    const int64_t parent = serverFolderId(snapshot, folder);
    if (parent == kMissingId) {
        SYNC_LOG_ERROR("Failed to find parent %s", folder.c_str());
        return kSyncParentFolderMissing;
    }
    SYNC_LOG_INFO("%s was moved to %s", action.fromPath.c_str(), action.path.c_str());
    SyncedFile moved;
    const int rc = c_.moveItemOnServer(record, parent, action.path, &moved);
    if (rc != kSyncOk) {
        SYNC_LOG_ERROR("Failed to move %s to %s: %s", action.fromPath.c_str(), action.path.c_str(),
                       errorMessageUtf8(rc).c_str());
        if (moved.localPath == action.fromPath) return rc;
    }
    // The records follow the server item; a move left half done is finished by the next
    // sync, which finds the item moved again.
    const int recorded = c_.moveRecordPaths(action.recordId, action.fromPath, moved.localPath, action.folder, &moved);
    return rc != kSyncOk ? rc : recorded;
}

int Propagator::replaceServer(FullSyncSnapshot& snapshot, const SyncAction& action) {
    qor::FileInfo info;
    if (qor::fileSystem().getInfo(c_.fullPath(action.path), &info) != qor::winerr::Success ||
        (info.kind == qor::FileKind::Directory) != action.folder) {
        SYNC_LOG_INFO("%s changed since it was compared, left for the next sync", action.path.c_str());
        return kSyncModifiedWhileUploading;
    }
    SyncedFile record;
    if (const int rc = recordAsCompared(action, &record)) return rc;
    if (const int rc = c_.deleteReplacedItem(record)) return rc;
    return action.folder ? makeServerFolder(snapshot, action) : uploadNew(snapshot, action);
}

int Propagator::compareOrKeepBoth(const SyncAction& action) {
    return keepBoth(action.item->cloudFile(), c_.fullPath(action.path));
}

int Propagator::keepBoth(const CloudFile& item, const std::u16string& path) {
    qor::FileInfo info;
    if (qor::fileSystem().getInfo(path, &info) != qor::winerr::Success) return c_.doDownloadFile(item, path);
    if (info.kind == qor::FileKind::Regular && static_cast<int64_t>(info.size) == item.fsize && !item.fsha.empty() &&
        fileSha1(path) == item.fsha) {
        SYNC_LOG_INFO("Local %s holds the server's bytes", qor::u8(path).c_str());
        const int rc = c_.saveRecord(item, c_.relativePathUtf8(path), info.lastWriteTime, kSyncedComplete);
        c_.host_.setSyncState(path, State_OK);
        return rc;
    }
    std::u16string keptAs;
    if (const int rc = c_.moveToConflictName(path, path, &keptAs)) return rc;
    const int rc = c_.doDownloadFile(item, path);
    if (rc != kSyncOk && !lpPathFileExists(path)) {
        // Nothing came down: the user's file goes back to its own name.
        c_.host_.addWatchIgnoredFile(path);
        if (qor::fileSystem().moveFile(keptAs, path) == qor::winerr::Success) {
            SYNC_LOG_INFO("Restored %s", qor::u8(path).c_str());
        }
    }
    return rc;
}

int Propagator::deleteLocal(const SyncAction& action) {
    switch (c_.deleteUnchangedCopy(c_.fullPath(action.path), action.unchangedTime)) {
    case SetAsideEnd::Deleted:
        SYNC_LOG_INFO("Remove local file %s", action.path.c_str());
        break;
    case SetAsideEnd::Kept:
        // Edited since it was compared: it stays and is uploaded as a new file next time.
        SYNC_LOG_INFO("%s changed since it was compared, not deleted", action.path.c_str());
        break;
    case SetAsideEnd::Undeletable:
        // Its record stays, or the copy would read as a new local file and be revived.
        SYNC_LOG_ERROR("Failed to delete file %s", action.path.c_str());
        return kSyncLocalFsError;
    }
    return action.recordId == kMissingId ? kSyncOk : c_.journal(c_.db_.files().remove_synced_file(action.recordId));
}

int Propagator::deleteServer(FullSyncSnapshot& snapshot, const SyncAction& action) {
    const std::u16string path = c_.fullPath(action.path);
    if (lpPathFileExists(path)) return kSyncOk;  // back again: the next sync compares it
    // Only what the decision saw is deleted: the server is read again now, after the
    // transfers, and anything another member changed since the listing stays for the next
    // round to decide with both sides current.
    const int unchanged = action.folder ? serverSubtreeAsListed(snapshot, *action.item) : serverItemAsListed(*action.item);
    if (unchanged == kSyncFileNotFound) return c_.journal(c_.db_.files().remove_synced_file(action.recordId));
    if (unchanged != kSyncOk) return unchanged;
    SYNC_LOG_INFO("Local file deleted: %s", action.path.c_str());
    const int rc = c_.host_.cloud().deleteFile(c_.sid(), c_.groupId_, action.recordId);
    if (rc == kSyncOk || rc == kSyncFileNotFound) return c_.journal(c_.db_.files().remove_synced_file(action.recordId));
    if (rc == kSyncPermissionDenied && !action.folder) {
        // The server keeps it: so does the folder.
        return c_.doDownloadFile(action.item->cloudFile(), path);
    }
    return rc;
}

int Propagator::uploadOver(const SyncAction& action) {
    const std::u16string path = c_.fullPath(action.path);
    // The version uploaded over must still be the one the decision saw.
    CloudFile now;
    const int fetched = readAgain(*action.item, &now);
    if (fetched == kSyncFileNotFound) {
        SYNC_LOG_INFO("%s was deleted on the server since it was listed, left for the next sync",
                      action.path.c_str());
        c_.undone_ = true;
        return kSyncOk;
    }
    if (fetched != kSyncOk) return fetched;
    if (!sameAsListed(*action.item, now)) {
        // Changed on the server since the listing: both versions are kept, as when the
        // sync sees both changes at once.
        SYNC_LOG_INFO("%s changed on the server since it was listed, both kept", action.path.c_str());
        return keepBoth(now, path);
    }
    const CloudFile existing = action.item->cloudFile();
    int rc = c_.doUploadFile(existing.parentid, path, &existing, nullptr);
    if (rc == kSyncPermissionDenied) {
        // The user's bytes go to a conflict copy and the server's version comes down.
        c_.handleUploadPermissionDenied(action.recordId, path);
        rc = kSyncOk;
    }
    return rc;
}

bool Propagator::sameAsListed(const ListedItem& listed, const CloudFile& now) {
    if (now.id != listed.id || now.deleted || now.parentid != listed.parentid || now.fname != listed.fname ||
        now.ftype != listed.ftype) {
        return false;
    }
    return listed.ftype == "folder" || (now.fsha == listed.fsha && now.fver == listed.fver &&
                                        now.fsize == listed.fsize && now.mtime == listed.mtime);
}

int Propagator::readAgain(const ListedItem& listed, CloudFile* now) {
    const int rc = c_.fetchItem(listed.id, *now);
    return rc == kSyncOk && now->deleted ? kSyncFileNotFound : rc;
}

int Propagator::serverItemAsListed(const ListedItem& listed) {
    CloudFile now;
    if (const int rc = readAgain(listed, &now)) return rc;
    if (sameAsListed(listed, now)) return kSyncOk;
    SYNC_LOG_INFO("%s changed on the server since it was listed, not deleted", now.fname.c_str());
    return leftForNextRound();
}

int Propagator::serverSubtreeAsListed(const FullSyncSnapshot& snapshot, const ListedItem& folder) {
    if (const int rc = serverItemAsListed(folder)) return rc;
    // What the listing held below the folder: items whose parent is one of its folders
    // (the listing holds parents before children).
    std::unordered_set<int64_t> folders{folder.id};
    size_t listedBelow = 0;
    for (const ListedItem& item : snapshot.serverFiles) {
        if (!folders.count(item.parentid)) continue;
        ++listedBelow;
        if (item.ftype == "folder") folders.insert(item.id);
    }
    std::vector<int64_t> holdingSkipped;
    size_t nowBelow = 0;
    bool same = true;
    const int rc = listServerTree(
        c_.host_.cloud(), c_.sid(), c_.groupId_,
        [&](CloudFile&& item) {
            ++nowBelow;
            const ListedItem* listed = snapshot.findById(item.id);
            same = same && listed && folders.count(listed->parentid) && sameAsListed(*listed, item);
        },
        nullptr, &holdingSkipped, folder.id);
    if (rc == kSyncFileNotFound) return kSyncFileNotFound;
    if (rc != kSyncOk) return rc;
    if (same && nowBelow == listedBelow && holdingSkipped.empty()) return kSyncOk;
    SYNC_LOG_INFO("Folder %s changed on the server since it was listed, not deleted", folder.fname.c_str());
    return leftForNextRound();
}

int Propagator::leftForNextRound() {
    c_.undone_ = true;
    return kLeftForNextRound;
}

int Propagator::uploadNew(FullSyncSnapshot& snapshot, const SyncAction& action) {
    const std::u16string path = c_.fullPath(action.path);
    const int64_t parent = serverFolderId(snapshot, std::string(parentOf(action.path)));
    if (parent == kMissingId) {
        SYNC_LOG_ERROR("Failed to find parent %s", std::string(parentOf(action.path)).c_str());
        return kSyncParentFolderMissing;
    }
    SYNC_LOG_INFO("Create new file %s on server", action.path.c_str());
    CloudFile created;
    const int rc = c_.doUploadFile(parent, path, nullptr, &created);
    if (rc == kSyncOk) snapshot.add(created);
    return rc;
}
