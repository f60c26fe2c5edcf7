/*
 * Reads and writes the rows of files_table through prepared statements that are kept between
 * calls. A public method opens a Use for one Query, binds its values and steps it; reads then go
 * through columnsOf and readRow, which fill a SyncedFile by column name, while getStates reads its
 * four columns by position. The kept statements are shared state, so two uses of the same Query
 * must not overlap. createTables has to succeed before the other methods can work, because
 * preparing their statements needs the table to exist.
 */
#include "qorworksync/src/db/file_db.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstdlib>
#include <iterator>
#include <set>

#include "platform/sqlite/sqlite.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_records.h"  // kMissingId only
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/logger.h"

using namespace qorsync;

namespace {

using Id = long long;
using qor::sqlite::Statement;

// There is no IF NOT EXISTS here because createTables looks for the table first. As INTEGER
// PRIMARY KEY, id is SQLite's own row key, so lookups by id need no further index.
constexpr const char* kCreateTable =
    "CREATE TABLE files_table(id INTEGER PRIMARY KEY, fileId INTEGER NOT NULL, "
    "parentId INTEGER NOT NULL, fname TEXT, fsize INTEGER NOT NULL, ftype TEXT NOT NULL, "
    "ctime INTEGER NOT NULL, mtime INTEGER NOT NULL, fver INTEGER NOT NULL, fsha TEXT, "
    "deleted INTEGER NOT NULL, secure_guid TEXT, creator TEXT, modifier TEXT, "
    "localPath TEXT NOT NULL, localSyncedDate INTEGER NOT NULL, "
    "localSyncedStatus INTEGER NOT NULL)";
// The index is not UNIQUE, so two rows may hold the same localPath; lookup then decides which one
// is returned. Neither index covers fileId or parentId, so the queries on those columns read
// through the table.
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

// A column of files_table and the member of SyncedFile it fills (one of the four).
struct Column {
    const char* name;
    int64_t SyncedFile::*int64;
    int SyncedFile::*int32;
    std::string SyncedFile::*text;
    bool SyncedFile::*flag;
};

// A new column needs an entry here and also a place in kCreateTable, in both lists of kUpsert, in
// the binds of save_synced_file and in tableShapes of folder_db.cpp. The order of entries is free,
// since matching goes by name.
const Column kColumns[] = {
    {"id", &SyncedFile::id, nullptr, nullptr, nullptr},
    {"fileId", &SyncedFile::fileId, nullptr, nullptr, nullptr},
    {"parentId", &SyncedFile::parentId, nullptr, nullptr, nullptr},
    {"fname", nullptr, nullptr, &SyncedFile::fname, nullptr},
    {"fsize", &SyncedFile::fsize, nullptr, nullptr, nullptr},
    {"ftype", nullptr, nullptr, &SyncedFile::ftype, nullptr},
    {"ctime", &SyncedFile::ctime, nullptr, nullptr, nullptr},
    {"mtime", &SyncedFile::mtime, nullptr, nullptr, nullptr},
    {"fver", nullptr, &SyncedFile::fver, nullptr, nullptr},
    {"fsha", nullptr, nullptr, &SyncedFile::fsha, nullptr},
    {"deleted", nullptr, nullptr, nullptr, &SyncedFile::deleted},
    {"secure_guid", nullptr, nullptr, &SyncedFile::secure_guid, nullptr},
    {"creator", nullptr, nullptr, &SyncedFile::creator, nullptr},
    {"modifier", nullptr, nullptr, &SyncedFile::modifier, nullptr},
    {"localPath", nullptr, nullptr, &SyncedFile::localPath, nullptr},
    {"localSyncedDate", &SyncedFile::localSyncedDate, nullptr, nullptr, nullptr},
    {"localSyncedStatus", nullptr, &SyncedFile::localSyncedStatus, nullptr, nullptr},
};

// The member of each column of a prepared statement, matched by name in any letter
// case once per statement (null for a column SyncedFile has no member for).
std::vector<const Column*> columnsOf(sqlite3_stmt* stmt) {
    std::vector<const Column*> columns(static_cast<size_t>(sqlite3_column_count(stmt)), nullptr);
    for (size_t c = 0; c < columns.size(); ++c) {
        const char* name = sqlite3_column_name(stmt, static_cast<int>(c));
        for (const Column& column : kColumns) {
            // The pointers aim into the static kColumns, so they stay valid for as long as a
            // caller keeps the vector.
            if (name && strcasecmp(name, column.name) == 0) columns[c] = &column;
        }
    }
    return columns;
}

// The current row: numbers from their decimal text, NULL as 0 or "".
SyncedFile readRow(sqlite3_stmt* stmt, const std::vector<const Column*>& columns) {
    SyncedFile row;
    for (size_t c = 0; c < columns.size(); ++c) {
        const Column* column = columns[c];
        if (!column) continue;
        const int index = static_cast<int>(c);
        // The text must be fetched before sqlite3_column_bytes is asked for its length, since this
        // call may convert the value. SQLite owns the buffer only until the next step, which is
        // why the text is copied into the row.
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
        if (column->text) {
            if (text) (row.*column->text).assign(text, static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
            continue;
        }
        // Parsing stops at the first character that is no digit, so a stored "12abc" reads 12 and
        // a text without leading digits reads 0.
        const int64_t number = text ? std::strtoll(text, nullptr, 10) : 0;
        if (column->int64) row.*column->int64 = number;
        if (column->int32) row.*column->int32 = static_cast<int>(text ? std::atoi(text) : 0);
        if (column->flag) row.*column->flag = number != 0;
    }
    return row;
}

// Runs a prepared SELECT on files_table and appends its rows; false on failure.
bool readRows(Statement& query, std::vector<SyncedFile>& rows) {
    // The check comes before columnsOf, which needs a compiled statement to ask for its columns.
    if (!query.prepared()) return false;
    const std::vector<const Column*> columns = columnsOf(query.get());
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        SyncedFile row = readRow(query.get(), columns);
        if (row.id != kMissingId) rows.push_back(std::move(row));
    }
    // The loop ends on a finished result or on an error, and only SQLITE_DONE means that the rows
    // are complete. After an error, the rows read so far stay in the vector.
    return rc == SQLITE_DONE;
}

// A lookup's answer: the last matching row, or ids kMissingId when none matched.
int lookup(Statement& query, SyncedFile* out) {
    // Both ids are set before the query runs, so they read as missing after a failure too. The
    // other members of out keep their old values unless a row is found.
    out->id = kMissingId;
    out->fileId = kMissingId;
    std::vector<SyncedFile> rows;
    if (!readRows(query, rows)) return kSyncSqliteError;
    // fileId and localPath are not unique: if rows 5 and 9 share a path and SQLite returns them in
    // that order, row 9 is the answer.
    if (!rows.empty()) *out = std::move(rows.back());
    return kSyncOk;
}

// The text of each FileDB::Query, in its order.
constexpr const char* kSql[] = {
    "SELECT * FROM files_table WHERE id=?",
    "SELECT * FROM files_table WHERE fileId=?",
    "SELECT * FROM files_table WHERE localPath=?",
    "SELECT count(*) FROM files_table",
    "SELECT * FROM files_table",
    "SELECT id, localPath, localSyncedDate, localSyncedStatus FROM files_table",
    "SELECT * FROM files_table WHERE localSyncedDate=? AND fsize=? AND ftype<>'folder'",
    "SELECT * FROM files_table WHERE parentId=?",
    kUpsert,
    "DELETE FROM files_table WHERE id=?",
    "UPDATE files_table SET fname=?, localPath=? WHERE id=?",
    "UPDATE files_table SET localPath=? WHERE id=?",
    "UPDATE files_table SET localSyncedStatus=? WHERE id=?",
};

}  // namespace

// One use of a kept statement, prepared when its slot is empty. At the end of the use
// the statement is reset (a SELECT left part-way would hold its read snapshot open) and
// unbound (texts are bound without a copy); one whose preparing or binding failed is
// dropped instead, since a Statement answers its first failure for good: the next use
// prepares it afresh.
class FileDB::Use {
public:
    Use(FileDB& owner, Query query) : slot_(owner.statements_[query]) {
        // This catches a Query added without its text, or the reverse, but not two entries in the
        // wrong order; kSql has to follow the enum by hand.
        static_assert(std::size(kSql) == kQueries);
        if (!slot_) slot_ = std::make_unique<Statement>(owner.db_, kSql[query]);
    }
    ~Use() {
        // The error is checked first because a dropped statement needs neither reset nor
        // unbinding. Emptying the slot is what makes the next constructor prepare it again.
        if (slot_->error() != SQLITE_OK) {
            slot_.reset();
            return;
        }
        slot_->reset();
        sqlite3_clear_bindings(slot_->get());
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Statement& operator*() const { return *slot_; }
    Statement* operator->() const { return slot_.get(); }

private:
    // Refers to the owner's slot rather than owning a statement, so dropping it here empties the
    // entry in statements_. A Use must therefore not outlive its FileDB.
    std::unique_ptr<Statement>& slot_;
};

// Nothing is prepared here, so the object can be built on a database that has no files_table yet;
// FolderDB does so and then calls createTables.
FileDB::FileDB(sqlite3* db) : db_(db) {}

FileDB::~FileDB() = default;

// Appends the direct children first and then descends into the folders among them. With folders 2
// and 3 under 1, and file 4 under 2, asking for 1 appends 2, 3, 4.
bool FileDB::collectChildren(int64_t parentId, std::vector<SyncedFile>& rows, std::set<int64_t>& expanded) {
    // A folder already expanded counts as success and adds nothing. If 1 contains 2 and 2 contains
    // 1, the second visit to 1 stops here; row 1 itself has by then been appended once as a child
    // of 2.
    if (!expanded.insert(parentId).second) return true;
    const size_t first = rows.size();
    {
        // Ended before the folders below use the statement again.
        Use query(*this, ByParent);
        query->bind(1, parentId);
        if (!readRows(*query, rows)) return false;
    }
    // The end is fixed before recursing because deeper calls append to the same vector; they
    // expand their own rows, so this loop must cover only first to last. Indexes are used since
    // that growth can move the elements.
    const size_t last = rows.size();
    for (size_t i = first; i < last; ++i) {
        if (rows[i].ftype != "folder") continue;
        const int64_t folder = rows[i].id;
        if (!collectChildren(folder, rows, expanded)) return false;
    }
    return true;
}

const char* syncStatusName(int status) {
    static const char* const kNames[] = {"complete",       "partial",        "download_failed",
                                         "delete_pending", "rename_pending", "update_pending",
                                         "move_pending"};
    // The status is itself the index, so the constants must run from 0 in the order of kNames. The
    // result is a string literal, which callers can log without owning it.
    return (status >= kSyncedComplete && status <= kSyncedMovePending) ? kNames[status] : "unknown";
}

int FileDB::createTables() {
    bool exists = false;
    if (qor::sqlite::hasObject(db_, "files_table", &exists) != SQLITE_OK) return kSyncSqliteError;
    // An existing table is left as it is, whatever its columns; FolderDB checks those before it
    // calls this.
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
    // The root is answered from a default SyncedFile, so this succeeds even when the database
    // could not be read.
    if (id == 0) {
        *out = SyncedFile();
        return kSyncOk;
    }
    Use query(*this, ById);
    query->bind(1, id);
    return lookup(*query, out);
}

int FileDB::findByFileId(int64_t fileId, SyncedFile* out) {
    if (!out) return kSyncInvalidArguments;
    Use query(*this, ByFileId);
    query->bind(1, fileId);
    return lookup(*query, out);
}

int FileDB::findByPath(const std::string& localPath, SyncedFile* out) {
    if (!out) return kSyncInvalidArguments;
    Use query(*this, ByPath);
    query->bind(1, localPath);
    return lookup(*query, out);
}

int FileDB::findByPath(const std::u16string& localPath, SyncedFile* out) {
    return findByPath(qor::u8(localPath), out);
}

int FileDB::rowCount(size_t* count) {
    Use query(*this, Count);
    // A count(*) yields one row even for an empty table, so anything but SQLITE_ROW is a failure.
    // The count must not be null; forEach tests its optional pointer before calling.
    if (query->step() != SQLITE_ROW) return kSyncSqliteError;
    *count = static_cast<size_t>(query->integer(0));
    return kSyncOk;
}

int FileDB::getAll(std::vector<SyncedFile>& rows) {
    // Sized once: growing by doubling would hold a large table nearly twice.
    size_t count = 0;
    if (rowCount(&count) != kSyncOk) return kSyncSqliteError;
    // Rows are appended, so those already present are added in: 20 held and 500 counted reserve
    // 520. The count includes rows that readRows skips, so it is an upper bound.
    rows.reserve(rows.size() + count);
    Use query(*this, All);
    return readRows(*query, rows) ? kSyncOk : kSyncSqliteError;
}

// While take runs, the All statement is still in progress, so take must not call getAll or forEach
// on this object: they would step and reset the same statement. If a later step fails, rows
// already handed over are not taken back.
int FileDB::forEach(const std::function<void(SyncedFile&&)>& take, size_t* count) {
    if (count && rowCount(count) != kSyncOk) return kSyncSqliteError;
    Use query(*this, All);
    if (!query->prepared()) return kSyncSqliteError;
    const std::vector<const Column*> columns = columnsOf(query->get());
    int rc;
    while ((rc = query->step()) == SQLITE_ROW) {
        SyncedFile row = readRow(query->get(), columns);
        if (row.id != kMissingId) take(std::move(row));
    }
    return rc == SQLITE_DONE ? kSyncOk : kSyncSqliteError;
}

int FileDB::getStates(std::vector<SyncedState>& rows) {
    size_t count = 0;
    if (rowCount(&count) != kSyncOk) return kSyncSqliteError;
    rows.reserve(rows.size() + count);
    Use query(*this, States);
    if (!query->prepared()) return kSyncSqliteError;
    int rc;
    while ((rc = query->step()) == SQLITE_ROW) {
        const int64_t id = query->integer(0);
        if (id == kMissingId) continue;  // as readRows: such a row is nobody's
        // The positions follow the column list of the States text in kSql, so reordering that list
        // means changing these numbers too.
        rows.push_back({id, query->text(1), query->integer(2), static_cast<int>(query->integer(3))});
    }
    return rc == SQLITE_DONE ? kSyncOk : kSyncSqliteError;
}

int FileDB::findBySyncedCopy(int64_t size, int64_t syncedDate, std::vector<SyncedFile>& rows) {
    Use query(*this, BySyncedCopy);
    // The binding order is that of the SQL, date first and size second, the reverse of the
    // parameters. Several files can share both values, so the caller may get more than one
    // candidate.
    query->bind(1, syncedDate).bind(2, size);
    return readRows(*query, rows) ? kSyncOk : kSyncSqliteError;
}

int FileDB::getChildren(int64_t parentId, std::vector<SyncedFile>& rows) {
    // The set lives for one call, so a later call expands the same folders afresh. The row of
    // parentId itself is not looked up, and an unknown parentId gives success with no rows.
    std::set<int64_t> expanded;
    return collectChildren(parentId, rows, expanded) ? kSyncOk : kSyncSqliteError;
}

int FileDB::save_synced_file(const SyncedFile& row) {
    const int status = row.localSyncedStatus;
    SYNC_LOG_INFO("Save synced file %s to %s, at %lld", row.fname.c_str(), syncStatusName(status),
                  static_cast<Id>(row.localSyncedDate));
    Use upsert(*this, Upsert);
    // The numbers 1 to 17 follow the column list of kUpsert. The texts are bound without a copy,
    // so row must stay unchanged until the step below has run.
    upsert->bind(1, row.id).bind(2, row.fileId).bind(3, row.parentId).bind(4, row.fname);
    upsert->bind(5, row.fsize).bind(6, row.ftype).bind(7, row.ctime).bind(8, row.mtime);
    upsert->bind(9, row.fver).bind(10, row.fsha).bind(11, row.deleted ? 1 : 0);
    upsert->bind(12, row.secure_guid).bind(13, row.creator).bind(14, row.modifier);
    upsert->bind(15, row.localPath).bind(16, row.localSyncedDate).bind(17, status);
    // No prepared() test is needed before this: a Statement keeps its first failure, so a failed
    // prepare or bind shows up here as something other than SQLITE_DONE.
    const int rc = upsert->step();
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
    Use remove(*this, Remove);
    if (!remove->prepared()) return kSyncSqliteError;
    const int rc = remove->bind(1, id).step();
    // Deleting an id that has no row also ends in SQLITE_DONE, so it counts as success.
    if (rc != SQLITE_DONE) {
        SYNC_LOG_ERROR("FAILED: remove synced file %lld, sqlite error=%d", static_cast<Id>(id), rc);
        return kSyncSqliteError;
    }
    SYNC_LOG_DEBUG("SUCCESS: remove synced file %lld", static_cast<Id>(id));
    return kSyncOk;
}

int FileDB::rename(const SyncedFile& row, const std::string& newName) {
    const size_t slash = row.localPath.rfind('/');
    // The slash is kept with the folder part: for "/a/b.txt" it is at 2, substr(0, 3) gives "/a/",
    // and the new name "c.txt" makes "/a/c.txt". The folder part comes from the caller's row, not
    // from the database, so that row has to be current.
    const std::string newPath =
        slash == std::string::npos ? newName : row.localPath.substr(0, slash + 1) + newName;
    Use update(*this, Rename);
    if (!update->prepared()) return kSyncSqliteError;
    if (update->bind(1, newName).bind(2, newPath).bind(3, row.id).step() != SQLITE_DONE) {
        SYNC_LOG_ERROR("Failed to rename %s to %s", row.localPath.c_str(), newPath.c_str());
        return kSyncSqliteError;
    }
    return kSyncOk;
}

// Only localPath changes; fname keeps its value even if the last component differs. An id without
// a row changes nothing and still returns kSyncOk.
int FileDB::updateSyncPath(int64_t id, const std::string& localPath) {
    Use update(*this, SetPath);
    if (!update->prepared()) return kSyncSqliteError;
    if (update->bind(1, localPath).bind(2, id).step() != SQLITE_DONE) {
        SYNC_LOG_ERROR("Failed to update sync path %s", localPath.c_str());
        return kSyncSqliteError;
    }
    return kSyncOk;
}

int FileDB::updateSyncStatus(int64_t id, int status) {
    SYNC_LOG_INFO("Mark file record %lld %s", static_cast<Id>(id), syncStatusName(status));
    Use update(*this, SetStatus);
    if (!update->prepared()) return kSyncSqliteError;
    // The status is stored as given, without a range check; a value outside the known ones is
    // merely logged as "unknown".
    const int rc = update->bind(1, status).bind(2, id).step();
    if (rc != SQLITE_DONE) {
        SYNC_LOG_ERROR("FAILED: mark file %lld %s, sqlite error=%d", static_cast<Id>(id),
                       syncStatusName(status), rc);
        return kSyncSqliteError;
    }
    SYNC_LOG_DEBUG("SUCCESS: mark file %lld %s", static_cast<Id>(id), syncStatusName(status));
    return kSyncOk;
}
