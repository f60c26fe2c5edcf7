#pragma once
// SyncController: the synchroniser of one group folder. A short-lived object of the
// sync thread: construct, checkGroupId (opens the folder database), work, closeLocalDB.
//
// Paths: full paths are UTF-16 native paths below `folder`; relative paths are UTF-8,
// '/'-joined, the form of the localPath column. Results are SyncErrorCodes.
//
// Before it creates, moves or deletes a path it puts the path into the host's
// watch-ignore set, so the change it causes is not taken for the user's. Every file it
// replaces, moves or deletes is checked to be an unchanged local copy first.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qorworksync/include/qorworksync/cloud_records.h"
#include "qorworksync/src/db/folder_db.h"
#include "qorworksync/src/db/synced_file.h"
#include "qorworksync/src/sync/discovery.h"
#include "qorworksync/src/sync/reconcile.h"
#include "qorworksync/src/sync/sync_host.h"

namespace qor {
struct FileInfo;
enum class Presence;
}

// How a copy set aside before its replacement or deletion ended.
enum class SetAsideEnd {
    Deleted,      // it was the copy the decision saw, and it is gone
    Kept,         // it changed meanwhile: the user's bytes are kept
    Undeletable,  // it was the copy the decision saw, but could not be deleted
};

class SyncController {
public:
    SyncController(SyncHost& host, int64_t groupId, std::u16string folder);
    ~SyncController();
    SyncController(const SyncController&) = delete;
    SyncController& operator=(const SyncController&) = delete;

    // Opens the folder database and matches its group id (FolderDB::checkGroupId). A
    // controller made without a group (id 0) only opens a database that exists: it
    // never creates one in a folder the engine did not make for a group. A link in
    // place of the group folder is refused (kSyncLocalFsError).
    [[nodiscard]] int checkGroupId();
    void closeLocalDB();

    int64_t groupId() const { return groupId_; }
    const std::u16string& folder() const { return folder_; }
    FolderDB& db() { return db_; }
    SyncHost& host() { return host_; }

    // The full sync (discovery, reconciliation, propagation). kSyncInvalidSid without a
    // session; the listing's result when it failed (then nothing was changed on either
    // side); kSyncSqliteError when the records cannot be read; kSyncGeneralError when
    // stopped; else 0.
    [[nodiscard]] int sync(AppSyncContext* context);

    // The incremental sync: the group's event feed from its cursor, condensed to one
    // change per file and handed to the server change handlers. 0, or the failed feed
    // request's result (recorded for the group, cursor unchanged). computeStates: compute
    // the states also when nothing changed.
    int sync_down_incremental(AppSyncContext* context, bool computeStates);
    // One condensed change: by its last action, a delete, or the handler of the item as
    // the service describes it now. An item without a record (created since the last
    // look, whatever came after) is created. `fetchFailed`, when given, is set when the
    // item could not be fetched for a reason other than its absence.
    int doSyncFileDown(int firstAction, int lastAction, int64_t fileid, int64_t mtime,
                       AppSyncContext* context, bool* fetchFailed = nullptr);

    // Server change handlers. Each one compares the item with its record and its local
    // copy; only a copy whose last-write time still equals the record's localSyncedDate
    // is replaced, moved or deleted, a copy the user changed is kept. Like the local
    // handlers, record writes and uploads of an edit below, they settle their own
    // failures (retry list, or a full sync asked through leftWorkUndone); their result
    // only tells what happened, so it is not [[nodiscard]].
    int handleServerCreate(const qorsync::CloudFile& item, AppSyncContext* context);
    int handleServerDelete(int64_t fileid, AppSyncContext* context);
    void handleServerDeleteFolder(const SyncedFile& record);
    int handleServerMove(const qorsync::CloudFile& item);
    int handleServerRecover(const qorsync::CloudFile& item);
    int handleServerRename(const qorsync::CloudFile& item);
    int handleServerUpdate(const qorsync::CloudFile& item);
    // The server refused an upload: the user's file goes to a conflict name (no byte is
    // dropped) and the server's file comes down under the file's own name.
    void handleUploadPermissionDenied(int64_t recordId, const std::u16string& path);

    // Sync states of every local item from the records (and the global file map).
    void doComputeSyncStates(const std::vector<LocalNode>* local,
                             const std::vector<ComparedRecord>* records, bool markMissingAsError);

    // Brings one server file down into `localPath` through a temporary file.
    // 0; kSyncModifiedWhileDownloading the user changed the local file meanwhile (kept;
    // its record keeps the version it was made on); kSyncLocalFsError the old copy was not replaced;
    // kSyncPermissionDenied refused; else the failing call's.
    // A download that failed for any reason but the user's change is queued for retry.
    // `unchangedTime`, when given, is the local copy's last-write time as a decision saw
    // it (0: no copy): a copy that differs now fails with kSyncModifiedWhileDownloading
    // before anything is fetched or recorded.
    [[nodiscard]] int doDownloadFile(const qorsync::CloudFile& item, const std::u16string& localPath,
                                     const uint64_t* unchangedTime = nullptr);

    // One upload attempt: slot, PUT, createFile, record. `existing` is the item a new
    // version replaces (or null).
    [[nodiscard]] int uploadFileImpl(int64_t parentId, const std::u16string& localPath,
                       const qorsync::CloudFile* existing, qorsync::CloudFile* out);
    // Up to three attempts while the file changes during the PUT, with the states.
    [[nodiscard]] int doUploadFile(int64_t parentId, const std::u16string& localPath,
                     const qorsync::CloudFile* existing, qorsync::CloudFile* out);
    // Finds or creates the server folders above the file, then uploads it.
    [[nodiscard]] int doUploadFile(const std::u16string& localPath);

    // Creates the folder of a local folder on the server below parentId and records it;
    // a name conflict with an existing server folder takes that folder.
    [[nodiscard]] int doCreateFolder(const std::u16string& localPath, int64_t parentId, qorsync::CloudFile* out);
    // Makes sure every folder of the relative path exists on the server.
    [[nodiscard]] int doCreateFolderPath(const std::string& relativePath, qorsync::CloudFile* out);

    // Whether the records hold an item at the relative path (a failed read: no).
    bool isRecorded(const std::string& relativePath);
    // Whether the records hold a folder at the relative path and a folder is there.
    bool isRecordedFolder(const std::string& relativePath);
    // Whether the local file at the relative path is the recorded, unchanged copy.
    bool isUnmodifiedSinceSync(const std::string& relativePath);
    // The recorded path of the one synced copy that now sits, unrecorded, at the relative
    // path (the user moved it and its old path is empty); "" when none or several match.
    std::string movedSyncedCopy(const std::string& relativePath);

    // Local change handlers: carry what the user did at a relative path to the server.
    // A server refusal is undone locally (restore, rename back, conflict copy); user
    // bytes are never deleted or overwritten.
    // 0; kSyncParentFolderMissing when a parent folder has no server id (the rest is
    // left); else the failing server folder creation's result.
    int handleLocalAdded(const std::string& relativePath);
    // A plain modification (oldPath == newPath), or a rename within one folder that
    // also changed the file. The result of the last step.
    int handleLocalModified(const std::string& oldPath, const std::string& newPath, AppSyncContext* context);
    // Deletes on the server what no longer exists locally at or below the path.
    void handleLocalRemove(const std::string& relativePath);
    // The server refused to delete the record's item: it comes back at fullPath.
    void handleLocalRemove_ServerPermissionDenied(const SyncedFile& record, const std::u16string& fullPath);
    void handleLocalRemovedAndModified(const std::string& oldPath, const std::string& newPath);
    // A rename or move within the group folder: a server rename or move.
    void handleLocalRenamed(const std::string& oldPath, const std::string& newPath);
    // The renames and moves of the batch of local changes about to be handled (relative
    // paths they leave and reach). A rename or move whose name is held on the server by
    // an item that leaves its path in the same batch (a swap, a rotation, a name freed
    // and taken) first sets that item aside under a temporary server name, and that
    // item's own rename then starts from there; a folder standing at a renamed folder's
    // old path is the item that arrived there, never the rename's leftover.
    void setBatchRenames(std::set<std::string> leaving, std::set<std::string> arriving);
    // Brings the records below a folder that moved from oldPath to newPath up to date
    // and finishes what was pending for them.
    void relocateChildren(int64_t folderId, const std::string& oldPath, const std::string& newPath);
    // Moves the record's server item into the server folder parentId under the name of
    // the relative path newPath: a rename, then a move (the move first when the new name
    // is taken in the old folder). `now` gets the record as the server holds the item
    // afterwards, also when a second step failed: its localPath where the item now is
    // (newPath when all went through), its synced time and status unchanged. 0, or the
    // result of the step that failed.
    [[nodiscard]] int moveItemOnServer(const SyncedFile& record, int64_t parentId, const std::string& newPath,
                                       SyncedFile* now);
    // The user replaced the record's item by one of the other kind. The server item goes
    // (to its trash) only while it is what the records hold: a file the recorded version,
    // a folder with nothing below it that the records do not hold as it is; the records
    // of it and of everything below it go with it. 0 when it went or was gone already;
    // kSyncFilenameConflict when the server holds more than the records (nothing is
    // deleted: both are kept by the next full sync); else the failing call's result.
    [[nodiscard]] int deleteReplacedItem(const SyncedFile& record);
    // Rewrites the record's localPath, and for a folder those of everything below it,
    // from one relative path to another, in one transaction. `self`, when given, is stored
    // as the record (at toPath) instead of its old row.
    [[nodiscard]] int moveRecordPaths(int64_t recordId, const std::string& fromPath, const std::string& toPath,
                                      bool folder, const SyncedFile* self = nullptr);
    // Deletes on the server what is recorded below the folder but no longer exists
    // locally (the same checks as a local deletion).
    void syncFolderContent(const SyncedFile& folder);
    // Brings one server item in step at `relativePath` as a full sync would, from its
    // record (or none) and the local entries at that path and at the record's: the same
    // reconciliation and carry-out on a picture of one item.
    [[nodiscard]] int reconcileItem(const qorsync::CloudFile& item, const std::string& relativePath, const SyncedFile* record);
    // Runs this group's queued retry tasks that are due.
    void handleRetryableTasks();
    // Whether a handler or a full sync left work that only a full sync finishes (a failed
    // server call whose record stays marked, a folder kept for items it still holds, a
    // full sync that ended before deciding).
    // An item set aside for a rename of the batch and not renamed on since is such work.
    bool leftWorkUndone() const { return undone_ || !outOfTheWay_.empty(); }
    // Downloads the server file named `name` in the server folder parentId.
    [[nodiscard]] int doDownloadFileByName(int64_t parentId, const std::string& name, const std::u16string& localPath);

    // Whether the relative path is a link or special file, or lies below one (or below
    // something that is no folder), or a status on the way cannot be read (lookUp); such
    // a path is logged and left to a full sync, which leaves it alone too. Nothing is ever
    // read, written or deleted through a link or an unknown. `last`, when given, gets
    // what the path itself names, and `lastFound` whether it exists.
    bool throughLink(const std::string& relativePath, qor::FileInfo* last = nullptr, bool* lastFound = nullptr);

    // What the file system says of a full path. Unknown (a status read that failed for
    // any reason but the path's absence) is logged with why, shows the path as failed and
    // makes the group's next round a full sync: nothing may be deleted or overwritten
    // because of it, on either side.
    qor::Presence lookUp(const std::u16string& path, qor::FileInfo* info = nullptr);

    // Every use of the folder database goes through here: a failed read or write is
    // logged and asks for a full sync of the group (leftWorkUndone), and the caller
    // fails that item. Returns rc.
    [[nodiscard]] int journal(int rc);

    std::u16string fullPath(const std::string& relativePath) const;
    // The path relative to the group folder; empty for the folder itself or a path
    // outside it.
    std::string relativePathUtf8(const std::u16string& fullPath) const;

private:
    // The work of doComputeSyncStates, on rows of either kind (ComparedRecord, SyncedState).
    template <class Record>
    void computeStates(const std::vector<LocalNode>& local, const std::vector<Record>& records,
                       bool markMissingAsError);
    // A full sync whose listing would delete more than half of the recorded copies (and
    // more than kMassDeletionFloor) lists again: local deletions of items that listing
    // holds are dropped. 0, or the second listing's failure (the sync ends).
    [[nodiscard]] int confirmMassDeletion(const std::string& session, const std::vector<ComparedRecord>& records,
                                          std::vector<SyncAction>& actions);
    static constexpr size_t kMassDeletionFloor = 10;
    // Deletes the temporary files (relative paths, as the scan found them) whose target
    // the records hold or the server lists (also a new file's, not recorded yet): the
    // engine's own leftovers, as it downloads only such files. A user's file of such a
    // name stays.
    void removeOwnTemporaries(const std::vector<std::string>& temporaries, const FullSyncSnapshot& snapshot);
    // Carries out reconciled actions through the record writes and watch-ignore marks here.
    friend class Propagator;

    [[nodiscard]] int recoverFolderTree(const qorsync::CloudFile& item);
    // The service's clock (its feed's "utime"); false when it could not be read.
    [[nodiscard]] bool readServerTime(int64_t* time);
    // Whether the records hold the item as it is (same parent, name and version) with
    // a local copy that was synced, so an event about it has nothing to bring.
    bool holdsInStep(const qorsync::CloudFile& item);
    // The relative path of the item's server place from its parent's record: 0,
    // kSyncParentFolderMissing without that record, kSyncSqliteError.
    [[nodiscard]] int serverPlaceOf(const qorsync::CloudFile& item, std::string* relativePath);
    // Uploads a file the user changed as the next version of its record's item.
    int uploadChangedCopy(const SyncedFile& record, const std::u16string& path);
    // Takes a local file out of its name into a temporary name beside it (*aside): from
    // then on a save by that name makes a new file, and the copy set aside can be checked
    // with nothing able to change it unseen. The Win32 code of the move.
    [[nodiscard]] uint32_t setAside(const std::u16string& path, std::u16string* aside);
    // Ends a copy set aside: deleted when it still has *unchangedTime (the copy a decision
    // saw). Otherwise it goes back to `back`; when `back` is taken, a changed copy is kept
    // beside it under a conflict name and an unchanged one stays where it is (an engine
    // temporary the next full sync removes). Anything not deleted is compared again by the
    // next round.
    SetAsideEnd settleSetAside(const std::u16string& aside, const uint64_t* unchangedTime, const std::u16string& back);
    // Deletes the local file at `path` only when it is the copy a decision saw (last-write
    // time `unchangedTime`), checked once it has left its name (setAside), so no save can
    // land unseen. A file already gone counts as deleted; one that could not be set aside
    // is Undeletable.
    SetAsideEnd deleteUnchangedCopy(const std::u16string& path, uint64_t unchangedTime);
    // Moves a local item to a free conflict name made from `beside`, never over an existing
    // path; `keptAs` gets that name.
    [[nodiscard]] int moveToConflictName(const std::u16string& from, const std::u16string& beside,
                                         std::u16string* keptAs = nullptr);
    // Marks the record (if any) partial; false when that could not be written.
    [[nodiscard]] bool markPartial(int64_t recordId);
    // Writes the item's record (journal). A caller whose item's record could not be
    // written fails that item: nothing reports it done.
    [[nodiscard]] int saveRecord(const qorsync::CloudFile& item, const std::string& relativePath, uint64_t localTime,
                   int status);
    // Records the item at relativePath for a local copy that does not hold the item's
    // current version: name and place come from the item, the version (hash, size,
    // version number, server time, modifier) from `bytes`, the record of what the copy
    // holds (none: no version, an empty hash). A record's hash is always that of the
    // bytes on disk, so a newer server version is never taken for the copy's.
    [[nodiscard]] int saveMovedRecord(const SyncedFile* bytes, const qorsync::CloudFile& item, const std::string& relativePath,
                        uint64_t localTime, int status);
    // Deletes the record's server item for a local deletion. A file whose server version
    // is not the recorded one is left on the server (the record goes, so the next sync
    // brings that version down). 0 deleted or already gone (record removed);
    // kSyncPermissionDenied refused; any other failure keeps the record, so the deletion
    // is tried again. A record whose download never completed is no deletion: 0, record
    // kept, and the group's next round is a full sync.
    [[nodiscard]] int deleteServerItem(const SyncedFile& record);
    // The record's item as the server has it now, or the call's failure.
    [[nodiscard]] int fetchItem(int64_t id, qorsync::CloudFile& item);
    // Moves a local file or folder, never over an existing path; both paths go into the
    // watch-ignore set first. 0, or the Win32 code of the failed move.
    [[nodiscard]] uint32_t moveLocalPath(const std::u16string& from, const std::u16string& to);
    // Uploads a new or changed local file into parentId after reading the server item of
    // its record: a server version newer than the record marks the record a resolved
    // conflict (kSyncedConflict); a refusal (kSyncPermissionDenied) of a recorded file
    // makes a conflict copy.
    int uploadLocalEdit(int64_t parentId, const std::u16string& path, const SyncedFile* record);
    // After the server renamed the record's item into `renamed`: the local item follows
    // a server move made meanwhile, the records follow, then the pending transfer.
    void renamedOnServer(const SyncedFile& record, const qorsync::CloudFile& renamed, const std::string& oldPath,
                         const std::string& newPath, bool modified);
    // A local move between folders: a server move into the new folder's item.
    void moveOnServer(const SyncedFile& record, const std::string& oldPath, const std::string& newPath,
                      bool modified);
    // The name at relativePath is held on the server by the item recorded there, which
    // leaves that path in this batch: renames it to its temporary name and notes it, so
    // the item `movingId` can take the name. False when that is not the case or failed.
    bool makeWayOnServer(int64_t movingId, const std::string& relativePath);
    // The local path a server item is to take holds the unchanged copy of another item
    // that the server no longer has there (it moved, was renamed or deleted): that copy
    // moves to its temporary name beside it, its record following, and the item's own
    // change takes it on from there. False when the path holds anything else.
    bool makeWayLocally(int64_t movingId, const std::string& relativePath);
    // Server id of a relative folder path from the records (0 for the root), or -1.
    int64_t recordedFolderId(const std::string& relativeFolder);
    std::string sid();

    SyncHost& host_;
    int64_t groupId_;
    std::u16string folder_;
    FolderDB db_;
    bool undone_ = false;
    // The batch's renames (setBatchRenames), and the items set aside on the server for
    // them: the path they left -> record id.
    std::set<std::string> leaving_;
    std::set<std::string> arriving_;
    std::map<std::string, int64_t> outOfTheWay_;
};

// The last-write FILETIME of a path, 0 when it cannot be read.
uint64_t lastWriteTimeOf(const std::u16string& path);
// Deletes a file, clearing its read-only attribute first; the Win32 error.
[[nodiscard]] uint32_t deleteLocalFile(const std::u16string& path);

// The watch-ignore key of a move the engine makes: its two full paths joined by a NUL,
// which no path holds. The local change routing tells the engine's move from a user's
// rename of the same item right after it by this key.
std::u16string ownMoveKey(const std::u16string& from, const std::u16string& to);
// Notes a move the engine is about to make: both paths and the move itself go into the
// host's watch-ignore set.
void noteOwnMove(SyncHost& host, const std::u16string& from, const std::u16string& to);

// Moves source to target (never replacing), retrying a locked file (sharing violation,
// access denied) a few times with growing waits through the host's stop-aware wait,
// so a file held open elsewhere costs seconds, not minutes. Notes the move
// (noteOwnMove) before each attempt. lastError gets the last attempt's Win32 code.
[[nodiscard]] bool retryableMoveFile(SyncHost& host, const std::u16string& source, const std::u16string& target,
                       uint32_t* lastError);
constexpr int kLockedMoveAttempts = 5;

// Downloads the item again when it is not in step yet; 0 when done.
[[nodiscard]] int retryDownload(SyncController& controller, int64_t fileId);
