#include "qorworksync/src/db/file_db.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstdlib>
#include <set>

#include "platform/text/text.h"
#include "qorworksync/src/cloud/cloud_records.h"  // kMissingId only
#include "platform/sqlite/sqlite.h"
#include "qorworksync/src/errors.h"
#include "qorworksync/src/logger.h"

namespace {

using Id = long long;
using qor::sqlite::Statement;

constexpr const char* kCreateTable =
    "CREATE TABLE files_table(id INTEGER PRIMARY KEY, fileId INTEGER NOT NULL, "
    "parentId INTEGER NOT NULL, fname TEXT, fsize INTEGER NOT NULL, ftype TEXT NOT NULL, "
    "ctime INTEGER NOT NULL, mtime INTEGER NOT NULL, fver INTEGER NOT NULL, fsha TEXT, "
    "deleted INTEGER NOT NULL, secure_guid TEXT, creator TEXT, modifier TEXT, "
    "localPath TEXT NOT NULL, localSyncedDate INTEGER NOT NULL, "
    "localSyncedStatus INTEGER NOT NULL)";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS files_table_idx_localpath ON files_table(localPath)";
// Finds a synced copy by its identity when the watcher lost its move.
constexpr const char* kCreateSyncedDateIndex =
    "CREATE INDEX IF NOT EXISTS files_table_idx_synceddate ON files_table(localSyncedDate)";

// Inserts the row, or rewrites every column but the id when the id exists.
constexpr const char* kUpsert =
    "INSERT INTO files_table(id, fileId, parentId, fname, fsize, ftype, ctime, mtime, fver, "
    "fsha, deleted, secure_guid, creator, modifier, localPath, localSyncedDate, "
    "localSyncedStatus) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET fileId=excluded.fileId, parentId=excluded.parentId, "
    "fname=excluded.fname, fsize=excluded.fsize, ftype=excluded.ftype, ctime=excluded.ctime, "
    "mtime=excluded.mtime, fver=excluded.fver, fsha=excluded.fsha, deleted=excluded.deleted, "
    "secure_guid=excluded.secure_guid, creator=excluded.creator, modifier=excluded.modifier, "
    "localPath=excluded.localPath, localSyncedDate=excluded.localSyncedDate, "
    "localSyncedStatus=excluded.localSyncedStatus";

std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string();
}

// The current row, each column by its name (any letter case) into the member of the
// same name; numbers from their decimal text, NULL as 0 or "".
SyncedFile readRow(sqlite3_stmt* stmt) {
    SyncedFile row;
    const std::pair<const char*, int64_t*> int64s[] = {
        {"id", &row.id},         {"fileId", &row.fileId}, {"parentId", &row.parentId},
        {"fsize", &row.fsize},   {"ctime", &row.ctime},   {"mtime", &row.mtime},
        {"localSyncedDate", &row.localSyncedDate}};
    const std::pair<const char*, int*> ints[] = {{"fver", &row.fver},
                                                 {"localSyncedStatus", &row.localSyncedStatus}};
    const std::pair<const char*, std::string*> texts[] = {
        {"fname", &row.fname},     {"ftype", &row.ftype},         {"fsha", &row.fsha},
        {"secure_guid", &row.secure_guid}, {"creator", &row.creator}, {"modifier", &row.modifier},
        {"localPath", &row.localPath}};
    const int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        const std::string text = columnText(stmt, c);
        for (const auto& [column, member] : int64s) {
            if (strcasecmp(name, column) == 0) *member = std::strtoll(text.c_str(), nullptr, 10);
        }
        for (const auto& [column, member] : ints) {
            if (strcasecmp(name, column) == 0) *member = std::atoi(text.c_str());
        }
        for (const auto& [column, member] : texts) {
            if (strcasecmp(name, column) == 0) *member = text;
        }
        if (strcasecmp(name, "deleted") == 0) row.deleted = std::strtoll(text.c_str(), nullptr, 10) != 0;
    }
    return row;
}

// Runs a prepared SELECT on files_table and appends its rows; false on failure.
bool readRows(Statement& query, std::vector<SyncedFile>& rows) {
    if (!query.prepared()) return false;
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        SyncedFile row = readRow(query.get());
        if (row.id != kMissingId) rows.push_back(std::move(row));
    }
    return rc == SQLITE_DONE;
}

// A lookup's answer: the last matching row, or ids kMissingId when none matched.
int lookup(Statement& query, SyncedFile* out) {
    out->id = kMissingId;
    out->fileId = kMissingId;
    std::vector<SyncedFile> rows;
    if (!readRows(query, rows)) return kSyncSqliteError;
    if (!rows.empty()) *out = std::move(rows.back());
    return kSyncOk;
}

// Appends the rows below parentId, expanding each folder at most once.
bool collectChildren(sqlite3* db, int64_t parentId, std::vector<SyncedFile>& rows,
                     std::set<int64_t>& expanded) {
    if (!expanded.insert(parentId).second) return true;
    Statement query(db, "SELECT * FROM files_table WHERE parentId=?");
    query.bind(1, parentId);
    const size_t first = rows.size();
    if (!readRows(query, rows)) return false;
    const size_t last = rows.size();
    for (size_t i = first; i < last; ++i) {
        if (rows[i].ftype != "folder") continue;
        const int64_t folder = rows[i].id;
        if (!collectChildren(db, folder, rows, expanded)) return false;
    }
    return true;
}

}  // namespace

const char* syncStatusName(int status) {
    static const char* const kNames[] = {"complete",       "partial",        "download_failed",
                                         "delete_pending", "rename_pending", "update_pending",
                                         "move_pending"};
    return (status >= kSyncedComplete && status <= kSyncedMovePending) ? kNames[status] : "unknown";
}

int FileDB::createTables() {
    bool exists = false;
    if (qor::sqlite::hasObject(db_, "files_table", &exists) != SQLITE_OK) return kSyncSqliteError;
    if (!exists && sqlite3_exec(db_, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return kSyncCreateTableFailed;
    }
    for (const char* index : {kCreateIndex, kCreateSyncedDateIndex}) {
        if (sqlite3_exec(db_, index, nullptr, nullptr, nullptr) != SQLITE_OK) return kSyncCreateIndexFailed;
    }
    return kSyncOk;
}

int FileDB::findById(int64_t id, SyncedFile* out) {
    if (!out) return kSyncInvalidArguments;
    if (id == 0) {
        *out = SyncedFile();
        return kSyncOk;
    }
    Statement query(db_, "SELECT * FROM files_table WHERE id=?");
    query.bind(1, id);
    return lookup(query, out);
}

int FileDB::findByFileId(int64_t fileId, SyncedFile* out) {
    if (!out) return kSyncInvalidArguments;
    Statement query(db_, "SELECT * FROM files_table WHERE fileId=?");
    query.bind(1, fileId);
    return lookup(query, out);
}

int FileDB::findByPath(const std::string& localPath, SyncedFile* out) {
    if (!out) return kSyncInvalidArguments;
    Statement query(db_, "SELECT * FROM files_table WHERE localPath=?");
    query.bind(1, localPath);
    return lookup(query, out);
}

int FileDB::findByPath(const std::u16string& localPath, SyncedFile* out) {
    return findByPath(qor::u8(localPath), out);
}

int FileDB::getAll(std::vector<SyncedFile>& rows) {
    Statement query(db_, "SELECT * FROM files_table");
    return readRows(query, rows) ? kSyncOk : kSyncSqliteError;
}

int FileDB::findBySyncedCopy(int64_t size, int64_t syncedDate, std::vector<SyncedFile>& rows) {
    Statement query(db_, "SELECT * FROM files_table WHERE localSyncedDate=? AND fsize=? AND ftype<>'folder'");
    query.bind(1, syncedDate).bind(2, size);
    return readRows(query, rows) ? kSyncOk : kSyncSqliteError;
}

int FileDB::getChildren(int64_t parentId, std::vector<SyncedFile>& rows) {
    std::set<int64_t> expanded;
    return collectChildren(db_, parentId, rows, expanded) ? kSyncOk : kSyncSqliteError;
}

int FileDB::save_synced_file(const SyncedFile& row) {
    const int status = row.localSyncedStatus;
    SYNC_LOG_INFO("Save synced file %s to %s, at %lld", row.fname.c_str(), syncStatusName(status),
                  static_cast<Id>(row.localSyncedDate));
    Statement upsert(db_, kUpsert);
    upsert.bind(1, row.id).bind(2, row.fileId).bind(3, row.parentId).bind(4, row.fname);
    upsert.bind(5, row.fsize).bind(6, row.ftype).bind(7, row.ctime).bind(8, row.mtime);
    upsert.bind(9, row.fver).bind(10, row.fsha).bind(11, row.deleted ? 1 : 0);
    upsert.bind(12, row.secure_guid).bind(13, row.creator).bind(14, row.modifier);
    upsert.bind(15, row.localPath).bind(16, row.localSyncedDate).bind(17, status);
    const int rc = upsert.step();
    if (rc != SQLITE_DONE) {
        SYNC_LOG_ERROR("FAILED: Save synced file of %s/%lld, sqlite error=%d", row.fname.c_str(),
                       static_cast<Id>(row.id), rc);
        return kSyncSqliteError;
    }
    SYNC_LOG_DEBUG("SUCCESS: Save synced file of %s/%lld to %s", row.fname.c_str(), static_cast<Id>(row.id),
                   syncStatusName(status));
    return kSyncOk;
}

int FileDB::remove_synced_file(int64_t id) {
    SYNC_LOG_INFO("Remove synced file record %lld", static_cast<Id>(id));
    Statement remove(db_, "DELETE FROM files_table WHERE id=?");
    if (!remove.prepared()) return kSyncSqliteError;
    const int rc = remove.bind(1, id).step();
    if (rc != SQLITE_DONE) {
        SYNC_LOG_ERROR("FAILED: remove synced file %lld, sqlite error=%d", static_cast<Id>(id), rc);
        return kSyncSqliteError;
    }
    SYNC_LOG_DEBUG("SUCCESS: remove synced file %lld", static_cast<Id>(id));
    return kSyncOk;
}

int FileDB::rename(const SyncedFile& row, const std::string& newName) {
    const size_t slash = row.localPath.rfind('/');
    const std::string newPath =
        slash == std::string::npos ? newName : row.localPath.substr(0, slash + 1) + newName;
    Statement update(db_, "UPDATE files_table SET fname=?, localPath=? WHERE id=?");
    if (!update.prepared()) return kSyncSqliteError;
    if (update.bind(1, newName).bind(2, newPath).bind(3, row.id).step() != SQLITE_DONE) {
        SYNC_LOG_ERROR("Failed to rename %s to %s", row.localPath.c_str(), newPath.c_str());
        return kSyncSqliteError;
    }
    return kSyncOk;
}

int FileDB::updateSyncPath(int64_t id, const std::string& localPath) {
    Statement update(db_, "UPDATE files_table SET localPath=? WHERE id=?");
    if (!update.prepared()) return kSyncSqliteError;
    if (update.bind(1, localPath).bind(2, id).step() != SQLITE_DONE) {
        SYNC_LOG_ERROR("Failed to update sync path %s", localPath.c_str());
        return kSyncSqliteError;
    }
    return kSyncOk;
}

int FileDB::updateSyncStatus(int64_t id, int status) {
    SYNC_LOG_INFO("Mark file record %lld %s", static_cast<Id>(id), syncStatusName(status));
    Statement update(db_, "UPDATE files_table SET localSyncedStatus=? WHERE id=?");
    if (!update.prepared()) return kSyncSqliteError;
    const int rc = update.bind(1, status).bind(2, id).step();
    if (rc != SQLITE_DONE) {
        SYNC_LOG_ERROR("FAILED: mark file %lld %s, sqlite error=%d", static_cast<Id>(id),
                       syncStatusName(status), rc);
        return kSyncSqliteError;
    }
    SYNC_LOG_DEBUG("SUCCESS: mark file %lld %s", static_cast<Id>(id), syncStatusName(status));
    return kSyncOk;
}
