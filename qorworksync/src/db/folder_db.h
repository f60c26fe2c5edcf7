#pragma once
// FolderDB: the database of one synced group folder, "<folder>/.qorwork_sync/qor_sync.db",
// with its files and settings tables, and the check that it belongs to the group the
// caller syncs. The connection lives from open() to close() or destruction.
// REQUIRES: one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "qorworksync/src/db/file_db.h"
#include "qorworksync/src/db/settings_db.h"

struct sqlite3;
namespace qor::sqlite {
class Transaction;
}

// The settings key holding the folder's group id in decimal.
constexpr const char* kGroupIdKey = "groupId";

// "<groupFolder>/.qorwork_sync/qor_sync.db" (one '/' between folder and name).
std::u16string folderDbPath(const std::u16string& groupFolder);

// Whether the folder keeps a database that was found damaged and set aside (FolderDB::open).
bool hasDamagedDatabase(const std::u16string& groupFolder);

class FolderDB {
public:
    FolderDB();
    ~FolderDB();
    FolderDB(const FolderDB&) = delete;
    FolderDB& operator=(const FolderDB&) = delete;

    // Creates the hidden ".qorwork_sync" folder when missing, opens the database and
    // creates its tables. kSyncLocalFsError when the folder cannot be made or read (no
    // connection left open), kSyncOpenDatabaseFailed when SQLite cannot open the file,
    // else the result of creating settings_table. Closes an earlier connection first.
    //
    // A damaged database - no database at all, damaged pages (every page is read at the
    // first open of a path in the process, later opens read the header and the schema),
    // or tables without the columns the engine writes - is set aside: renamed with its
    // write-ahead log to "qor_sync.db.damaged-<n>" (kept for inspection; logged), and a
    // new, empty one is opened in its place; setAside() names the kept file until the
    // next open. A failure that may pass (busy, locked, I/O, permission) sets nothing
    // aside: the open fails and the next one tries again.
    [[nodiscard]] int open(const std::u16string& groupFolder);
    const std::u16string& setAside() const { return setAside_; }

    // Opens the folder's database (as open()) and matches its stored group id with
    // *groupId:
    //  - *groupId <= 0: it becomes the stored id (0 for an empty value); no stored id
    //    gives kSyncInvalidArguments.
    //  - *groupId > 0 and the folder records none (missing, empty or 0): *groupId is
    //    stored.
    //  - *groupId > 0 and the folder records another group: kSyncInvalidArguments,
    //    logged, nothing rewritten; rebinding a folder to another group would make its
    //    next full sync take the old group's files for local leftovers.
    // Otherwise the result of opening or of reading settings_table.
    [[nodiscard]] int checkGroupId(const std::u16string& groupFolder, int64_t* groupId);

    // Closes the connection; the table objects go with it, and an open transaction is
    // rolled back. Idempotent.
    void close();

    // A unit of work: the writes between begin() and commit() land together, or none
    // of them does (rollback(), close(), or the process ending first). begin() takes the
    // database's write lock at once (waiting as long as the busy time-out for another
    // writer). Transactions do not nest. Each returns kSyncOk, or kSyncSqliteError when
    // there is no connection, begin() finds one open, commit()/rollback() find none, or
    // SQLite refuses (a commit that fails has rolled back).
    [[nodiscard]] int begin();
    [[nodiscard]] int commit();
    [[nodiscard]] int rollback();
    bool inTransaction() const { return transaction_ != nullptr; }

    bool isOpen() const { return db_ != nullptr; }
    // REQUIRES: isOpen().
    FileDB& files() { return *files_; }
    SettingsDB& settings() { return *settings_; }
    sqlite3* handle() const { return db_; }
    // Frees the pages the connection keeps cached: a read of the whole table (a full sync's)
    // would leave them held through the rest of the sync.
    void releaseCache();

private:
    // Opens and checks the file; *damaged tells a damaged one from other failures.
    int openChecked(const std::u16string& groupFolder, bool* damaged);

    sqlite3* db_ = nullptr;
    std::u16string setAside_;
    std::unique_ptr<FileDB> files_;
    std::unique_ptr<SettingsDB> settings_;
    std::unique_ptr<qor::sqlite::Transaction> transaction_;
};
