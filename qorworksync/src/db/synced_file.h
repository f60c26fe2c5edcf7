#pragma once
// SyncedFile: one row of a folder database's files_table, the cloud metadata last
// seen for an item with a local copy and the state of that copy.

#include <cstdint>
#include <string>

#include "qorworksync/include/qorworksync/cloud_records.h"

// State of a local copy, kept in localSyncedStatus.
enum LocalSyncedStatus : int {
    kSyncedComplete = 0,
    kSyncedPartial = 1,
    kSyncedDownloadFailed = 2,
    kSyncedDeletePending = 3,
    kSyncedRenamePending = 4,
    kSyncedUpdatePending = 5,
    kSyncedMovePending = 6,
    kSyncedConflict = 7,
};

// "complete", "partial", "download_failed", "delete_pending", "rename_pending",
// "update_pending", "move_pending"; "unknown" for any other code.
const char* syncStatusName(int status);

struct SyncedFile {
    int64_t id = 0;
    int64_t fileId = 0;
    int64_t parentId = 0;  // 0: the group's root folder
    std::string fname;
    int64_t fsize = 0;
    std::string ftype;  // "folder" for folders
    int64_t ctime = 0;
    int64_t mtime = 0;
    int fver = 0;
    std::string fsha;
    bool deleted = false;
    std::string secure_guid;
    std::string creator;   // the creator's cloud user id as decimal text
    std::string modifier;  // the modifier's cloud user id as decimal text
    std::string localPath;  // UTF-8, relative to the group folder, joined with '/'
    int64_t localSyncedDate = 0;  // FILETIME of the local copy when last synced
    int localSyncedStatus = kSyncedComplete;
};

// What the sync states are computed from: a row's id, path and sync columns only. Every
// round that handled a change reads them for the whole folder.
struct SyncedState {
    int64_t id = 0;
    std::string localPath;
    int64_t localSyncedDate = 0;
    int localSyncedStatus = kSyncedComplete;
};

// Whether a local file whose last-write time is `lastWriteTime` is the copy the record
// was synced with: not changed since, and not a user's edit that waits for its upload.
// The one test every sync road uses before it replaces, moves or deletes a local copy.
// (Any row holding the sync columns: a SyncedFile, or the sync's compared form of one.)
template <class Record>
inline bool isSyncedCopy(const Record& record, uint64_t lastWriteTime) {
    return lastWriteTime != 0 && lastWriteTime == static_cast<uint64_t>(record.localSyncedDate) &&
           record.localSyncedStatus != kSyncedUpdatePending;
}

// Whether the record's download is unfinished or failed: no complete local copy came of
// it, so that copy's absence is no deletion by the user, and only a comparison of both
// sides decides about the file.
template <class Record>
inline bool awaitsDownload(const Record& record) {
    return record.localSyncedStatus == kSyncedPartial || record.localSyncedStatus == kSyncedDownloadFailed;
}

// The folder-database row of a cloud item with a local copy at localPath (relative to
// its group folder) in the given state; creator and modifier as decimal user ids.
SyncedFile syncedFileOf(const qorsync::CloudFile& file, const std::string& localPath,
                        int64_t localSyncedDate, int status);
