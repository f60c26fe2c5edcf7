/*
 * Builds a files_table row by copying the cloud item's metadata and adding the three values that
 * describe the local copy.
 */
#include "qorworksync/src/db/synced_file.h"

SyncedFile syncedFileOf(const qorsync::CloudFile& file, const std::string& localPath,
                        int64_t localSyncedDate, int status) {
    SyncedFile row;
    row.id = file.id;
    row.fileId = file.fileid;
    row.parentId = file.parentid;
    row.fname = file.fname;
    row.fsize = file.fsize;
    row.ftype = file.ftype;
    row.ctime = file.ctime;
    row.mtime = file.mtime;
    row.fver = file.fver;
    row.fsha = file.fsha;
    row.deleted = file.deleted;
    row.secure_guid = file.secure_guid;
    // The cloud record holds numeric user ids but the row holds text, so 7001 becomes "7001".
    row.creator = std::to_string(file.creator.id);
    row.modifier = std::to_string(file.modifier.id);
    row.localPath = localPath;
    row.localSyncedDate = localSyncedDate;
    row.localSyncedStatus = status;
    return row;
}
