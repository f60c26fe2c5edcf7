#pragma once
// SettingsDB: settings_table of a folder database, a key -> value store with an
// in-memory copy.
//
// Works on a connection it does not own. Methods return an int SyncErrorCode; values
// go to SQLite as bound parameters. REQUIRES: one thread at a time.

#include <map>
#include <string>

struct sqlite3;

class SettingsDB {
public:
    explicit SettingsDB(sqlite3* db) : db_(db) {}

    // Creates settings_table when missing (kSyncSqliteError when the schema cannot be
    // read, kSyncCreateTableFailed), then drops files_table rows with id kMissingId.
    [[nodiscard]] int createTable();
    // Adds every stored key and value to the in-memory copy.
    [[nodiscard]] int loadAll();
    // Sets the value in memory, then stores it (insert or replace).
    [[nodiscard]] int put(const std::string& key, const std::string& value);

    const std::map<std::string, std::string>& values() const { return values_; }

private:
    sqlite3* db_;
    std::map<std::string, std::string> values_;
};
