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
#include <string>
#include <vector>

#include "qorworksync/src/cloud/cloud_records.h"
#include "qorworksync/src/db/folder_db.h"
#include "qorworksync/src/db/synced_file.h"
#include "qorworksync/src/sync/discovery.h"
#include "qorworksync/src/sync/reconcile.h"
#include "qorworksync/src/sync/sync_host.h"

class SyncController {
public:
    SyncController(SyncHost& host, int64_t groupId, std::u16string folder);
    ~SyncController();
    SyncController(const SyncController&) = delete;
    SyncController& operator=(const SyncController&) = delete;

    // Opens the folder database and matches its group id (FolderDB::checkGroupId). A
    // controller made without a group (id 0) only opens a database that exists: it
    // never creates one in a folder the engine did not make for a group.
    int checkGroupId();
    void closeLocalDB();

    int64_t groupId() const { return groupId_; }
    const std::u16string& folder() const { return folder_; }
    FolderDB& db() { return db_; }

    // The full sync (discovery, reconciliation, propagation). 8 without a session;
    // the listing's result when it failed (then nothing was changed on either side);
    // 4 when the records cannot be read; kSyncGeneralError when stopped; else 0.
    int sync(AppSyncContext* context);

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
    // is replaced, moved or deleted, a copy the user changed is kept.
    int handleServerCreate(const CloudFile& item, AppSyncContext* context);
    int handleServerDelete(int64_t fileid, AppSyncContext* context);
    void handleServerDeleteFolder(const SyncedFile& record);
    int handleServerMove(const CloudFile& item);
    int handleServerRecover(const CloudFile& item);
    int handleServerRename(const CloudFile& item);
    int handleServerUpdate(const CloudFile& item);
    // The server refused an upload: the user's file goes to a conflict name (no byte is
    // dropped) and the server's file comes down under the file's own name.
    void handleUploadPermissionDenied(int64_t recordId, const std::u16string& path);

    // Sync states of every local item from the records (and the global file map).
    void doComputeSyncStates(const std::vector<LocalNode>* local,
                             const std::vector<SyncedFile>* records, bool markMissingAsError);

    // Brings one server file down into `localPath` through a temporary file.
    // 0; 12 the user changed the local file meanwhile (kept; its record waits for an
    // upload); 15 the old copy was not replaced; 28 refused; else the failing call's.
    int doDownloadFile(const CloudFile& item, const std::u16string& localPath);

    // One upload attempt: slot, PUT, createFile, record. `existing` is the item a new
    // version replaces (or null).
    int uploadFileImpl(int64_t parentId, const std::u16string& localPath,
                       const CloudFile* existing, CloudFile* out);
    // Up to three attempts while the file changes during the PUT, with the states.
    int doUploadFile(int64_t parentId, const std::u16string& localPath,
                     const CloudFile* existing, CloudFile* out);
    // Finds or creates the server folders above the file, then uploads it.
    int doUploadFile(const std::u16string& localPath);

    // Creates the folder of a local folder on the server below parentId and records it;
    // a name conflict with an existing server folder takes that folder.
    int doCreateFolder(const std::u16string& localPath, int64_t parentId, CloudFile* out);
    // Makes sure every folder of the relative path exists on the server.
    int doCreateFolderPath(const std::string& relativePath, CloudFile* out);

    // Whether the local file at the relative path is the recorded, unchanged copy.
    bool isUnmodifiedSinceSync(const std::string& relativePath);

    std::u16string fullPath(const std::string& relativePath) const;
    // The path relative to the group folder; empty for the folder itself or a path
    // outside it.
    std::string relativePathUtf8(const std::u16string& fullPath) const;

private:
    int propagate(FullSyncSnapshot& snapshot, const std::vector<SyncAction>& actions,
                  AppSyncContext* context);
    int carryOut(FullSyncSnapshot& snapshot, const SyncAction& action, AppSyncContext* context);
    // Rewrites the record's localPath, and for a folder those of everything below it,
    // from one relative path to another, in one transaction.
    int moveRecordPaths(int64_t recordId, const std::string& fromPath, const std::string& toPath,
                        bool folder);
    int recoverFolderTree(const CloudFile& item);
    // Uploads a file the user changed as the next version of its record's item.
    int uploadChangedCopy(const SyncedFile& record, const std::u16string& path);
    int makeLocalFolder(const SyncAction& action);
    int moveLocal(const SyncAction& action);
    // Moves a local item to a free conflict name; `keptAs` gets that name.
    int moveAside(const std::u16string& path, std::u16string* keptAs = nullptr);
    int compareOrKeepBoth(const SyncAction& action);
    // Equal bytes are recorded; otherwise the local file moves to a conflict name and the
    // server's file comes down.
    int keepBoth(const CloudFile& item, const std::u16string& path);
    int deleteLocal(const SyncAction& action);
    int deleteServer(const SyncAction& action);
    int uploadNew(FullSyncSnapshot& snapshot, const SyncAction& action);
    // The server id of a relative folder path in the snapshot (0 for the root), or
    // kMissingId.
    int64_t serverFolderId(const FullSyncSnapshot& snapshot, const std::string& relativeFolder) const;
    int saveRecord(const CloudFile& item, const std::string& relativePath, uint64_t localTime,
                   int status);
    std::string sid();

    SyncHost& host_;
    int64_t groupId_;
    std::u16string folder_;
    FolderDB db_;
};

// The last-write FILETIME of a path, 0 when it cannot be read.
uint64_t lastWriteTimeOf(const std::u16string& path);
// Deletes a file, clearing its read-only attribute first; the Win32 error.
uint32_t deleteLocalFile(const std::u16string& path);
