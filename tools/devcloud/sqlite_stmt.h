#pragma once
// SQLite statements for the devcloud stores: one-off statements on a plain handle, and a
// connection that keeps its prepared statements for reuse.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace devcloud {

// One SQLite connection and the statements prepared on it, kept until it closes. Used by
// one thread at a time.
class SqlConnection {
public:
    SqlConnection() = default;
    ~SqlConnection() {
        for (auto& entry : cache_) sqlite3_finalize(entry.second);
        sqlite3_close(db_);
    }
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    // Opens `path` (created when `create`) with a 5 s busy time-out; false with *error on
    // failure.
    bool open(const std::string& path, bool create, std::string* error) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            *error = db_ ? sqlite3_errmsg(db_) : "cannot open database";
            return false;
        }
        sqlite3_busy_timeout(db_, 5000);
        return true;
    }
    sqlite3* db() { return db_; }
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // The kept statement for `sql`, reset, or null when it cannot be prepared. While the
    // kept one is still running (a nested use) a fresh one is made and *owned set: the
    // caller finalizes it.
    sqlite3_stmt* statement(const std::string& sql, bool* owned) {
        *owned = false;
        auto it = cache_.find(sql);
        if (it != cache_.end() && !sqlite3_stmt_busy(it->second)) return it->second;
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        if (it == cache_.end()) {
            cache_.emplace(sql, stmt);
        } else {
            *owned = true;
        }
        return stmt;
    }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// One statement; binds by position from 1, reads columns from 0. On a plain handle it is
// prepared here and finalized at the end of its scope; on a SqlConnection it is the kept
// one, reset for its next use at the end of its scope.
class Stmt {
public:
    Stmt(sqlite3* db, const std::string& sql) : owned_(true) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    Stmt(SqlConnection& c, const std::string& sql) : stmt_(c.statement(sql, &owned_)) {}
    ~Stmt() {
        if (owned_) {
            sqlite3_finalize(stmt_);
        } else if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int64_t v) {
        if (stmt_) sqlite3_bind_int64(stmt_, ++index_, v);
        return *this;
    }
    Stmt& bind(const std::string& v) {
        if (stmt_) sqlite3_bind_text(stmt_, ++index_, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindBlob(const std::string& v) {
        if (stmt_) sqlite3_bind_blob(stmt_, ++index_, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Next row: true while one is there.
    bool row() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
    // Runs a statement that returns no row.
    bool run() { return stmt_ && sqlite3_step(stmt_) == SQLITE_DONE; }
    int64_t i64(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        const void* p = sqlite3_column_blob(stmt_, col);
        return p ? std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

private:
    bool owned_ = false;
    sqlite3_stmt* stmt_ = nullptr;
    int index_ = 0;
};

}  // namespace devcloud
