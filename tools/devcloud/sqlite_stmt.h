#pragma once
// One prepared SQLite statement, shared by the devcloud stores.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace devcloud {

// One prepared statement; binds by position from 1, reads columns from 0.
class Stmt {
public:
    Stmt(sqlite3* db, const std::string& sql) {
        ok_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) == SQLITE_OK;
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int64_t v) {
        if (ok_) sqlite3_bind_int64(stmt_, ++index_, v);
        return *this;
    }
    Stmt& bind(const std::string& v) {
        if (ok_) sqlite3_bind_text(stmt_, ++index_, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindBlob(const std::string& v) {
        if (ok_) sqlite3_bind_blob(stmt_, ++index_, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Next row: true while one is there.
    bool row() { return ok_ && sqlite3_step(stmt_) == SQLITE_ROW; }
    // Runs a statement that returns no row.
    bool run() { return ok_ && sqlite3_step(stmt_) == SQLITE_DONE; }
    int64_t i64(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        const void* p = sqlite3_column_blob(stmt_, col);
        return p ? std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
    int index_ = 0;
};

}  // namespace devcloud
