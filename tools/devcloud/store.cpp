/*
 * Keeps users, groups, a tree of versioned files, content blobs, tokens and reports in one SQLite
 * database. Writes take mutex_ and run on the single writer_ connection, while reads borrow a
 * connection from a pool and do not wait for that mutex. File content is stored once under its
 * SHA-1; items and versions refer to it by that digest, so putBlob has to come before the create
 * or update that names it. Changes to items write their rows and their feed events in one
 * transaction, through shared helpers that expect the caller to hold both mutex and transaction.
 * open() must succeed before any other call that touches the database.
 */
#include "tools/devcloud/store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "tools/devcloud/sqlite_stmt.h"

namespace devcloud {
namespace {

// Raised with every change of the tables; a data folder of another version is refused.
const int kSchemaVersion = 3;

// Runs on every open, so each statement has to leave existing data alone. The two sqlite_sequence
// inserts must follow the CREATE TABLE statements, because SQLite makes that table along with the
// first AUTOINCREMENT table. A seed is the last id used, so the first item gets 1000 and the first
// version 700001.
const char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT, avatar TEXT);"
    "CREATE TABLE IF NOT EXISTS sessions(sid TEXT PRIMARY KEY, user_id INTEGER);"
    "CREATE TABLE IF NOT EXISTS groups_(id INTEGER PRIMARY KEY, corpid INTEGER, name TEXT,"
    " type TEXT, default_type TEXT, ctime INTEGER, mtime INTEGER, creator_id INTEGER,"
    " member_count_limit INTEGER);"
    "CREATE TABLE IF NOT EXISTS members(group_id INTEGER, user_id INTEGER, role INTEGER,"
    " PRIMARY KEY(group_id, user_id));"
    "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER,"
    " parent_id INTEGER, name TEXT, folder INTEGER, size INTEGER, sha1 TEXT, fver INTEGER,"
    " ctime INTEGER, mtime INTEGER, creator_id INTEGER, modifier_id INTEGER,"
    " deleted INTEGER DEFAULT 0, fileid INTEGER, secure_guid TEXT DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS items_parent ON items(group_id, parent_id, deleted);"
    "CREATE UNIQUE INDEX IF NOT EXISTS items_fileid ON items(fileid);"
    "CREATE TABLE IF NOT EXISTS versions(id INTEGER PRIMARY KEY AUTOINCREMENT, item_id INTEGER,"
    " fver INTEGER, name TEXT, size INTEGER, sha1 TEXT, mtime INTEGER, modifier_id INTEGER,"
    " secure_guid TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS blobs(sha1 TEXT PRIMARY KEY, data BLOB);"
    "CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER,"
    " file_id INTEGER, action TEXT, data TEXT, mtime INTEGER);"
    "CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, kind TEXT, value TEXT);"
    "CREATE TABLE IF NOT EXISTS reports(id INTEGER PRIMARY KEY AUTOINCREMENT, company TEXT,"
    " body TEXT, received INTEGER);"
    // Item and version ids come from distinct ranges.
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'items', 999"
    " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'items');"
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'versions', 700000"
    " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'versions');";

// Downloads kept in memory: each at most kMaxKeptDownload bytes, all together at most
// kMaxKeptDownloads.
constexpr size_t kMaxKeptDownload = size_t(1) << 20;
// Going over this total empties the whole cache instead of evicting single entries; see
// download().
constexpr size_t kMaxKeptDownloads = size_t(64) << 20;

// The order is a contract with readItem, which reads by position: id is column 0 and secure_guid
// column 13. A new column belongs at the end, or the indexes there have to be renumbered.
const char kItemColumns[] =
    "id, group_id, parent_id, name, folder, size, sha1, fver, ctime, mtime, creator_id,"
    " modifier_id, fileid, secure_guid";

// Has no group column, since the versions table stores none; readVersion takes the group from its
// caller.
const char kVersionColumns[] = "id, item_id, fver, name, size, sha1, mtime, modifier_id";

// Expects a statement that selects exactly kItemColumns and is already standing on a row.
Item readItem(Stmt& s) {
    Item it;
    it.id = s.i64(0);
    it.groupId = s.i64(1);
    it.parentId = s.i64(2);
    it.name = s.text(3);
    it.folder = s.i64(4) != 0;
    it.size = s.i64(5);
    it.sha1 = s.text(6);
    it.fver = int(s.i64(7));
    it.ctime = s.i64(8);
    it.mtime = s.i64(9);
    it.creatorId = s.i64(10);
    it.modifierId = s.i64(11);
    it.fileId = s.i64(12);
    it.secureGuid = s.text(13);
    return it;
}

// A row of kVersionColumns.
Version readVersion(Stmt& s, int64_t groupId) {
    Version v;
    v.id = s.i64(0);
    v.itemId = s.i64(1);
    v.groupId = groupId;
    v.fver = int(s.i64(2));
    v.name = s.text(3);
    v.size = s.i64(4);
    v.sha1 = s.text(5);
    v.mtime = s.i64(6);
    v.modifierId = s.i64(7);
    return v;
}

// Writes two lowercase digits per byte, high half first: 0x1f gives 1 from the shift and 15 from
// the mask, so "1f".
std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace

// The match is exact and case-sensitive. Any other text becomes Role::None, which putMember takes
// as a request to remove the member.
Role roleFromText(const std::string& text) {
    if (text == "owner") return Role::Owner;
    if (text == "member") return Role::Member;
    if (text == "viewer") return Role::Viewer;
    return Role::None;
}

// The limit of 255 counts bytes, not characters, so a name in a multi-byte encoding reaches it
// sooner. The explicit length 3 is needed to get the zero byte into the forbidden set; without it
// the string would end after the backslash. Because '/' is refused here, itemByPath can split
// paths on it without ambiguity.
bool validName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Gives 40 hex digits for the 20-byte digest. Empty data has a digest too, so an empty file still
// differs from the empty sha1 string that create() takes to mean a folder.
std::string sha1Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return hex(md, len);
}

// The result is twice as long as the argument: 16 bytes make 32 characters.
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), int(raw.size()));
    return hex(raw.data(), raw.size());
}

// A write transaction on the writer connection: rolled back unless commit() succeeds.
class Store::Txn {
public:
    // IMMEDIATE takes SQLite's write lock at the start rather than at the first write, so what the
    // transaction reads cannot be changed by another connection before it writes. Callers lock
    // mutex_ first and declare the Txn after it; destruction runs in reverse, so a rollback
    // finishes before another thread can use the writer.
    explicit Txn(SqlConnection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }
    // Makes a plain early return enough to undo everything written so far, which the methods below
    // rely on for their error paths.
    ~Txn() {
        if (!done_) c_.exec("ROLLBACK");
    }
    // Passes a failed outcome through without committing, so callers can hand over their result
    // unchecked. If COMMIT itself fails, done_ stays false and the destructor still rolls back.
    Outcome commit(Outcome outcome) {
        if (outcome != Outcome::Ok) return outcome;
        done_ = c_.exec("COMMIT");
        return done_ ? Outcome::Ok : Outcome::Failed;
    }

private:
    SqlConnection& c_;
    bool done_ = false;
};

// A reader connection borrowed from the store's pool for one call.
class Store::ReadConnection {
public:
    // Opens a new connection only when the pool is empty, so the pool grows to the largest number
    // of simultaneous readers. The lock covers just the vector; opening happens outside it and
    // does not hold up other readers.
    explicit ReadConnection(Store* store) : store_(store) {
        {
            std::lock_guard<std::mutex> lock(store_->readersMutex_);
            if (!store_->readers_.empty()) {
                c_ = std::move(store_->readers_.back());
                store_->readers_.pop_back();
            }
        }
        std::string error;
        if (!c_) {
            c_ = std::make_unique<SqlConnection>();
            // A connection that cannot open fails every statement it is asked for.
            c_->open(store_->path_, false, &error);
        }
    }
    // Statements have to be finalized before the connection goes back to the pool. Callers get
    // this by declaring each Stmt after the ReadConnection, so that it is destroyed first.
    ~ReadConnection() {
        std::lock_guard<std::mutex> lock(store_->readersMutex_);
        store_->readers_.push_back(std::move(c_));
    }
    SqlConnection& connection() { return *c_; }

private:
    Store* store_;
    std::unique_ptr<SqlConnection> c_;
};

Store::Store() = default;

Store::~Store() = default;

// Assigns path_ and writer_ only at the end, so a failed open leaves both as they were. On failure
// the text in *error says why.
bool Store::open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto writer = std::make_unique<SqlConnection>();
    if (!writer->open(path, true, error)) return false;
    SqlConnection& c = *writer;
    int64_t userVersion = 0, tables = 0;
    {
        // Both numbers are read before the schema runs, as afterwards tables would exist in every
        // case. The block finalizes the statement before kSchema switches the journal mode.
        Stmt version(c, "SELECT (SELECT user_version FROM pragma_user_version),"
                        " (SELECT COUNT(*) FROM sqlite_master)");
        if (!version.row()) {
            *error = sqlite3_errmsg(c.db());
            return false;
        }
        userVersion = version.i64(0);
        tables = version.i64(1);
    }
    // A brand-new file has version 0 but no tables, so it passes and gets the schema. A file with
    // tables must carry exactly kSchemaVersion, as there is no migration step.
    if (tables > 0 && userVersion != kSchemaVersion) {
        *error = path + " was made by another devcloud version: remove its data folder";
        return false;
    }
    if (!c.exec(kSchema) || !c.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str())) {
        *error = sqlite3_errmsg(c.db());
        return false;
    }
    {
        // File ids are handed out from memory, so the counter is rebuilt from the highest stored
        // one. Deleted items count too, since their rows remain and the index on fileid is unique.
        // On an empty table the counter starts at kFirstFileId.
        Stmt s(c, "SELECT MAX(fileid) FROM items");
        if (s.row()) nextFileId_ = std::max(kFirstFileId, s.i64(0) + 1);
    }
    path_ = path;
    writer_ = std::move(writer);
    return true;
}

// Time in whole seconds for items, events and group defaults. A held value above zero replaces the
// system clock and does not advance by itself.
int64_t Store::now() {
    int64_t held = heldTime_.load();
    return held > 0 ? held : int64_t(std::time(nullptr));
}

// Zero or a negative time releases the clock again, because now() and clockHeld() treat only
// values above zero as held.
void Store::holdClock(int64_t time) { heldTime_.store(std::max<int64_t>(time, 0)); }

bool Store::clockHeld() { return heldTime_.load() > 0; }

// The user row and the optional session are committed together, so a failed session insert also
// undoes the user change. An existing sid is reassigned to this user, while the user's other
// sessions stay valid.
Outcome Store::putUser(const User& user, const std::string& sid) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    bool ok = Stmt(c, "INSERT OR REPLACE INTO users(id, name, avatar) VALUES(?, ?, ?)")
                  .bind(user.id).bind(user.name).bind(user.avatar).run();
    if (ok && !sid.empty()) {
        ok = Stmt(c, "INSERT OR REPLACE INTO sessions(sid, user_id) VALUES(?, ?)")
                 .bind(sid).bind(user.id).run();
    }
    return txn.commit(ok ? Outcome::Ok : Outcome::Failed);
}

// The inner join means that a session whose user row does not exist counts as no session.
bool Store::userBySession(const std::string& sid, User* out) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    Stmt s(c, "SELECT u.id, u.name, u.avatar FROM sessions s JOIN users u ON u.id = s.user_id"
              " WHERE s.sid = ?");
    if (!s.bind(sid).row()) return false;
    out->id = s.i64(0);
    out->name = s.text(1);
    out->avatar = s.text(2);
    return true;
}

bool Store::endSession(const std::string& sid) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    // A DELETE that matches nothing still succeeds, so the change count is what tells an ended
    // session from an unknown one. The count belongs to the connection's latest statement, and
    // mutex_ keeps other writes from coming in between.
    return Stmt(c, "DELETE FROM sessions WHERE sid = ?").bind(sid).run() && sqlite3_changes(c.db()) > 0;
}

bool Store::user(int64_t id, User* out) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    Stmt s(c, "SELECT id, name, avatar FROM users WHERE id = ?");
    if (!s.bind(id).row()) return false;
    out->id = s.i64(0);
    out->name = s.text(1);
    out->avatar = s.text(2);
    return true;
}

// Replaces the whole row for an existing id. Memberships live in their own table and survive the
// replacement.
Outcome Store::putGroup(const Group& g) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    // Read once so that a group given with neither time gets the same value for both. Only a zero
    // time is filled in; others are stored as passed.
    int64_t t = now();
    bool ok = Stmt(c, "INSERT OR REPLACE INTO groups_(id, corpid, name, type, default_type, ctime,"
                        " mtime, creator_id, member_count_limit) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)")
                  .bind(g.id).bind(g.corpid).bind(g.name).bind(g.type).bind(g.defaultType)
                  .bind(g.ctime ? g.ctime : t).bind(g.mtime ? g.mtime : t).bind(g.creatorId)
                  .bind(int64_t(g.memberCountLimit)).run();
    return txn.commit(ok ? Outcome::Ok : Outcome::Failed);
}

// Sets, changes or, with Role::None, deletes a membership. Deleting one that does not exist still
// returns Ok. The group and the user are not looked up first.
Outcome Store::putMember(int64_t groupId, int64_t userId, Role role) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    bool ok = role == Role::None
                  ? Stmt(c, "DELETE FROM members WHERE group_id = ? AND user_id = ?")
                        .bind(groupId).bind(userId).run()
                  : Stmt(c, "INSERT OR REPLACE INTO members(group_id, user_id, role) VALUES(?, ?, ?)")
                        .bind(groupId).bind(userId).bind(int64_t(role)).run();
    return txn.commit(ok ? Outcome::Ok : Outcome::Failed);
}

namespace {
// Callers append their own WHERE and depend on the alias g. The member count is computed on each
// read as column 9, so putMember has no stored counter to maintain.
const char kGroupSelect[] =
    "SELECT id, corpid, name, type, default_type, ctime, mtime, creator_id, member_count_limit,"
    " (SELECT COUNT(*) FROM members m WHERE m.group_id = g.id) FROM groups_ g";

Group readGroup(Stmt& s) {
    Group g;
    g.id = s.i64(0);
    g.corpid = s.i64(1);
    g.name = s.text(2);
    g.type = s.text(3);
    g.defaultType = s.text(4);
    g.ctime = s.i64(5);
    g.mtime = s.i64(6);
    g.creatorId = s.i64(7);
    g.memberCountLimit = int(s.i64(8));
    g.memberCount = int(s.i64(9));
    return g;
}
}  // namespace

bool Store::group(int64_t id, Group* out) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    Stmt s(c, std::string(kGroupSelect) + " WHERE g.id = ?");
    if (!s.bind(id).row()) return false;
    *out = readGroup(s);
    return true;
}

// Filters through a subquery on members instead of a join, so the count inside kGroupSelect still
// covers all members and not just this user.
std::vector<Group> Store::groupsOf(int64_t userId) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    std::vector<Group> out;
    Stmt s(c, std::string(kGroupSelect) +
                    " WHERE g.id IN (SELECT group_id FROM members WHERE user_id = ?) ORDER BY g.id");
    s.bind(userId);
    while (s.row()) out.push_back(readGroup(s));
    return out;
}

// Returns Role::None for a non-member, and equally for a group or user that does not exist.
Role Store::role(int64_t groupId, int64_t userId) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    Stmt s(c, "SELECT role FROM members WHERE group_id = ? AND user_id = ?");
    if (!s.bind(groupId).bind(userId).row()) return Role::None;
    // Keeps the cast within 0 to 3 whatever number the row holds: a stored 7 would be read as 3.
    return Role(std::clamp<int64_t>(s.i64(0), 0, 3));
}

// Hashes before taking the lock, so large data does not hold up other writers for the length of
// the digest.
std::string Store::putBlob(const std::string& data) {
    std::string sha1 = sha1Hex(data);
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    // An existing row with this digest already holds the same content, so the insert is skipped
    // rather than replaced.
    Stmt(c, "INSERT OR IGNORE INTO blobs(sha1, data) VALUES(?, ?)").bind(sha1).bindBlob(data).run();
    return sha1;
}

bool Store::blob(const std::string& sha1, std::string* data) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    Stmt s(c, "SELECT data FROM blobs WHERE sha1 = ?");
    if (!s.bind(sha1).row()) return false;
    *data = s.text(0);
    return true;
}

// The one place where an id turns into a live item. Deleted items and items of another group both
// come back as NotExist, so callers need no group check of their own. *out is written only on
// success.
Outcome Store::loadItem(SqlConnection& c, int64_t groupId, int64_t key, IdKind kind, Item* out) {
    const char* where = kind == IdKind::Id       ? " FROM items WHERE id = ?1"
                        : kind == IdKind::FileId ? " FROM items WHERE fileid = ?1"
                                                 : " FROM items WHERE (id = ?1 OR fileid = ?1)";
    // The numbered parameters let the Either form use the key twice while it is bound once; the
    // group is then the second bind in all three forms.
    Stmt s(c, std::string("SELECT ") + kItemColumns + where + " AND group_id = ?2 AND deleted = 0");
    if (!s.bind(key).bind(groupId).row()) return Outcome::NotExist;
    *out = readItem(s);
    return Outcome::Ok;
}

Outcome Store::item(int64_t groupId, int64_t key, IdKind kind, Item* out) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    return loadItem(c, groupId, key, kind, out);
}

// Id 0 stands for the root of a group and has no row, so it is accepted without a lookup, even for
// a group that does not exist.
bool Store::isFolder(SqlConnection& c, int64_t groupId, int64_t id) {
    Item it;
    return id == 0 || (loadItem(c, groupId, id, IdKind::Id, &it) == Outcome::Ok && it.folder);
}

// Expects at most one live child of a given name per folder. No unique index enforces this;
// create, rename and moveOrCopy keep it by calling here before they write.
Outcome Store::findChild(SqlConnection& c, int64_t groupId, int64_t parentId, const std::string& name,
                         Item* out) {
    Stmt s(c, std::string("SELECT ") + kItemColumns +
                    " FROM items WHERE group_id = ? AND parent_id = ? AND name = ? AND deleted = 0");
    if (!s.bind(groupId).bind(parentId).bind(name).row()) return Outcome::NotExist;
    *out = readItem(s);
    return Outcome::Ok;
}

// Appends to *out without clearing it. An empty folder gives Ok with nothing added, while a parent
// that is missing or is a file gives NotExist.
Outcome Store::children(int64_t groupId, int64_t parentId, ListFilter filter, int64_t offset,
                        int64_t count, std::vector<Item>* out) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    if (!isFolder(c, groupId, parentId)) return Outcome::NotExist;
    const char* kinds = filter == ListFilter::Folders ? " AND folder = 1"
                        : filter == ListFilter::Files ? " AND folder = 0"
                                                      : "";
    Stmt s(c, std::string("SELECT ") + kItemColumns +
                    " FROM items WHERE group_id = ? AND parent_id = ? AND deleted = 0" + kinds +
                    " ORDER BY id LIMIT ? OFFSET ?");
    // A negative offset counts as 0. SQLite reads a negative LIMIT as no limit, so a count of -1
    // returns all the remaining rows.
    s.bind(groupId).bind(parentId).bind(count).bind(std::max<int64_t>(offset, 0));
    while (s.row()) out->push_back(readItem(s));
    return Outcome::Ok;
}

// Takes group, name and time from the item as it stands, so callers update those fields before
// calling. The item's own id is not recorded; the feed identifies files by fileId.
bool Store::appendEvent(SqlConnection& c, const Item& item, const char* action) {
    return Stmt(c, "INSERT INTO events(group_id, file_id, action, data, mtime) VALUES(?, ?, ?, ?, ?)")
        .bind(item.groupId).bind(item.fileId).bind(std::string(action)).bind(item.name)
        .bind(item.mtime).run();
}

// Makes sha1 the item's current content and records it in the history, bringing *item up to date
// as well. It neither commits nor appends an event, since the right action name depends on the
// caller. A failure between the two statements is undone only by the caller's transaction.
Outcome Store::addVersion(SqlConnection& c, Item* item, const std::string& sha1, int64_t userId,
                          const std::string& secureGuid) {
    // The size comes from the stored blob rather than from the caller, and a digest without a blob
    // is refused as Invalid.
    Stmt size(c, "SELECT length(data) FROM blobs WHERE sha1 = ?");
    if (!size.bind(sha1).row()) return Outcome::Invalid;
    item->size = size.i64(0);
    item->sha1 = sha1;
    // insertItem starts a file at 0, so its first content becomes version 1.
    item->fver += 1;
    item->mtime = now();
    item->modifierId = userId;
    item->secureGuid = secureGuid;
    bool ok = Stmt(c, "UPDATE items SET size = ?, sha1 = ?, fver = ?, mtime = ?, modifier_id = ?,"
                        " secure_guid = ? WHERE id = ?")
                  .bind(item->size).bind(sha1).bind(int64_t(item->fver)).bind(item->mtime)
                  .bind(userId).bind(secureGuid).bind(item->id).run() &&
              Stmt(c, "INSERT INTO versions(item_id, fver, name, size, sha1, mtime, modifier_id,"
                        " secure_guid) VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
                  .bind(item->id).bind(int64_t(item->fver)).bind(item->name).bind(item->size)
                  .bind(sha1).bind(item->mtime).bind(userId).bind(secureGuid).run();
    return ok ? Outcome::Ok : Outcome::Failed;
}

// Inserts a new item (folder, or file whose first version is item->sha1) and its
// "create" event; fills in id, times and users.
Outcome Store::insertItem(SqlConnection& c, Item* item, int64_t userId) {
    // Both values are set aside because the row starts out empty and addVersion fills them in. A
    // folder never gets that far, so it keeps size 0, version 0 and an empty digest.
    std::string sha1 = item->sha1;
    std::string secureGuid = item->secureGuid;
    item->ctime = item->mtime = now();
    item->creatorId = item->modifierId = userId;
    item->fver = 0;
    item->size = 0;
    item->sha1.clear();
    if (!Stmt(c, "INSERT INTO items(group_id, parent_id, name, folder, size, sha1, fver, ctime,"
                   " mtime, creator_id, modifier_id) VALUES(?, ?, ?, ?, 0, '', 0, ?, ?, ?, ?)")
             .bind(item->groupId).bind(item->parentId).bind(item->name).bind(int64_t(item->folder))
             .bind(item->ctime).bind(item->mtime).bind(userId).bind(userId).run()) {
        return Outcome::Failed;
    }
    // Needed before fileid can be set, because a folder uses its own row id there. Until the
    // UPDATE below the column is NULL, which the unique index allows in several rows.
    item->id = sqlite3_last_insert_rowid(c.db());
    item->fileId = item->folder ? item->id : nextFileId_;
    if (!Stmt(c, "UPDATE items SET fileid = ? WHERE id = ?").bind(item->fileId).bind(item->id).run()) {
        return Outcome::Failed;
    }
    // The counter is not part of the transaction: if the caller rolls back later, the number is
    // skipped and not used again before a restart.
    if (!item->folder) ++nextFileId_;
    if (!item->folder) {
        Outcome o = addVersion(c, item, sha1, userId, secureGuid);
        if (o != Outcome::Ok) return o;
    }
    return appendEvent(c, *item, "create") ? Outcome::Ok : Outcome::Failed;
}

// An empty sha1 creates a folder, any other a file. Folders missing along parentPath are created
// on the way, each with its own "create" event, in the same transaction as the final item, so a
// later failure leaves none of them behind.
Outcome Store::create(int64_t groupId, int64_t parentId, const std::vector<std::string>& parentPath,
                      const std::string& name, const std::string& sha1, int64_t userId, Item* out,
                      const std::string& secureGuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    if (!isFolder(c, groupId, parentId)) return Outcome::NotExist;
    int64_t parent = parentId;
    // Walks down one level per part. With {"a", "b"} and only "a" present, the first pass reuses
    // "a" and the second inserts "b" below it; parent then holds the id of "b". A file in the
    // path's way is a Conflict.
    for (const std::string& part : parentPath) {
        if (!validName(part)) return Outcome::Invalid;
        Item folder;
        if (findChild(c, groupId, parent, part, &folder) == Outcome::Ok) {
            if (!folder.folder) return Outcome::Conflict;
        } else {
            folder.groupId = groupId;
            folder.parentId = parent;
            folder.name = part;
            folder.folder = true;
            Outcome o = insertItem(c, &folder, userId);
            if (o != Outcome::Ok) return o;
        }
        parent = folder.id;
    }
    if (!validName(name)) return Outcome::Invalid;
    Item existing;
    if (findChild(c, groupId, parent, name, &existing) == Outcome::Ok) {
        // Only a file uploaded over a file becomes a new version. A folder on either side is a
        // Conflict, including creating a folder that already exists.
        if (existing.folder || sha1.empty()) return Outcome::Conflict;
        Outcome o = addVersion(c, &existing, sha1, userId, secureGuid);
        if (o == Outcome::Ok && !appendEvent(c, existing, "update")) o = Outcome::Failed;
        *out = existing;
        return txn.commit(o);
    }
    Item it;
    it.groupId = groupId;
    it.parentId = parent;
    it.name = name;
    it.folder = sha1.empty();
    it.sha1 = sha1;
    it.secureGuid = secureGuid;
    Outcome o = insertItem(c, &it, userId);
    *out = it;
    return txn.commit(o);
}

// Unlike create, this finds the file by key and adds no item when there is none. On errors after
// the lookup *out may already be filled in, so it counts only with Ok.
Outcome Store::update(int64_t groupId, int64_t key, IdKind kind, const std::string& sha1, int64_t userId,
                      Item* out, const std::string& secureGuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    Outcome o = loadItem(c, groupId, key, kind, out);
    if (o != Outcome::Ok) return o;
    if (out->folder) return Outcome::Conflict;
    o = addVersion(c, out, sha1, userId, secureGuid);
    if (o == Outcome::Ok && !appendEvent(c, *out, "update")) o = Outcome::Failed;
    return txn.commit(o);
}

Outcome Store::rename(int64_t groupId, int64_t key, IdKind kind, const std::string& name, int64_t userId,
                      Item* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    Outcome o = loadItem(c, groupId, key, kind, out);
    if (o != Outcome::Ok) return o;
    if (!validName(name)) return Outcome::Invalid;
    // Has to come before the sibling check, which would find the item itself and report a
    // Conflict. Nothing has been written, so leaving without a commit loses nothing, and no event
    // is appended.
    if (name == out->name) return Outcome::Ok;
    Item other;
    if (findChild(c, groupId, out->parentId, name, &other) == Outcome::Ok) return Outcome::Conflict;
    out->name = name;
    out->mtime = now();
    out->modifierId = userId;
    bool ok = Stmt(c, "UPDATE items SET name = ?, mtime = ?, modifier_id = ? WHERE id = ?")
                  .bind(name).bind(out->mtime).bind(userId).bind(out->id).run() &&
              appendEvent(c, *out, "rename");
    return txn.commit(ok ? Outcome::Ok : Outcome::Failed);
}

// Marks a subtree as deleted, children before their parent. Rows, versions and blobs all stay in
// place. The query has no group filter because item ids are unique across groups, but parent id 0
// is shared by all roots, so id must be that of a real item.
bool Store::setDeleted(SqlConnection& c, int64_t id) {
    std::vector<int64_t> kids;
    {
        // The ids are collected and the statement closed first, so the recursion does not update
        // the table while this query is still stepping over it.
        Stmt s(c, "SELECT id FROM items WHERE parent_id = ? AND deleted = 0");
        s.bind(id);
        while (s.row()) kids.push_back(s.i64(0));
    }
    for (int64_t kid : kids) {
        if (!setDeleted(c, kid)) return false;
    }
    return Stmt(c, "UPDATE items SET deleted = 1 WHERE id = ?").bind(id).run();
}

// Appends a single "delete" event for the item itself, even when a whole subtree goes with it.
// Loading the item first also turns id 0 into NotExist before setDeleted could see it.
Outcome Store::remove(int64_t groupId, int64_t id, int64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    Item it;
    Outcome o = loadItem(c, groupId, id, IdKind::Id, &it);
    if (o != Outcome::Ok) return o;
    // This time goes into the event only; the item's row keeps its old mtime.
    it.mtime = now();
    it.modifierId = userId;
    bool ok = setDeleted(c, id) && appendEvent(c, it, "delete");
    return txn.commit(ok ? Outcome::Ok : Outcome::Failed);
}

// Climbs from id towards the root and counts an item as inside itself. For a chain 1002 in 1001 in
// 1000, asking about 1002 and 1000 visits all three and returns true. A missing link in the chain
// ends the climb with false.
bool Store::isInside(SqlConnection& c, int64_t groupId, int64_t id, int64_t ancestor) {
    Item it;
    for (int64_t cur = id; cur != 0; cur = it.parentId) {
        if (cur == ancestor) return true;
        if (loadItem(c, groupId, cur, IdKind::Id, &it) != Outcome::Ok) return false;
    }
    return false;
}

// Copies get new ids, new times and a history that starts at version 1. The content is shared,
// since only the digest is copied. Every copied item appends its own "create" event in the target
// group.
Outcome Store::copySubtree(SqlConnection& c, const Item& source, int64_t targetGroup, int64_t targetParent,
                           int64_t userId) {
    Item copy;
    copy.groupId = targetGroup;
    copy.parentId = targetParent;
    copy.name = source.name;
    copy.folder = source.folder;
    copy.sha1 = source.sha1;
    Outcome o = insertItem(c, &copy, userId);
    if (o != Outcome::Ok || !source.folder) return o;
    std::vector<Item> kids;
    {
        Stmt s(c, std::string("SELECT ") + kItemColumns +
                        " FROM items WHERE group_id = ? AND parent_id = ? AND deleted = 0 ORDER BY id");
        s.bind(source.groupId).bind(source.id);
        while (s.row()) kids.push_back(readItem(s));
    }
    for (const Item& kid : kids) {
        o = copySubtree(c, kid, targetGroup, copy.id, userId);
        if (o != Outcome::Ok) return o;
    }
    return Outcome::Ok;
}

// Works in two passes: the first checks all the ids, the second writes. Any failure in either
// returns before the commit, so no part of the list is moved or copied alone.
Outcome Store::moveOrCopy(int64_t groupId, const std::vector<int64_t>& ids, int64_t targetGroup,
                          int64_t targetParent, bool move, int64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    if (ids.empty()) return Outcome::Invalid;
    if (!isFolder(c, targetGroup, targetParent)) return Outcome::NotExist;
    std::vector<Item> items;
    std::set<std::string> names;
    for (int64_t id : ids) {
        Item it;
        Outcome o = loadItem(c, groupId, id, IdKind::Id, &it);
        if (o != Outcome::Ok) return o;
        // Refuses to put an item into itself or below itself. A move would cut the subtree off
        // from the root in a cycle; a copy would find its own new folder among the source's
        // children and never finish.
        if (groupId == targetGroup && isInside(c, groupId, targetParent, id)) return Outcome::Invalid;
        // An item already in the target folder would clash with itself in findChild. The exemption
        // is for moves only, so copying into the same folder is a Conflict.
        bool staysPut = move && groupId == targetGroup && it.parentId == targetParent;
        Item clash;
        // The set catches two listed items with the same name, which findChild cannot see because
        // neither is in the target yet. An id listed twice is refused in the same way.
        if (!names.insert(it.name).second ||
            (!staysPut && findChild(c, targetGroup, targetParent, it.name, &clash) == Outcome::Ok)) {
            return Outcome::Conflict;
        }
        items.push_back(it);
    }
    for (Item& it : items) {
        if (!move) {
            Outcome o = copySubtree(c, it, targetGroup, targetParent, userId);
            if (o != Outcome::Ok) return o;
            continue;
        }
        // Moving an item to where it already is leaves its times alone and appends no event.
        if (it.groupId == targetGroup && it.parentId == targetParent) continue;
        it.mtime = now();
        it.modifierId = userId;
        if (!Stmt(c, "UPDATE items SET parent_id = ?, mtime = ?, modifier_id = ? WHERE id = ?")
                 .bind(targetParent).bind(it.mtime).bind(userId).bind(it.id).run()) {
            return Outcome::Failed;
        }
        if (it.groupId == targetGroup) {
            if (!appendEvent(c, it, "move")) return Outcome::Failed;
            continue;
        }
        // Into another group: the subtree leaves one feed and arrives in the other.
        if (!appendEvent(c, it, "delete")) return Outcome::Failed;
        // Has to be collected while the descendants still carry the old group id, because
        // collectTree filters by it. Parents come before their children, so the target feed
        // announces a folder before its contents. A folder with two files gives one "delete" in
        // the old feed and three "create" events in the new one.
        std::vector<TreeEntry> subtree;
        collectTree(c, groupId, it.id, std::string(), &subtree);
        if (!Stmt(c, "UPDATE items SET group_id = ? WHERE id = ?").bind(targetGroup).bind(it.id).run()) {
            return Outcome::Failed;
        }
        it.groupId = targetGroup;
        it.parentId = targetParent;
        if (!appendEvent(c, it, "create")) return Outcome::Failed;
        // Descendants keep their parent ids, as the item ids do not change; only the group has to
        // be rewritten. Versions are tied to the item id and follow by themselves.
        for (TreeEntry& e : subtree) {
            e.item.groupId = targetGroup;
            e.item.mtime = now();
            if (!Stmt(c, "UPDATE items SET group_id = ?, mtime = ? WHERE id = ?")
                     .bind(targetGroup).bind(e.item.mtime).bind(e.item.id).run() ||
                !appendEvent(c, e.item, "create")) {
                return Outcome::Failed;
            }
        }
    }
    return txn.commit(Outcome::Ok);
}

// Lists the newest version first, the current one included. A folder has no versions and is
// reported as NotExist. The paging rules are those of children().
Outcome Store::histories(int64_t groupId, int64_t itemId, int64_t offset, int64_t count,
                         std::vector<Version>* out) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    Item it;
    Outcome o = loadItem(c, groupId, itemId, IdKind::Id, &it);
    if (o != Outcome::Ok) return o;
    if (it.folder) return Outcome::NotExist;
    Stmt s(c, std::string("SELECT ") + kVersionColumns +
                  " FROM versions WHERE item_id = ? ORDER BY fver DESC LIMIT ? OFFSET ?");
    s.bind(itemId).bind(count).bind(std::max<int64_t>(offset, 0));
    while (s.row()) out->push_back(readVersion(s, groupId));
    return Outcome::Ok;
}

// Brings old content back as a new version, so the history only grows: recovering version 2 of a
// file at version 5 makes version 6. The item keeps its present name even if the old version had
// another.
Outcome Store::recover(int64_t groupId, int64_t key, int64_t historyId, int64_t userId, Item* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    Outcome o = loadItem(c, groupId, key, IdKind::Either, out);
    if (o != Outcome::Ok) return o;
    // Matching item_id as well keeps a version id that belongs to another file from being used
    // here.
    Stmt s(c, "SELECT sha1, secure_guid FROM versions WHERE id = ? AND item_id = ?");
    if (!s.bind(historyId).bind(out->id).row()) return Outcome::NotExist;
    o = addVersion(c, out, s.text(0), userId, s.text(1));
    if (o == Outcome::Ok && !appendEvent(c, *out, "update")) o = Outcome::Failed;
    return txn.commit(o);
}

// Versions carry no group, so access goes through the item: it must be live in this group, and the
// version must belong to it.
Outcome Store::version(int64_t groupId, int64_t key, int64_t historyId, Version* out) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    Item it;
    Outcome o = loadItem(c, groupId, key, IdKind::Either, &it);
    if (o != Outcome::Ok) return o;
    Stmt s(c, std::string("SELECT ") + kVersionColumns + " FROM versions WHERE id = ? AND item_id = ?");
    if (!s.bind(historyId).bind(it.id).row()) return Outcome::NotExist;
    *out = readVersion(s, groupId);
    return Outcome::Ok;
}

// The bound is inclusive because times are whole seconds and more events may arrive within the
// same one. A caller passing the last mtime it saw, say 100, gets the events of second 100 again
// and has to expect repeats. seq gives the order within a second.
std::vector<Event> Store::events(int64_t groupId, int64_t since) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    std::vector<Event> out;
    Stmt s(c, "SELECT file_id, group_id, action, data, mtime FROM events"
                " WHERE group_id = ? AND mtime >= ? ORDER BY seq");
    s.bind(groupId).bind(since);
    while (s.row()) out.push_back(Event{s.i64(0), s.i64(1), s.text(2), s.text(3), s.i64(4)});
    return out;
}

std::string Store::putToken(const std::string& kind, const std::string& value) {
    std::string token = randomHex(16);
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Stmt(c, "INSERT INTO tokens(token, kind, value) VALUES(?, ?, ?)").bind(token).bind(kind)
        .bind(value).run();
    return token;
}

// The kind must match too, so a token issued for one purpose is not found under another. Without
// consume this is a plain read on a pooled connection.
bool Store::token(const std::string& kind, const std::string& token, bool consume, std::string* value) {
    if (!consume) {
        ReadConnection reader(this);
        Stmt s(reader.connection(), "SELECT value FROM tokens WHERE token = ? AND kind = ?");
        if (!s.bind(token).bind(kind).row()) return false;
        *value = s.text(0);
        return true;
    }
    // Lookup and deletion share the lock and one transaction, so of two callers consuming the same
    // token only one gets true.
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    Txn txn(c);
    {
        Stmt s(c, "SELECT value FROM tokens WHERE token = ? AND kind = ?");
        if (!s.bind(token).bind(kind).row()) return false;
        *value = s.text(0);
    }
    // If the delete or the commit fails the result is false although *value is already set, so
    // callers must go by the return value.
    return Stmt(c, "DELETE FROM tokens WHERE token = ?").bind(token).run() &&
           txn.commit(Outcome::Ok) == Outcome::Ok;
}

// Looks in memory first, then joins the token to its blob in the database and keeps small results
// for the next call. The database is read with no lock on the cache, so a slow read does not block
// other downloads.
bool Store::download(const std::string& token, std::string* data) {
    {
        std::shared_lock<std::shared_mutex> lock(downloadsMutex_);
        auto it = downloads_.find(token);
        if (it != downloads_.end()) {
            *data = *it->second;
            return true;
        }
    }
    {
        ReadConnection reader(this);
        Stmt s(reader.connection(), "SELECT b.data FROM tokens t JOIN blobs b ON b.sha1 = t.value"
                                    " WHERE t.token = ? AND t.kind = 'download'");
        if (!s.bind(token).row()) return false;
        *data = s.text(0);
    }
    // Larger content is returned but not kept, so it is read from the database each time.
    if (data->size() > kMaxKeptDownload) return true;
    std::unique_lock<std::shared_mutex> lock(downloadsMutex_);
    // With 63.5 MiB held, another 1 MiB would make 64.5 MiB, so the map is cleared and the total
    // restarts at 1 MiB.
    if (downloadBytes_ + data->size() > kMaxKeptDownloads) {
        downloads_.clear();
        downloadBytes_ = 0;
    }
    // Another thread may have stored the same token since the lookup above. emplace then inserts
    // nothing, and the size must not be counted twice.
    if (downloads_.emplace(token, std::make_shared<const std::string>(*data)).second) {
        downloadBytes_ += data->size();
    }
    return true;
}

// Stamps the system time directly, so a held clock does not affect when a report counts as
// received.
Outcome Store::putReport(const Report& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqlConnection& c = *writer_;
    bool ok = Stmt(c, "INSERT INTO reports(company, body, received) VALUES(?, ?, ?)")
                  .bind(r.company).bind(r.body).bind(int64_t(std::time(nullptr))).run();
    return ok ? Outcome::Ok : Outcome::Failed;
}

std::vector<Report> Store::reports() {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    std::vector<Report> out;
    Stmt s(c, "SELECT company, body, received FROM reports ORDER BY id");
    while (s.row()) out.push_back(Report{s.text(0), s.text(1), s.i64(2)});
    return out;
}

// Appends everything live below parentId, each folder directly before its contents and siblings by
// id. The parent itself is not included. With an empty prefix a child's path is just its name;
// below "docs" a file a.txt becomes "docs/a.txt".
void Store::collectTree(SqlConnection& c, int64_t groupId, int64_t parentId, const std::string& prefix,
                        std::vector<TreeEntry>* out) {
    // Read completely before recursing, so only one statement is open at a time however deep the
    // tree is.
    std::vector<Item> kids;
    {
        Stmt s(c, std::string("SELECT ") + kItemColumns +
                        " FROM items WHERE group_id = ? AND parent_id = ? AND deleted = 0 ORDER BY id");
        s.bind(groupId).bind(parentId);
        while (s.row()) kids.push_back(readItem(s));
    }
    for (const Item& kid : kids) {
        std::string path = prefix.empty() ? kid.name : prefix + "/" + kid.name;
        out->push_back(TreeEntry{path, kid});
        if (kid.folder) collectTree(c, groupId, kid.id, path, out);
    }
}

std::vector<TreeEntry> Store::tree(int64_t groupId) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    std::vector<TreeEntry> out;
    collectTree(c, groupId, 0, std::string(), &out);
    return out;
}

// Resolves one path part per step from the group's root. *out holds each part found on the way, so
// after a failure it may contain an ancestor of the missing item.
Outcome Store::itemByPath(int64_t groupId, const std::string& path, Item* out) {
    ReadConnection reader(this);
    SqlConnection& c = reader.connection();
    int64_t parent = 0;
    size_t start = 0;
    Outcome o = Outcome::NotExist;
    // The <= gives an empty path and a trailing slash one last empty part, which matches no item,
    // so both end as NotExist. For "a/b.txt" start goes 0, 2, 8 and the loop stops, as 8 is past
    // the length of 7.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        o = findChild(c, groupId, parent, path.substr(start, slash - start), out);
        if (o != Outcome::Ok) return o;
        parent = out->id;
        start = slash + 1;
    }
    return o;
}

}  // namespace devcloud
