/*
 * Looks a name up in sqlite_master, keeping "no such object" apart from a failed read.
 */
#include "qorworksync/src/db/statement.h"

bool schemaHas(sqlite3* db, const char* name, bool* exists) {
    Statement query(db, "SELECT name FROM sqlite_master WHERE name=?");
    if (!query.prepared()) return false;
    // Must live until step(), as bind keeps only a pointer.
    const std::string key(name);
    query.bind(1, key);
    const int rc = query.step();
    *exists = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}
