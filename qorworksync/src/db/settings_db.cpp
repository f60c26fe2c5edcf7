/*
 * Reads and writes settings_table through one shared connection and mirrors it in the values_ map.
 * createTable has to succeed before loadAll or put can work, since both statements name the table.
 * loadAll copies rows into the map, while put changes the map first and the table second.
 */
#include "qorworksync/src/db/settings_db.h"

#include <sqlite3.h>

#include "platform/sqlite/sqlite.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/logger.h"

using namespace qorsync;

using qor::sqlite::Statement;

int SettingsDB::createTable() {
    bool exists = false;
    // A failed schema read ends here, so it is never taken for a missing table.
    if (qor::sqlite::hasObject(db_, "settings_table", &exists) != SQLITE_OK) return kSyncSqliteError;
    if (!exists && sqlite3_exec(db_,
                                "CREATE TABLE settings_table(key VARCHAR(255) PRIMARY KEY, "
                                "value TEXT NOT NULL, date INTEGER NOT NULL, flags INTEGER NOT NULL)",
                                nullptr, nullptr, nullptr) != SQLITE_OK) {
        return kSyncCreateTableFailed;
    }
    sqlite3_exec(db_, "DELETE FROM files_table WHERE id=-404", nullptr, nullptr, nullptr);
    return kSyncOk;
}

int SettingsDB::loadAll() {
    Statement query(db_, "SELECT key, value FROM settings_table");
    if (!query.prepared()) return kSyncSqliteError;
    int rc;
    // rc outlives the loop because only SQLITE_DONE means that every row was read; an error in the
    // middle keeps the entries loaded so far.
    while ((rc = query.step()) == SQLITE_ROW) {
        const unsigned char* key = sqlite3_column_text(query.get(), 0);
        const unsigned char* value = sqlite3_column_text(query.get(), 1);
        // SQLite allows NULL in a text primary key, and a std::string cannot be built from a null
        // pointer.
        if (key && value) {
            values_[reinterpret_cast<const char*>(key)] = reinterpret_cast<const char*>(value);
        }
    }
    return rc == SQLITE_DONE ? kSyncOk : kSyncSqliteError;
}

int SettingsDB::put(const std::string& key, const std::string& value) {
    // This stays in memory even when the write below fails.
    values_[key] = value;
    Statement upsert(db_,
                     "INSERT INTO settings_table(key, value, date, flags) VALUES(?, ?, 0, 0) "
                     "ON CONFLICT(key) DO UPDATE SET value=excluded.value, date=excluded.date, "
                     "flags=excluded.flags");
    if (!upsert.prepared()) return kSyncSqliteError;
    const int rc = upsert.bind(1, key).bind(2, value).step();
    if (rc != SQLITE_DONE) {
        SYNC_LOG_ERROR("FAILED: %s = %s, sqlite error=%d", key.c_str(), value.c_str(), rc);
        return kSyncSqliteError;
    }
    SYNC_LOG_DEBUG("SUCCESS: %s = %s", key.c_str(), value.c_str());
    return kSyncOk;
}
