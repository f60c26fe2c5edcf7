#pragma once
// Small helpers over SQLite shared by the modules that keep a database: a prepared
// statement whose prepare and bind errors are never lost, a scoped transaction, opening
// with a busy time-out and write-ahead logging, and the schema version.
//
// Results are SQLite result codes (SQLITE_OK, SQLITE_ROW, SQLITE_DONE or an error);
// callers map them to their own codes. Nothing here throws.
// REQUIRES: a connection is used by one thread at a time.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::sqlite {

// One prepared statement, finalized on every path. Parameters count from 1. The first
// failure of preparing or binding is kept: step() then answers it without running
// anything, so checking step()'s result covers all three. Texts and blobs are bound
// without a copy: they must outlive the last step().
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return stmt_ != nullptr; }
    // SQLITE_OK, or the kept failure of preparing or binding.
    int error() const { return error_; }

    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    // An empty blob binds as an empty blob, not as NULL.
    Statement& bind(int index, const std::vector<uint8_t>& bytes);
    Statement& bindNull(int index);

    // SQLITE_ROW, SQLITE_DONE or an error (the kept one when preparing or binding failed).
    [[nodiscard]] int step();
    // Makes the statement ready to run again; bound values stay.
    void reset();

    int64_t integer(int column) const;
    // NULL reads as "" (text) and as an empty vector (blob).
    std::string text(int column) const;
    std::vector<uint8_t> blob(int column) const;
    bool isNull(int column) const;
    sqlite3_stmt* get() const { return stmt_; }

private:
    void keep(int rc);

    sqlite3_stmt* stmt_ = nullptr;
    int error_ = SQLITE_OK;
};

// Runs statements that return no rows: SQLITE_OK or the error.
[[nodiscard]] int exec(sqlite3* db, const char* sql);

// A transaction for one scope: BEGIN in the constructor (BEGIN IMMEDIATE for a writer, so
// a busy database makes it wait or fail here rather than at its first write), COMMIT by
// commit(), ROLLBACK by rollback() or at the end of the scope when neither ran.
class Transaction {
public:
    enum class Kind { Read, Write };
    Transaction(sqlite3* db, Kind kind);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // The result of BEGIN; commit() of a transaction that did not begin gives it again.
    int begun() const { return begun_; }
    // SQLITE_OK, or the error after which the transaction was rolled back.
    [[nodiscard]] int commit();
    void rollback();

private:
    sqlite3* db_;
    int begun_;
    bool open_;
};

struct OpenOptions {
    bool create = true;            // create a missing file (else SQLITE_CANTOPEN)
    int busyTimeoutMs = 10000;     // how long a statement waits for a busy database
    bool writeAheadLog = true;     // journal_mode=WAL (see enableWal)
};

// Opens the database file at `path` (UTF-8) with the options. On failure *db is null
// and nothing stays open.
[[nodiscard]] int open(const std::string& path, const OpenOptions& options, sqlite3** db);

// Switches the database to write-ahead logging. SQLite refuses the switch at once (no
// busy wait) while another connection writes to a database still in rollback mode, so
// the switch is retried (pausing through qor::clock()) for at most `bound`.
[[nodiscard]] int enableWal(sqlite3* db, std::chrono::milliseconds bound);

// PRAGMA user_version: 0 for a new database.
[[nodiscard]] int schemaVersion(sqlite3* db, int* version);
[[nodiscard]] int setSchemaVersion(sqlite3* db, int version);

// Sets *exists to whether the schema holds a table (or index, view) of that name.
[[nodiscard]] int hasObject(sqlite3* db, const char* name, bool* exists);

// Whether a result code says that the file is damaged or no database at all
// (SQLITE_CORRUPT, SQLITE_NOTADB, extended codes too), as against a failure that may pass
// (busy, locked, I/O, permission, a full disk).
bool isDamage(int rc);

// A table and the columns a program relies on (it may have more).
struct TableShape {
    const char* name;
    std::vector<const char*> columns;
};

// Looks for damage: with `readAll`, reads every page once (PRAGMA quick_check, time in
// proportion to the file); then compares each table of `shapes` that exists with its shape
// (a missing table is no damage) and reads its first and last rows (a few pages).
// SQLITE_OK; SQLITE_CORRUPT when the check finds damage or a table lacks a column; else the
// failure that kept it from looking (SQLITE_NOTADB for a file that is no database).
[[nodiscard]] int findDamage(sqlite3* db, const std::vector<TableShape>& shapes, bool readAll);

}  // namespace qor::sqlite
