// The registry store on SQLite. Each process keeps one connection, guarded by a mutex
// and reopened when the store path changes or after fork(). Schema: `keys` is a tree
// (hive roots are rows 1-3 with parent 0), `vals` holds the values of each key. Names
// are kept as written and, for lookups, ASCII-folded.

#include "platform/registry/registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/sqlite/sqlite.h"
#include "platform/text/text.h"

namespace qor::reg {

namespace {

// Ten seconds, used both as SQLite's busy timeout and as the limit for switching the store to WAL.
constexpr int kBusyTimeoutMs = 10000;
// Counted in UTF-16 units before the conversion to UTF-8, and applied to each part of a path, not
// to the path as a whole.
constexpr size_t kMaxKeyNameUnits = 255;
constexpr size_t kMaxValueNameUnits = 16383;
// Also bounds the recursion of Txn::readTree, since keys are created only through paths that
// passed this limit.
constexpr size_t kMaxDepth = 512;

// Each statement can be run again without harm. Two processes may both find the tables missing,
// and the one that gets the write lock second then changes nothing. UNIQUE(parent, folded) makes
// key names unique regardless of ASCII case, and UNIQUE(key, folded) is the conflict target that
// setValue's upsert names, so it cannot be dropped on its own.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, folded));"
    "INSERT OR IGNORE INTO keys VALUES"
    " (1, 0, 'HKEY_CURRENT_USER', 'hkey_current_user'),"
    " (2, 0, 'HKEY_CLASSES_ROOT', 'hkey_classes_root'),"
    " (3, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine');";

// These numbers must match the rows that kSchema inserts. They are stored as the parent of every
// top-level key, so changing one would cut existing stores off from their keys.
int64_t rootId(Hive hive) {
    switch (hive) {
        case Hive::CurrentUser: return 1;
        case Hive::ClassesRoot: return 2;
        case Hive::LocalMachine: return 3;
    }
    return 0;
}

// A validated name: as written and folded, both UTF-8.
struct Name {
    std::string text;
    // Used for matching only. Enumeration returns the text form, so callers get back the case in
    // which a name was first stored.
    std::string folded;
};

// Checks and converts one key or value name. An embedded NUL and an unpaired surrogate are
// refused, and *out is written only when the name passes. allowEmpty is true just for value names,
// because a key may have a value with an empty name.
int makeName(std::u16string_view name, size_t maxUnits, bool allowEmpty, Name* out) {
    if ((name.empty() && !allowEmpty) || name.size() > maxUnits ||
        name.find(u'\0') != std::u16string_view::npos || !isValidUtf16(name)) {
        return kErrorInvalidParameter;
    }
    out->text = utf16ToUtf8(name);
    out->folded = utf16ToUtf8(foldAsciiCase(name));
    return kErrorSuccess;
}

// Splits a path at its backslashes. `A\B` and `A\B\` both give A and B, and an empty path gives no
// names, which stands for the hive itself. A leading backslash is refused.
int parseKeyNames(std::u16string_view path, std::vector<Name>* names) {
    names->clear();
    if (!path.empty() && path.front() == u'\\') return kErrorInvalidParameter;
    // Only one trailing backslash is dropped. `A\\` becomes `A\`, whose last part is empty and is
    // refused by makeName, as is an empty part in the middle.
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    if (path.empty()) return kErrorSuccess;
    size_t start = 0;
    while (true) {
        const size_t end = path.find(u'\\', start);
        Name name;
        const std::u16string_view part =
            path.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (makeName(part, kMaxKeyNameUnits, false, &name) != kErrorSuccess) return kErrorInvalidParameter;
        names->push_back(std::move(name));
        // Checked after the append, so 512 names pass and the 513th is refused.
        if (names->size() > kMaxDepth) return kErrorInvalidParameter;
        if (end == std::u16string_view::npos) return kErrorSuccess;
        start = end + 1;
    }
}

// Creates each missing folder of `path`'s parent with mode 0700.
bool makeParentFolders(const std::string& path) {
    // A path without a slash, or with its only slash at the front, has no folder to create.
    const size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return true;
    // Starts at index 1 to step over the root slash. For /a/b/registry.db it makes /a and then
    // /a/b, and stops there because the last slash is the one before the file name.
    for (size_t pos = path.find('/', 1); pos != std::string::npos && pos <= last; pos = path.find('/', pos + 1)) {
        const std::string folder = path.substr(0, pos);
        // A folder that already exists is accepted and keeps its mode.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

using sqlite::Statement;

// Whether the store's tables exist (they are created with the hive rows in one
// transaction, so then those exist too).
bool hasSchema(sqlite3* db) {
    // A failed query also answers false. connect() then tries to create the schema, and the error
    // of that attempt is what the caller sees.
    Statement st(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')");
    return st.step() == SQLITE_ROW && st.integer(0) == 2;
}

// One transaction's view of the store. Methods answer registry error codes.
class Txn {
public:
    // The object neither begins nor ends a transaction, which is the work of Store::run(). The
    // write flag only chooses between the "can't write" and "can't read" codes in failure().
    Txn(sqlite3* db, bool write) : db_(db), write_(write) {}

    // The code for a failed SQLite call in this transaction.
    int failure() const {
        // sqlite3_errcode describes the latest call on the connection, so this must be called
        // right after the one that failed. Damage is reported as such for reads and writes alike.
        const int rc = sqlite3_errcode(db_);
        if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) return kErrorBadDb;
        return write_ ? kErrorCantWrite : kErrorCantRead;
    }

    int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? kErrorSuccess : failure(); }

    // Leaves *id alone unless a row is found. findKey and createKey depend on that, because they
    // pass the same variable as parent and as result; parent is taken by value, so the two do not
    // clash.
    int findChild(int64_t parent, const Name& name, int64_t* id) {
        Statement st(db_, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
        st.bind(1, parent);
        st.bind(2, name.folded);
        const int rc = st.step();
        if (rc == SQLITE_ROW) {
            *id = st.integer(0);
            return kErrorSuccess;
        }
        return rc == SQLITE_DONE ? kErrorFileNotFound : failure();
    }

    // Walks down from the hive's row one name at a time. With no names it answers the hive's own
    // id without touching the database.
    int findKey(Hive hive, const std::vector<Name>& names, int64_t* id) {
        int64_t current = rootId(hive);
        for (const Name& name : names) {
            const int rc = findChild(current, name, &current);
            if (rc != kErrorSuccess) return rc;
        }
        *id = current;
        return kErrorSuccess;
    }

    // Follows the path like findKey but adds what is missing. For A\B\C with only A present, it
    // finds A, inserts B under it and then C under B. Parts that exist keep the case they were
    // first written in.
    int createKey(Hive hive, const std::vector<Name>& names, int64_t* id) {
        int64_t current = rootId(hive);
        for (const Name& name : names) {
            int rc = findChild(current, name, &current);
            if (rc == kErrorFileNotFound) {
                Statement st(db_, "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)");
                // After a failed lookup, current still holds the parent's id, which is what the
                // new row needs.
                st.bind(1, current);
                st.bind(2, name.text);
                st.bind(3, name.folded);
                if (st.step() != SQLITE_DONE) return failure();
                // The id belongs to this connection's last insert. It is surely the row above,
                // since Store's mutex keeps other threads off the connection.
                current = sqlite3_last_insert_rowid(db_);
                rc = kErrorSuccess;
            }
            if (rc != kErrorSuccess) return rc;
        }
        *id = current;
        return kErrorSuccess;
    }

    // Creates the missing keys of the path first. If the value then fails to be written, the
    // rollback in Store::run() takes those keys away again.
    int setValue(Hive hive, const std::vector<Name>& keys, const Name& name, const Value& value) {
        int64_t id = 0;
        const int rc = createKey(hive, keys, &id);
        if (rc != kErrorSuccess) return rc;
        // An existing value keeps its row, so its name's case and its place in the order.
        Statement st(db_,
                     "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                     " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
        st.bind(1, id);
        st.bind(2, name.text);
        st.bind(3, name.folded);
        st.bind(4, static_cast<int64_t>(value.type));
        st.bind(5, value.data);
        return st.step() == SQLITE_DONE ? kErrorSuccess : failure();
    }

    // A missing key and a missing value give the same code. *value is written only when a row was
    // read.
    int getValue(Hive hive, const std::vector<Name>& keys, const Name& name, Value* value) {
        int64_t id = 0;
        const int rc = findKey(hive, keys, &id);
        if (rc != kErrorSuccess) return rc;
        Statement st(db_, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
        st.bind(1, id);
        st.bind(2, name.folded);
        const int step = st.step();
        if (step == SQLITE_DONE) return kErrorFileNotFound;
        if (step != SQLITE_ROW) return failure();
        value->type = static_cast<ValueType>(st.integer(0));
        value->data = st.blob(1);
        return kErrorSuccess;
    }

    int deleteValue(Hive hive, const std::vector<Name>& keys, const Name& name) {
        int64_t id = 0;
        const int rc = findKey(hive, keys, &id);
        if (rc != kErrorSuccess) return rc;
        Statement st(db_, "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
        st.bind(1, id);
        st.bind(2, name.folded);
        if (st.step() != SQLITE_DONE) return failure();
        // The DELETE succeeds even when it matches nothing, so the number of changed rows is what
        // tells a missing value from a removed one.
        return sqlite3_changes(db_) == 0 ? kErrorFileNotFound : kErrorSuccess;
    }

    // REQUIRES: `keys` is not empty (a hive is never deleted).
    int deleteTree(Hive hive, const std::vector<Name>& keys) {
        int64_t id = 0;
        const int rc = findKey(hive, keys, &id);
        if (rc != kErrorSuccess) return rc;
        // The values must go first. Both statements find the subtree by walking `keys`, so with
        // the keys already gone the walk would stop at the top id and the values of all subkeys
        // would stay behind.
        for (const char* sql : {
                 "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
                 " DELETE FROM vals WHERE key IN sub",
                 "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
                 " DELETE FROM keys WHERE id IN sub",
             }) {
            Statement st(db_, sql);
            st.bind(1, id);
            if (st.step() != SQLITE_DONE) return failure();
        }
        return kErrorSuccess;
    }

    // Direct subkeys of key `id` as (id, name), ordered by folded name.
    int children(int64_t id, std::vector<std::pair<int64_t, std::u16string>>* found) {
        // Sorting by the folded name keeps the order independent of the case in which the names
        // were written.
        Statement st(db_, "SELECT id, name FROM keys WHERE parent = ?1 ORDER BY folded");
        st.bind(1, id);
        int step;
        while ((step = st.step()) == SQLITE_ROW) found->emplace_back(st.integer(0), utf8ToUtf16(st.text(1)));
        return step == SQLITE_DONE ? kErrorSuccess : failure();
    }

    // Ordering by row id lists values in the order they were first set, which setValue preserves
    // when it overwrites one.
    int values(int64_t id, std::vector<NamedValue>* found) {
        Statement st(db_, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id");
        st.bind(1, id);
        int step;
        while ((step = st.step()) == SQLITE_ROW) {
            found->push_back({utf8ToUtf16(st.text(0)), {static_cast<ValueType>(st.integer(1)), st.blob(2)}});
        }
        return step == SQLITE_DONE ? kErrorSuccess : failure();
    }

    // Appends key `id` (at `path`) and its whole subtree, depth first.
    int readTree(int64_t id, const std::u16string& path, std::vector<KeyEntry>* tree) {
        tree->push_back({path, {}});
        // The pointer into tree is used for this call only. The recursion below appends to the
        // same vector and may move its elements.
        int rc = values(id, &tree->back().values);
        std::vector<std::pair<int64_t, std::u16string>> subkeys;
        if (rc == kErrorSuccess) rc = children(id, &subkeys);
        // The subkeys were collected in full beforehand, so no statement stays open across the
        // recursion. An error ends the loop and leaves a partial tree, which the public readTree()
        // discards.
        for (size_t i = 0; rc == kErrorSuccess && i < subkeys.size(); ++i) {
            // Paths are relative to the key where the read began, whose own path is empty: a child
            // is `A` and a grandchild `A\B`, with no leading backslash.
            rc = readTree(subkeys[i].first, path.empty() ? subkeys[i].second : path + u'\\' + subkeys[i].second,
                          tree);
        }
        return rc;
    }

private:
    sqlite3* db_;
    bool write_;
};

// The process's connection. Never destroyed, so that it stays usable while static
// objects of other modules are torn down.
class Store {
public:
    // The static pointer's initializer runs once even when several threads arrive together, so the
    // fork handlers are registered a single time.
    static Store& instance() {
        static Store* store = [] {
            auto* created = new Store;
            ::pthread_atfork([] { instance().beforeFork(); }, [] { instance().afterFork(); },
                             [] { instance().afterFork(); });
            return created;
        }();
        return *store;
    }

    // Waits for a running transaction to finish. The next run() opens the store again.
    void closeConnection() {
        std::lock_guard<std::mutex> lock(mutex_);
        close();
    }

    // Runs `body(Txn&)` in one transaction; commits when it answers success.
    template <typename Body>
    int run(bool write, Body&& body) {
        // Held until the transaction has ended. The mutex is not recursive, so a body must work
        // through its Txn and never call this namespace's public functions, which would lock it a
        // second time.
        std::lock_guard<std::mutex> lock(mutex_);
        int rc = connect();
        if (rc != kErrorSuccess) return rc;
        Txn txn(db_, write);
        // BEGIN IMMEDIATE takes the write lock before the first read. A plain BEGIN would let
        // createKey read first and then possibly fail to become a writer if another process had
        // written in between.
        rc = txn.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        if (rc != kErrorSuccess) return rc;
        // Running out of memory in a body becomes an error code, so that the rollback below still
        // runs.
        try {
            rc = body(txn);
        } catch (const std::bad_alloc&) {
            rc = kErrorOutOfMemory;
        }
        // Any code but success from the body skips the commit, kErrorFileNotFound included. A body
        // that wants its changes kept must answer kErrorSuccess.
        if (rc == kErrorSuccess) rc = txn.exec("COMMIT");
        // SQLite ends the transaction by itself on some errors, and autocommit is then back on and
        // there is nothing to roll back. A failed COMMIT can leave it open. The rollback's own
        // result is ignored so that the first error is the one reported.
        if (rc != kErrorSuccess && !sqlite3_get_autocommit(db_)) txn.exec("ROLLBACK");
        return rc;
    }

private:
    // Called with mutex_ held. The path is worked out anew each time, so a change of the
    // environment variables moves the process to another store at its next call.
    int connect() {
        const std::string path = storePath();
        if (path.empty()) return kErrorBadDb;
        if (db_ && path == path_) return kErrorSuccess;
        close();
        if (!makeParentFolders(path)) return kErrorBadDb;
        // Creates the file here so that it gets mode 0600, not the wider one SQLite would use; an
        // empty file is a valid empty database. The descriptor must be closed before SQLite opens
        // the file, because closing any descriptor of a file drops the process's POSIX locks on
        // it.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return kErrorBadDb;
        ::close(fd);
        sqlite3* db = nullptr;
        // SQLite usually hands back a handle even when the open fails, so it is closed on that
        // path too. NOMUTEX turns off SQLite's own locking of the connection, which leaves mutex_
        // as its sole protection between threads.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            return kErrorBadDb;
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // Used only for exec() and its error codes, with the write flag set since setting up may
        // change the file.
        Txn setup(db, true);
        int rc = sqlite::enableWal(db, std::chrono::milliseconds(kBusyTimeoutMs)) == SQLITE_OK ? kErrorSuccess : setup.failure();
        if (rc == kErrorSuccess) rc = setup.exec("PRAGMA synchronous=FULL");
        // Only a new store takes the write lock for its schema, so that opening one in
        // use never waits behind (or starves among) writers of other processes.
        if (rc == kErrorSuccess && !hasSchema(db)) {
            // When a step after BEGIN fails there is no explicit ROLLBACK; closing the connection
            // below undoes the transaction.
            rc = setup.exec("BEGIN IMMEDIATE");
            if (rc == kErrorSuccess) rc = setup.exec(kSchema);
            if (rc == kErrorSuccess) rc = setup.exec("COMMIT");
        }
        if (rc != kErrorSuccess) {
            sqlite3_close_v2(db);
            return rc;
        }
        // Stored only after every step has succeeded, so a failed attempt leaves no half-prepared
        // connection and the next call starts over.
        db_ = db;
        path_ = path;
        return kErrorSuccess;
    }

    // The caller must hold mutex_. Clearing both members together keeps the rule that path_ names
    // the file db_ is open on.
    void close() {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
        path_.clear();
    }

    // No SQLite connection may cross fork(): the parent closes it (it reopens on its
    // next call), so neither side inherits SQLite's lock bookkeeping.
    void beforeFork() {
        // The lock is kept across the fork, so no other thread can be inside a transaction while
        // the process is copied.
        mutex_.lock();
        close();
    }
    // Runs in the parent and in the child, as each has its own copy of the locked mutex. Without
    // it the first call on either side would block forever.
    void afterFork() { mutex_.unlock(); }

    // Guards the two members below and, through run(), all use of the connection.
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::string path_;
};

// Batch::commit() uses this for every kind of change, so the name has to be allowed to be empty
// for those that carry none. On failure *keys may already be filled.
int parseValueTarget(std::u16string_view keyPath, std::u16string_view name, std::vector<Name>* keys,
                     Name* valueName) {
    if (parseKeyNames(keyPath, keys) != kErrorSuccess ||
        makeName(name, kMaxValueNameUnits, true, valueName) != kErrorSuccess) {
        return kErrorInvalidParameter;
    }
    return kErrorSuccess;
}

// Runs `body(Txn&, key id)` in one read transaction on an existing key.
template <typename Body>
int readKey(Hive hive, std::u16string_view keyPath, Body&& body) {
    // The path is checked before the store is touched, so a bad one is reported without opening or
    // creating the file.
    std::vector<Name> keys;
    if (parseKeyNames(keyPath, &keys) != kErrorSuccess) return kErrorInvalidParameter;
    return Store::instance().run(false, [&](Txn& txn) {
        int64_t id = 0;
        const int rc = txn.findKey(hive, keys, &id);
        return rc == kErrorSuccess ? body(txn, id) : rc;
    });
}

// Reads a value and checks its type (and size, when `size` is not 0).
int lookupTyped(Hive hive, std::u16string_view keyPath, std::u16string_view name,
                std::initializer_list<ValueType> types, size_t size, Value* value) {
    // Read into a local, so the caller's value stays as it was when the type or the size does not
    // fit.
    Value found;
    const int rc = getValue(hive, keyPath, name, &found);
    if (rc != kErrorSuccess) return rc;
    bool typeOk = false;
    for (ValueType type : types) typeOk = typeOk || found.type == type;
    // The size check guards the numeric getters: a Dword stored with 3 bytes gives
    // kErrorInvalidData rather than a number made from too few bytes.
    if (!typeOk || (size != 0 && found.data.size() != size)) return kErrorInvalidData;
    *value = std::move(found);
    return kErrorSuccess;
}

// Goes from the last byte to the first, shifting what it has up by eight bits each time. Bytes 10
// 27 00 00 (hex) give 0, 0, 0x27 and then 0x2710, which is 10000. Callers have checked the length,
// 4 or 8 bytes, so nothing is shifted out.
uint64_t littleEndian(const std::vector<uint8_t>& data) {
    uint64_t number = 0;
    for (size_t i = data.size(); i-- > 0;) number = (number << 8) | data[i];
    return number;
}

}  // namespace

// QOR_REGISTRY names the file itself and wins over the rest. Otherwise the path is built below a
// configuration folder: with only HOME=/home/u set it is /home/u/.config/qorwork/registry.db.
std::string storePath() {
    const char* registry = std::getenv("QOR_REGISTRY");
    if (registry && *registry) return registry;
    std::string base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Relative XDG paths are invalid and are ignored.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        // An empty answer means that no place is known. connect() and checkStore() turn it into
        // kErrorBadDb.
        if (!home || !*home) return std::string();
        base = std::string(home) + "/.config";
    }
    return base + "/qorwork/registry.db";
}

void closeStore() { Store::instance().closeConnection(); }

// Examines the file over a read-only connection of its own, without Store's mutex or its
// connection, so that checking never creates or sets up a store.
int checkStore() {
    const std::string path = storePath();
    if (path.empty()) return kErrorBadDb;
    struct stat st {};
    // A file that does not exist yet counts as good, because the next use makes it.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? kErrorSuccess : kErrorBadDb;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return kErrorBadDb;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The columns the store's statements name.
    const std::vector<sqlite::TableShape> shapes = {
        {"keys", {"id", "parent", "name", "folded"}},
        {"vals", {"id", "key", "name", "folded", "type", "data"}},
    };
    const int rc = sqlite::findDamage(db, shapes, true);
    sqlite3_close_v2(db);
    if (rc == SQLITE_OK) return kErrorSuccess;
    // Real damage is kept apart from a failure to read, such as a busy store, since storeProblem()
    // advises moving the file aside for the first and trying again for the second.
    return sqlite::isDamage(rc) ? kErrorRegistryCorrupt : kErrorCantRead;
}

// Meant for the codes of checkStore(). The path is worked out again here, so the text names the
// store of the current environment.
std::string storeProblem(int error) {
    const std::string path = storePath();
    if (path.empty()) return "there is no registry store: neither QOR_REGISTRY, XDG_CONFIG_HOME nor HOME is set";
    const std::string store = "the registry store " + path;
    switch (error) {
    case kErrorSuccess:
        return store + " is sound";
    case kErrorRegistryCorrupt:
        return store + " is damaged; move it aside (a new one is made at its next use) and register again";
    case kErrorCantRead:
        return store + " cannot be read now (busy or failing); try again";
    default:
        return store + " cannot be opened";
    }
}

// An empty path succeeds without adding anything, as the hive's row comes with the schema.
int createKey(Hive hive, std::u16string_view keyPath) {
    std::vector<Name> keys;
    if (parseKeyNames(keyPath, &keys) != kErrorSuccess) return kErrorInvalidParameter;
    return Store::instance().run(true, [&](Txn& txn) {
        int64_t id = 0;
        return txn.createKey(hive, keys, &id);
    });
}

// Only tests that the key exists; there is no handle to close afterwards.
int openKey(Hive hive, std::u16string_view keyPath) {
    return readKey(hive, keyPath, [](Txn&, int64_t) { return kErrorSuccess; });
}

int deleteTree(Hive hive, std::u16string_view keyPath) {
    std::vector<Name> keys;
    // An empty path means the hive itself and is refused here, which is what Txn::deleteTree
    // requires.
    if (parseKeyNames(keyPath, &keys) != kErrorSuccess || keys.empty()) return kErrorInvalidParameter;
    return Store::instance().run(true, [&](Txn& txn) { return txn.deleteTree(hive, keys); });
}

int enumSubkeys(Hive hive, std::u16string_view keyPath, std::vector<std::u16string>* names) {
    return readKey(hive, keyPath, [&](Txn& txn, int64_t id) {
        std::vector<std::pair<int64_t, std::u16string>> found;
        const int rc = txn.children(id, &found);
        if (rc != kErrorSuccess) return rc;
        // The caller's list is replaced only after the whole read has succeeded.
        names->clear();
        for (auto& entry : found) names->push_back(std::move(entry.second));
        return kErrorSuccess;
    });
}

int enumValues(Hive hive, std::u16string_view keyPath, std::vector<NamedValue>* values) {
    return readKey(hive, keyPath, [&](Txn& txn, int64_t id) {
        std::vector<NamedValue> found;
        const int rc = txn.values(id, &found);
        if (rc == kErrorSuccess) *values = std::move(found);
        return rc;
    });
}

// The first entry is the key itself with an empty path, followed by its subtree. All of it is read
// in one transaction, so writers in other processes cannot make it inconsistent.
int readTree(Hive hive, std::u16string_view keyPath, std::vector<KeyEntry>* tree) {
    return readKey(hive, keyPath, [&](Txn& txn, int64_t id) {
        std::vector<KeyEntry> found;
        const int rc = txn.readTree(id, std::u16string(), &found);
        if (rc == kErrorSuccess) *tree = std::move(found);
        return rc;
    });
}

int setValue(Hive hive, std::u16string_view keyPath, std::u16string_view name, const Value& value) {
    std::vector<Name> keys;
    Name valueName;
    if (parseValueTarget(keyPath, name, &keys, &valueName) != kErrorSuccess) return kErrorInvalidParameter;
    return Store::instance().run(true, [&](Txn& txn) { return txn.setValue(hive, keys, valueName, value); });
}

int getValue(Hive hive, std::u16string_view keyPath, std::u16string_view name, Value* value) {
    std::vector<Name> keys;
    Name valueName;
    if (parseValueTarget(keyPath, name, &keys, &valueName) != kErrorSuccess) return kErrorInvalidParameter;
    return Store::instance().run(false, [&](Txn& txn) { return txn.getValue(hive, keys, valueName, value); });
}

int deleteValue(Hive hive, std::u16string_view keyPath, std::u16string_view name) {
    std::vector<Name> keys;
    Name valueName;
    if (parseValueTarget(keyPath, name, &keys, &valueName) != kErrorSuccess) return kErrorInvalidParameter;
    return Store::instance().run(true, [&](Txn& txn) { return txn.deleteValue(hive, keys, valueName); });
}

// ---- Batch ---------------------------------------------------------------------------

Batch& Batch::createKey(Hive hive, std::u16string_view keyPath) {
    // Copies the path, so the caller's view need not outlive the call. Nothing is checked here; a
    // bad path shows up as an error from commit().
    changes_.push_back({Kind::CreateKey, hive, std::u16string(keyPath), {}, {}});
    return *this;
}

Batch& Batch::setValue(Hive hive, std::u16string_view keyPath, std::u16string_view name, const Value& value) {
    changes_.push_back({Kind::SetValue, hive, std::u16string(keyPath), std::u16string(name), value});
    return *this;
}

Batch& Batch::deleteValue(Hive hive, std::u16string_view keyPath, std::u16string_view name) {
    changes_.push_back({Kind::DeleteValue, hive, std::u16string(keyPath), std::u16string(name), {}});
    return *this;
}

Batch& Batch::deleteTree(Hive hive, std::u16string_view keyPath) {
    changes_.push_back({Kind::DeleteTree, hive, std::u16string(keyPath), {}, {}});
    return *this;
}

// Applies the changes in the order they were added, in one transaction, so either all of them take
// effect or none. The list is not cleared, so a second commit() would apply it again.
int Batch::commit() const {
    struct Parsed {
        std::vector<Name> keys;
        Name name;
    };
    // Every change is parsed before the store is opened, so one invalid entry refuses the batch
    // without taking the write lock.
    std::vector<Parsed> parsed(changes_.size());
    for (size_t i = 0; i < changes_.size(); ++i) {
        const Change& change = changes_[i];
        if (parseValueTarget(change.keyPath, change.name, &parsed[i].keys, &parsed[i].name) != kErrorSuccess ||
            (change.kind == Kind::DeleteTree && parsed[i].keys.empty())) {
            return kErrorInvalidParameter;
        }
    }
    // An empty batch succeeds without creating a store.
    if (changes_.empty()) return kErrorSuccess;
    return Store::instance().run(true, [&](Txn& txn) {
        for (size_t i = 0; i < changes_.size(); ++i) {
            const Change& change = changes_[i];
            const Parsed& target = parsed[i];
            int64_t id = 0;
            int rc = kErrorSuccess;
            switch (change.kind) {
                case Kind::CreateKey: rc = txn.createKey(change.hive, target.keys, &id); break;
                case Kind::SetValue: rc = txn.setValue(change.hive, target.keys, target.name, change.value); break;
                case Kind::DeleteValue: rc = txn.deleteValue(change.hive, target.keys, target.name); break;
                case Kind::DeleteTree: rc = txn.deleteTree(change.hive, target.keys); break;
            }
            // Deleting something that is already absent does not fail a batch, unlike the single
            // calls. The code must not reach run() either, which would roll back the other
            // changes.
            if (rc != kErrorSuccess && rc != kErrorFileNotFound) return rc;
        }
        return kErrorSuccess;
    });
}

int setString(Hive hive, std::u16string_view keyPath, std::u16string_view name, std::u16string_view text,
              ValueType type) {
    // Other types are refused because the string getter would not accept them back.
    if (type != ValueType::Sz && type != ValueType::ExpandSz) return kErrorInvalidParameter;
    return setValue(hive, keyPath, name, makeStringValue(text, type));
}

int getString(Hive hive, std::u16string_view keyPath, std::u16string_view name, std::u16string* text) {
    Value value;
    // Both string types are accepted and the caller is not told which one was stored. Size 0
    // leaves the length unchecked.
    const int rc = lookupTyped(hive, keyPath, name, {ValueType::Sz, ValueType::ExpandSz}, 0, &value);
    if (rc == kErrorSuccess) *text = stringFromBytes(value.data);
    return rc;
}

int setDword(Hive hive, std::u16string_view keyPath, std::u16string_view name, uint32_t number) {
    return setValue(hive, keyPath, name, makeDwordValue(number));
}

int getDword(Hive hive, std::u16string_view keyPath, std::u16string_view name, uint32_t* number) {
    Value value;
    // Only a Dword of exactly 4 bytes is taken; a Qword is refused even when its number would fit.
    const int rc = lookupTyped(hive, keyPath, name, {ValueType::Dword}, 4, &value);
    if (rc == kErrorSuccess) *number = static_cast<uint32_t>(littleEndian(value.data));
    return rc;
}

int setQword(Hive hive, std::u16string_view keyPath, std::u16string_view name, uint64_t number) {
    return setValue(hive, keyPath, name, makeQwordValue(number));
}

int getQword(Hive hive, std::u16string_view keyPath, std::u16string_view name, uint64_t* number) {
    Value value;
    const int rc = lookupTyped(hive, keyPath, name, {ValueType::Qword}, 8, &value);
    if (rc == kErrorSuccess) *number = littleEndian(value.data);
    return rc;
}

int setBinary(Hive hive, std::u16string_view keyPath, std::u16string_view name, const std::vector<uint8_t>& bytes) {
    return setValue(hive, keyPath, name, Value{ValueType::Binary, bytes});
}

int getBinary(Hive hive, std::u16string_view keyPath, std::u16string_view name, std::vector<uint8_t>* bytes) {
    Value value;
    const int rc = lookupTyped(hive, keyPath, name, {ValueType::Binary}, 0, &value);
    if (rc == kErrorSuccess) *bytes = std::move(value.data);
    return rc;
}

int setMultiString(Hive hive, std::u16string_view keyPath, std::u16string_view name,
                   const std::vector<std::u16string>& texts) {
    Value value;
    // The list may be refused while it is being encoded, and that error is returned before the
    // store is touched.
    const int rc = makeMultiStringValue(texts, &value);
    return rc == kErrorSuccess ? setValue(hive, keyPath, name, value) : rc;
}

int getMultiString(Hive hive, std::u16string_view keyPath, std::u16string_view name,
                   std::vector<std::u16string>* texts) {
    Value value;
    const int rc = lookupTyped(hive, keyPath, name, {ValueType::MultiSz}, 0, &value);
    if (rc == kErrorSuccess) *texts = multiStringFromBytes(value.data);
    return rc;
}

// ---- UTF-8 overloads -----------------------------------------------------------------

int createKey(Hive hive, std::string_view keyPath) { return createKey(hive, utf8ToUtf16(keyPath)); }

int openKey(Hive hive, std::string_view keyPath) { return openKey(hive, utf8ToUtf16(keyPath)); }

int deleteTree(Hive hive, std::string_view keyPath) { return deleteTree(hive, utf8ToUtf16(keyPath)); }

// Converts the path, calls the UTF-16 form and converts the names back. The caller's list is left
// alone on failure.
int enumSubkeys(Hive hive, std::string_view keyPath, std::vector<std::string>* names) {
    std::vector<std::u16string> wide;
    const int rc = enumSubkeys(hive, utf8ToUtf16(keyPath), &wide);
    if (rc != kErrorSuccess) return rc;
    names->clear();
    for (const std::u16string& name : wide) names->push_back(utf16ToUtf8(name));
    return rc;
}

int deleteValue(Hive hive, std::string_view keyPath, std::string_view name) {
    return deleteValue(hive, utf8ToUtf16(keyPath), utf8ToUtf16(name));
}

int setString(Hive hive, std::string_view keyPath, std::string_view name, std::string_view text, ValueType type) {
    return setString(hive, utf8ToUtf16(keyPath), utf8ToUtf16(name), utf8ToUtf16(text), type);
}

// Goes through a wide string of its own, so *text changes only on success.
int getString(Hive hive, std::string_view keyPath, std::string_view name, std::string* text) {
    std::u16string wide;
    const int rc = getString(hive, utf8ToUtf16(keyPath), utf8ToUtf16(name), &wide);
    if (rc == kErrorSuccess) *text = utf16ToUtf8(wide);
    return rc;
}

int setDword(Hive hive, std::string_view keyPath, std::string_view name, uint32_t number) {
    return setDword(hive, utf8ToUtf16(keyPath), utf8ToUtf16(name), number);
}

int getDword(Hive hive, std::string_view keyPath, std::string_view name, uint32_t* number) {
    return getDword(hive, utf8ToUtf16(keyPath), utf8ToUtf16(name), number);
}

int setQword(Hive hive, std::string_view keyPath, std::string_view name, uint64_t number) {
    return setQword(hive, utf8ToUtf16(keyPath), utf8ToUtf16(name), number);
}

int getQword(Hive hive, std::string_view keyPath, std::string_view name, uint64_t* number) {
    return getQword(hive, utf8ToUtf16(keyPath), utf8ToUtf16(name), number);
}

}  // namespace qor::reg
