/*
 * Wraps SQLite calls so that a failure surfaces as a result code at the point where the caller
 * checks. A Statement remembers its first prepare or bind error and step() reports it; a
 * Transaction remembers the result of BEGIN and commit() reports it. open() sets the busy time-out
 * before it hands over to enableWal(), which retries on its own clock. The schema and damage
 * checks are built on Statement, so they pass on its errors in the same way.
 */
#include "platform/sqlite/sqlite.h"

#include <algorithm>
#include <climits>

#include "platform/clock/clock.h"
#include "platform/text/text.h"

namespace qor::sqlite {

namespace {

// With a bound of 100 ms and a clock that moves only by these pauses, enableWal() tries at 0, 5,
// ... 100 ms: 21 attempts and 20 pauses.
constexpr std::chrono::milliseconds kWalRetryPause{5};

}  // namespace

// SQLite reports success with a null handle for SQL that holds no statement, such as a lone
// comment. Turning that into an error keeps the rule step() relies on: error_ is SQLITE_OK only
// when stmt_ is set. Text after the first statement is not compiled.
Statement::Statement(sqlite3* db, const char* sql) {
    const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK || stmt_ == nullptr) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        error_ = rc != SQLITE_OK ? rc : SQLITE_MISUSE;  // an empty statement is a caller's error
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The first failure wins, since later ones are often just its consequences.
void Statement::keep(int rc) {
    if (error_ == SQLITE_OK && rc != SQLITE_OK) error_ = rc;
}

// Without a handle the prepare error is already kept, so the call does nothing and a chain of
// binds can run on to step().
Statement& Statement::bind(int index, int64_t value) {
    if (stmt_) keep(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLite takes the length as an int, so a longer text has to be refused before the cast below
    // cuts its size.
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        keep(SQLITE_TOOBIG);
    } else if (stmt_) {
        // A null pointer would bind NULL: an empty text gets a non-null one.
        keep(sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                               SQLITE_STATIC));
    }
    return *this;
}

Statement& Statement::bind(int index, const std::vector<uint8_t>& bytes) {
    static const uint8_t kEmpty = 0;
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        keep(SQLITE_TOOBIG);
    } else if (stmt_) {
        keep(sqlite3_bind_blob(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), static_cast<int>(bytes.size()),
                               SQLITE_STATIC));
    }
    return *this;
}

Statement& Statement::bindNull(int index) {
    if (stmt_) keep(sqlite3_bind_null(stmt_, index));
    return *this;
}

// Errors from running the statement are returned but not kept, so after reset() it can be tried
// again.
int Statement::step() { return error_ != SQLITE_OK ? error_ : sqlite3_step(stmt_); }

// SQLite refuses new bindings on a statement that is still running, so this comes before binding
// the next row. A kept bind error is not cleared.
void Statement::reset() {
    if (stmt_) sqlite3_reset(stmt_);
}

int64_t Statement::integer(int column) const { return stmt_ ? sqlite3_column_int64(stmt_, column) : 0; }

std::string Statement::text(int column) const {
    // The text has to be fetched before its byte count, because fetching may convert the value and
    // change its length. Using the count keeps embedded zero bytes.
    const auto* p = stmt_ ? reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column)) : nullptr;
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::vector<uint8_t> Statement::blob(int column) const {
    // SQLite gives a null pointer for a zero-length blob as well as for NULL; isNull() tells the
    // two apart.
    const auto* p = stmt_ ? static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column)) : nullptr;
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, column)) : std::vector<uint8_t>();
}

bool Statement::isNull(int column) const { return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

Transaction::Transaction(sqlite3* db, Kind kind)
    : db_(db), begun_(exec(db, kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN")), open_(begun_ == SQLITE_OK) {}

Transaction::~Transaction() { rollback(); }

int Transaction::commit() {
    // A transaction that did not begin repeats its BEGIN error; one already committed or rolled
    // back answers SQLITE_MISUSE.
    if (!open_) return begun_ != SQLITE_OK ? begun_ : SQLITE_MISUSE;
    const int rc = exec(db_, "COMMIT");
    if (rc == SQLITE_OK) {
        open_ = false;
        return rc;
    }
    // A COMMIT that fails, for instance as busy, can leave the transaction open, so it is ended
    // here and the COMMIT error is returned.
    rollback();
    return rc;
}

void Transaction::rollback() {
    if (!open_) return;
    open_ = false;
    // A failed statement may have ended the transaction already. A ROLLBACK that fails
    // leaves the transaction to SQLite, which rolls it back when the connection closes;
    // a void rollback has no one to tell.
    if (!sqlite3_get_autocommit(db_)) (void)exec(db_, "ROLLBACK");
}

int open(const std::string& path, const OpenOptions& options, sqlite3** db) {
    *db = nullptr;
    // SQLite usually supplies a handle even when opening fails, so the failure path closes it;
    // closing null does nothing.
    sqlite3* opened = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &opened, flags, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(opened, options.busyTimeoutMs);
    if (rc == SQLITE_OK && options.writeAheadLog) {
        rc = enableWal(opened, std::chrono::milliseconds(options.busyTimeoutMs));
    }
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(opened);
        return rc;
    }
    *db = opened;
    return SQLITE_OK;
}

int enableWal(sqlite3* db, std::chrono::milliseconds bound) {
    Clock& time = clock();
    const SteadyTime start = time.steadyNow();
    for (;;) {
        const int rc = exec(db, "PRAGMA journal_mode=WAL");
        // The attempt comes before the time check, so a bound of zero still tries once. Errors
        // other than SQLITE_BUSY end the loop at once.
        if (rc != SQLITE_BUSY || time.steadyNow() - start >= bound) return rc;
        time.sleepFor(kWalRetryPause);
    }
}

int schemaVersion(sqlite3* db, int* version) {
    Statement query(db, "PRAGMA user_version");
    const int rc = query.step();
    // *version is written only after a row was read, so it keeps its old value on failure.
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    *version = static_cast<int>(query.integer(0));
    return SQLITE_OK;
}

int setSchemaVersion(sqlite3* db, int version) {
    // A pragma takes no parameters; the number is formatted, never text from outside.
    return exec(db, qor::format("PRAGMA user_version=%d", version).c_str());
}

int hasObject(sqlite3* db, const char* name, bool* exists) {
    Statement query(db, "SELECT 1 FROM sqlite_master WHERE name=?1");
    // The name is bound as a value, so quotes inside it cannot change the query.
    query.bind(1, name);
    const int rc = query.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
    *exists = rc == SQLITE_ROW;
    return SQLITE_OK;
}

bool isDamage(int rc) {
    // Extended codes carry the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267
    // & 0xff gives 11, SQLITE_CORRUPT.
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

int findDamage(sqlite3* db, const std::vector<TableShape>& shapes, bool readAll) {
    if (readAll) {
        // The argument 1 stops the check at the first problem; a sound file gives the single row
        // "ok".
        Statement check(db, "PRAGMA quick_check(1)");
        const int rc = check.step();
        if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
        if (check.text(0) != "ok") return SQLITE_CORRUPT;
    }
    for (const TableShape& shape : shapes) {
        Statement info(db, "SELECT name FROM pragma_table_info(?1)");
        info.bind(1, shape.name);
        std::vector<std::string> present;
        int rc;
        while ((rc = info.step()) == SQLITE_ROW) present.push_back(info.text(0));
        if (rc != SQLITE_DONE) return rc;
        if (present.empty()) continue;  // no such table
        for (const char* column : shape.columns) {
            const bool found = std::any_of(present.begin(), present.end(), [column](const std::string& name) {
                // SQLite compares column names without regard to ASCII case, so "ID" satisfies
                // "id".
                return sqlite3_stricmp(name.c_str(), column) == 0;
            });
            if (!found) return SQLITE_CORRUPT;
        }
        // The table's first and last rows: its root page and both edges of its tree, where
        // a file cut short or overwritten past its schema shows.
        for (const char* order : {"ASC", "DESC"}) {
            // An identifier cannot be bound, so the name is quoted into the SQL and must contain
            // no double quote. The table also needs a rowid: for a WITHOUT ROWID table the prepare
            // fails and that error is returned.
            const std::string sql = std::string("SELECT rowid FROM \"") + shape.name + "\" ORDER BY rowid " + order + " LIMIT 1";
            Statement edge(db, sql.c_str());
            const int step = edge.step();
            // An empty table ends with SQLITE_DONE, which is as good as a row here.
            if (step != SQLITE_ROW && step != SQLITE_DONE) return step;
        }
    }
    return SQLITE_OK;
}

}  // namespace qor::sqlite
