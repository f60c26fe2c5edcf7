#pragma once
// FileDB: access to files_table of a folder database.
//
// Works on a connection it does not own (the opener closes it after this object is
// gone). Every method returns an int SyncErrorCode: 0, kSyncInvalidArguments for a
// missing output, kSyncSqliteError when SQLite refuses a statement or a write. A lookup
// that finds no row is 0 with out's id kMissingId; a failed one is kSyncSqliteError,
// never "no row", so no caller may drop the result. Every
// value goes to SQLite as a bound parameter. Rows with id kMissingId are invisible.
// REQUIRES: one thread at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qorworksync/src/db/synced_file.h"

struct sqlite3;
namespace qor::sqlite {
class Statement;
}

class FileDB {
public:
    explicit FileDB(sqlite3* db);
    ~FileDB();  // finalizes its statements: REQUIRES the connection still open
    FileDB(const FileDB&) = delete;
    FileDB& operator=(const FileDB&) = delete;

    // Creates files_table when missing, and its indexes (localPath, localSyncedDate).
    // kSyncSqliteError when the schema cannot be read, kSyncCreateTableFailed,
    // kSyncCreateIndexFailed.
    [[nodiscard]] int createTables();

    // Id 0 gives the group root (ids 0, empty path, complete) without a query. No row:
    // out's id and fileId are kMissingId, result 0.
    [[nodiscard]] int findById(int64_t id, SyncedFile* out);
    // The row of the item whose fileid this is (a folder's fileid is its id); none: out's
    // id and fileId are kMissingId.
    [[nodiscard]] int findByFileId(int64_t fileId, SyncedFile* out);
    // The row with this exact localPath; none: out's id and fileId are kMissingId.
    [[nodiscard]] int findByPath(const std::string& localPath, SyncedFile* out);
    [[nodiscard]] int findByPath(const std::u16string& localPath, SyncedFile* out);
    // Appends every row.
    [[nodiscard]] int getAll(std::vector<SyncedFile>& rows);
    // Hands every row to `take` as it is read, once `count` (when given) has the number
    // of rows: a caller that keeps part of each never holds the whole table.
    [[nodiscard]] int forEach(const std::function<void(SyncedFile&&)>& take, size_t* count = nullptr);
    // Appends every row's id, path and sync columns.
    [[nodiscard]] int getStates(std::vector<SyncedState>& rows);
    // Appends the rows of files whose local copy was synced with this size and last-write
    // time: the identity a copy keeps when it is moved.
    [[nodiscard]] int findBySyncedCopy(int64_t size, int64_t syncedDate, std::vector<SyncedFile>& rows);
    // Appends the rows of parentId, then, for each of those that is a folder, in
    // order, everything below it (depth first). Every folder is expanded once, so a
    // parentId cycle ends.
    [[nodiscard]] int getChildren(int64_t parentId, std::vector<SyncedFile>& rows);

    // Inserts the row, or updates it in place when its id exists. A cloud item becomes
    // a row through syncedFileOf (synced_file.h).
    [[nodiscard]] int save_synced_file(const SyncedFile& row);
    [[nodiscard]] int remove_synced_file(int64_t id);
    // Sets fname and replaces the last component of localPath with newName (the whole
    // path when it has no '/'). Rows below a folder are the caller's.
    [[nodiscard]] int rename(const SyncedFile& row, const std::string& newName);
    [[nodiscard]] int updateSyncPath(int64_t id, const std::string& localPath);
    [[nodiscard]] int updateSyncStatus(int64_t id, int status);

private:
    enum Query { ById, ByFileId, ByPath, Count, All, States, BySyncedCopy, ByParent, Upsert, Remove, Rename,
                 SetPath, SetStatus, kQueries };
    class Use;

    bool collectChildren(int64_t parentId, std::vector<SyncedFile>& rows, std::set<int64_t>& expanded);
    int rowCount(size_t* count);

    sqlite3* db_;
    // Each prepared at its first use and kept while it works (see Use).
    std::array<std::unique_ptr<qor::sqlite::Statement>, kQueries> statements_;
};
