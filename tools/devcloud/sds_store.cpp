/*
 * Keeps accounts, sessions, settings, versioned documents, tickets and rights in one SQLite
 * database, reached through a single connection. open() has to succeed first, since it makes the
 * connection and the tables the other calls use. Operations hold mutex_ while their short-lived
 * statements run, and those statements are finalized before the lock is released. Creating a
 * document, saving a version and replacing rights write several rows, so each is wrapped in an
 * explicit transaction. A row in documents holds the current version number, which picks the
 * matching row in versions; older rows stay there for hasVersionSign().
 */
#include "tools/devcloud/sds_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sstream>

#include "tools/devcloud/sqlite_stmt.h"
#include "tools/devcloud/store.h"

namespace devcloud {
namespace {

// Runs on every open, so each statement has to tolerate an existing database. The sqlite_sequence
// insert must follow the AUTOINCREMENT table, whose creation brings sqlite_sequence into being;
// with the seed at 5000 the first document gets id 5001. Inserts into versions, tickets and rights
// name no columns, so changing the column order here means changing them too.
const char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS accounts(account TEXT PRIMARY KEY, password TEXT, user_id INTEGER);"
    "CREATE TABLE IF NOT EXISTS sessions(sid TEXT PRIMARY KEY, user_id INTEGER);"
    "CREATE TABLE IF NOT EXISTS documents(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE,"
    " version INTEGER, owner INTEGER);"
    "CREATE TABLE IF NOT EXISTS versions(doc_id INTEGER, version INTEGER, name TEXT, secret_key TEXT,"
    " sign TEXT, ext_data_sign TEXT, saved_by INTEGER, PRIMARY KEY(doc_id, version));"
    "CREATE TABLE IF NOT EXISTS tickets(ticket TEXT PRIMARY KEY, doc_id INTEGER, kind TEXT);"
    "CREATE TABLE IF NOT EXISTS rights(doc_id INTEGER, position INTEGER, principal_type INTEGER,"
    " principal_id INTEGER, operation_ids TEXT, PRIMARY KEY(doc_id, position));"
    // Document ids start above the cloud's item ids, so the two are never mixed up.
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'documents', 5000"
    " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'documents');";

// {1, 2, 3} becomes "1,2,3" and an empty list becomes "", the form splitIds() reads back.
std::string joinIds(const std::vector<int>& ids) {
    std::string out;
    for (int id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// Empty text gives an empty list, because the first getline already fails. std::stoi throws on a
// part that does not start with a number, so the column may hold only number lists such as those
// joinIds() writes.
std::vector<int> splitIds(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoi(part));
    return out;
}

// "{8-4-4-4-12}" in upper-case hex.
std::string newGuid() {
    // The cuts below expect 32 hex digits: 8 + 4 + 4 + 4 leaves 12 for the last group.
    std::string h = randomHex(16);
    for (char& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
    return "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20) + "}";
}

// Base64 of 48 random bytes: the form of a ticket.
std::string newTicketText() {
    // 48 is a multiple of 3, so the Base64 text is exactly 64 characters with no padding; the 65th
    // byte of the output takes the terminating NUL, which the returned length leaves out.
    unsigned char raw[48];
    unsigned char text[65];
    RAND_bytes(raw, sizeof raw);
    int n = EVP_EncodeBlock(text, raw, sizeof raw);
    return std::string(reinterpret_cast<char*>(text), size_t(n));
}

}  // namespace

// Also closes the handle that sqlite3_open may leave behind when it fails, which open() keeps to
// read the error message.
SdsStore::~SdsStore() {
    if (db_) sqlite3_close(db_);
}

// Takes no lock itself: callers already hold mutex_, which is not recursive. The text may hold
// several statements; the first one to fail ends the run.
bool SdsStore::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool SdsStore::open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK || !exec(kSchema)) {
        *error = db_ ? sqlite3_errmsg(db_) : "cannot open database";
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    return true;
}

// The temporary Stmt lives to the end of the full expression, so the chained binds and run() work
// on one statement.
bool SdsStore::setSetting(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Stmt(db_, "INSERT OR REPLACE INTO settings(name, value) VALUES(?, ?)").bind(name).bind(value).run();
}

// An unknown name and a stored empty value both give an empty string.
std::string SdsStore::setting(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_, "SELECT value FROM settings WHERE name = ?");
    return s.bind(name).row() ? s.text(0) : std::string();
}

// An existing account gets the new password and user id, and an existing sid is moved to this
// user. The session is written only after the account row succeeded.
bool SdsStore::putAccount(const std::string& account, const std::string& password, int64_t userId,
                          const std::string& sid) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool ok = Stmt(db_, "INSERT OR REPLACE INTO accounts(account, password, user_id) VALUES(?, ?, ?)")
                  .bind(account)
                  .bind(password)
                  .bind(userId)
                  .run();
    if (ok && !sid.empty()) {
        ok = Stmt(db_, "INSERT OR REPLACE INTO sessions(sid, user_id) VALUES(?, ?)").bind(sid).bind(userId).run();
    }
    return ok;
}

bool SdsStore::hasAccount(int64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Stmt(db_, "SELECT 1 FROM accounts WHERE user_id = ?").bind(userId).row();
}

// User id 0 is taken as "no match", so no account should be stored with it.
int64_t SdsStore::checkPassword(const std::string& account, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_, "SELECT user_id FROM accounts WHERE account = ? AND password = ?");
    return s.bind(account).bind(password).row() ? s.i64(0) : 0;
}

// A plain INSERT, so a sid already in use makes it fail and return an empty string instead of
// taking over that session.
std::string SdsStore::newSession(int64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string sid = randomHex(16);
    return Stmt(db_, "INSERT INTO sessions(sid, user_id) VALUES(?, ?)").bind(sid).bind(userId).run() ? sid
                                                                                                      : std::string();
}

int64_t SdsStore::userOfSession(const std::string& sid) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_, "SELECT user_id FROM sessions WHERE sid = ?");
    return s.bind(sid).row() ? s.i64(0) : 0;
}

// The caller fills in the name, key, signs and owner; guid, version and id are set here and count
// only when the result is true.
bool SdsStore::createDocument(SdsDocument* doc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exec("BEGIN IMMEDIATE")) return false;
    doc->guid = newGuid();
    doc->version = 1;
    bool ok = Stmt(db_, "INSERT INTO documents(guid, version, owner) VALUES(?, 1, ?)").bind(doc->guid).bind(doc->owner).run();
    // Read before the next insert, which would replace the connection's last row id with its own.
    doc->id = sqlite3_last_insert_rowid(db_);
    ok = ok && Stmt(db_, "INSERT INTO versions VALUES(?, 1, ?, ?, ?, ?, ?)")
                   .bind(doc->id)
                   .bind(doc->name)
                   .bind(doc->secretKey)
                   .bind(doc->sign)
                   .bind(doc->extDataSign)
                   .bind(doc->owner)
                   .run();
    // Position 0 with the list '1', which rights() returns as the single operation id 1.
    ok = ok && Stmt(db_, "INSERT INTO rights VALUES(?, 0, ?, ?, '1')").bind(doc->id).bind(kPrincipalUser).bind(doc->owner).run();
    // The trailing ok turns a successful ROLLBACK into a false result.
    return exec(ok ? "COMMIT" : "ROLLBACK") && ok;
}

// The inner block releases mutex_ before documentById() locks it again; holding it across the call
// would deadlock.
bool SdsStore::documentByGuid(const std::string& guid, SdsDocument* doc) {
    int64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Stmt s(db_, "SELECT id FROM documents WHERE guid = ?");
        if (!s.bind(guid).row()) return false;
        id = s.i64(0);
    }
    return documentById(id, doc);
}

// The join on d.version yields only the current version's name, key and signs. When nothing
// matches, *doc is left untouched.
bool SdsStore::documentById(int64_t id, SdsDocument* doc) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_,
           "SELECT d.id, d.guid, d.version, d.owner, v.name, v.secret_key, v.sign, v.ext_data_sign"
           " FROM documents d JOIN versions v ON v.doc_id = d.id AND v.version = d.version WHERE d.id = ?");
    if (!s.bind(id).row()) return false;
    doc->id = s.i64(0);
    doc->guid = s.text(1);
    doc->version = int(s.i64(2));
    doc->owner = s.i64(3);
    doc->name = s.text(4);
    doc->secretKey = s.text(5);
    doc->sign = s.text(6);
    doc->extDataSign = s.text(7);
    return true;
}

// The next number comes from the caller's copy: with doc->version 3, row 4 is added and documents
// points to 4. If another caller has already stored 4, the primary key of versions rejects the
// insert and the update is rolled back with it.
bool SdsStore::saveVersion(SdsDocument* doc, int64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exec("BEGIN IMMEDIATE")) return false;
    ++doc->version;
    bool ok = Stmt(db_, "UPDATE documents SET version = ? WHERE id = ?").bind(doc->version).bind(doc->id).run() &&
              Stmt(db_, "INSERT INTO versions VALUES(?, ?, ?, ?, ?, ?, ?)")
                  .bind(doc->id)
                  .bind(doc->version)
                  .bind(doc->name)
                  .bind(doc->secretKey)
                  .bind(doc->sign)
                  .bind(doc->extDataSign)
                  .bind(userId)
                  .run();
    return exec(ok ? "COMMIT" : "ROLLBACK") && ok;
}

bool SdsStore::hasVersionSign(int64_t docId, const std::string& sign) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Stmt(db_, "SELECT 1 FROM versions WHERE doc_id = ? AND sign = ?").bind(docId).bind(sign).row();
}

std::string SdsStore::newTicket(int64_t docId, const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string ticket = newTicketText();
    return Stmt(db_, "INSERT INTO tickets VALUES(?, ?, ?)").bind(ticket).bind(docId).bind(kind).run() ? ticket
                                                                                                     : std::string();
}

// Both ticket and kind must match, so an "offline" ticket looked up as "online" gives 0. The
// lookup leaves the ticket in place.
int64_t SdsStore::ticketDocument(const std::string& ticket, const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt s(db_, "SELECT doc_id FROM tickets WHERE ticket = ? AND kind = ?");
    return s.bind(ticket).bind(kind).row() ? s.i64(0) : 0;
}

std::vector<SdsRight> SdsStore::rights(int64_t docId) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SdsRight> out;
    Stmt s(db_, "SELECT principal_type, principal_id, operation_ids FROM rights WHERE doc_id = ? ORDER BY position");
    // Bound once ahead of the loop, since each bind() moves on to the next parameter.
    s.bind(docId);
    while (s.row()) out.push_back(SdsRight{int(s.i64(0)), s.i64(1), splitIds(s.text(2))});
    return out;
}

// Replaces the whole list, including the owner's entry from createDocument(), so a caller who
// wants to keep that entry must pass it again. The old rows go first because the new ones reuse
// positions from 0, and a failed insert brings the old list back through the rollback.
bool SdsStore::replaceRights(int64_t docId, const std::vector<SdsRight>& rights) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exec("BEGIN IMMEDIATE")) return false;
    bool ok = Stmt(db_, "DELETE FROM rights WHERE doc_id = ?").bind(docId).run();
    for (size_t i = 0; ok && i < rights.size(); ++i) {
        ok = Stmt(db_, "INSERT INTO rights VALUES(?, ?, ?, ?, ?)")
                 .bind(docId)
                 .bind(int64_t(i))
                 .bind(int64_t(rights[i].principalType))
                 .bind(rights[i].principalId)
                 .bind(joinIds(rights[i].operationIds))
                 .run();
    }
    return exec(ok ? "COMMIT" : "ROLLBACK") && ok;
}

}  // namespace devcloud
