#include "qorworksync/src/db/folder_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/sqlite/sqlite.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"

using namespace qorsync;

namespace {

std::u16string dbFolder(const std::u16string& groupFolder) {
    const bool slash = !groupFolder.empty() && groupFolder.back() == u'/';
    return groupFolder + (slash ? u"" : u"/") + u".qorwork_sync";
}

// Leading decimal digits (with a sign) of a stored id; missing or empty reads 0.
int64_t parseGroupId(const std::map<std::string, std::string>& values, bool* present) {
    const auto it = values.find(kGroupIdKey);
    *present = it != values.end();
    return *present ? std::strtoll(it->second.c_str(), nullptr, 10) : 0;
}

constexpr char16_t kDamagedSuffix[] = u".damaged-";

// The columns the engine's statements name.
const std::vector<qor::sqlite::TableShape>& tableShapes() {
    static const auto* shapes = new std::vector<qor::sqlite::TableShape>{
        {"files_table",
         {"id", "fileId", "parentId", "fname", "fsize", "ftype", "ctime", "mtime", "fver", "fsha", "deleted",
          "secure_guid", "creator", "modifier", "localPath", "localSyncedDate", "localSyncedStatus"}},
        {"settings_table", {"key", "value", "date", "flags"}},
    };
    return *shapes;
}

// Databases whose every page was read sound in this process; later opens look at the
// header and the schema only, which costs nothing in proportion to the file.
class ReadSound {
public:
    bool contains(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_.count(path) > 0;
    }
    void add(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.insert(path);
    }
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.erase(path);
    }

private:
    std::mutex mutex_;
    std::set<std::string> paths_;
};

ReadSound& readSound() {
    static auto* instance = new ReadSound;  // the sync thread may outlive static destruction
    return *instance;
}

// Renames the damaged database and its write-ahead log to the first free
// "<db>.damaged-<n>"; the log's index (-shm) is rebuilt from the log and goes. The new
// name, or empty when the database could not be moved or a log would stay to be replayed
// into a new database.
std::u16string moveDamagedAside(const std::u16string& path) {
    qor::FileSystem& fs = qor::fileSystem();
    for (int n = 1; n <= 1000; ++n) {
        const std::u16string aside = path + kDamagedSuffix + qor::u16(std::to_string(n));
        const uint32_t moved = fs.moveFile(path, aside);
        if (moved == qor::winerr::AlreadyExists) continue;
        if (moved != qor::winerr::Success) {
            SYNC_LOG_ERROR("Cannot set %s aside: %s", qor::u8(path).c_str(), qor::win32ErrorText(moved).c_str());
            return std::u16string();
        }
        for (const char16_t* part : {u"-wal", u"-shm"}) {
            const std::u16string file = path + part;
            if (!lpPathFileExists(file)) continue;
            if (std::u16string_view(part) == u"-wal" && fs.moveFile(file, aside + part) == qor::winerr::Success) continue;
            if (const uint32_t deleted = fs.deleteFile(file); deleted != qor::winerr::Success) {
                SYNC_LOG_ERROR("Cannot remove %s: %s", qor::u8(file).c_str(), qor::win32ErrorText(deleted).c_str());
                return std::u16string();
            }
        }
        return aside;
    }
    return std::u16string();
}

}  // namespace

bool hasDamagedDatabase(const std::u16string& groupFolder) {
    std::vector<qor::DirEntry> entries;
    if (qor::fileSystem().listDirectory(dbFolder(groupFolder), &entries) != qor::winerr::Success) return false;
    const std::u16string prefix = std::u16string(u"qor_sync.db") + kDamagedSuffix;
    return std::any_of(entries.begin(), entries.end(),
                       [&](const qor::DirEntry& entry) { return entry.name.compare(0, prefix.size(), prefix) == 0; });
}

std::u16string folderDbPath(const std::u16string& groupFolder) {
    return dbFolder(groupFolder) + u"/qor_sync.db";
}

FolderDB::FolderDB() = default;

FolderDB::~FolderDB() { close(); }

void FolderDB::close() {
    transaction_.reset();  // rolls back what was not committed
    settings_.reset();
    files_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

int FolderDB::open(const std::u16string& groupFolder) {
    setAside_.clear();
    bool damaged = false;
    const int rc = openChecked(groupFolder, &damaged);
    if (!damaged) return rc;
    const std::u16string path = folderDbPath(groupFolder);
    const std::u16string aside = moveDamagedAside(path);
    if (aside.empty()) return kSyncOpenDatabaseFailed;
    SYNC_LOG_ERROR("Folder database %s is damaged; kept as %s, a new one is started", qor::u8(path).c_str(),
                   qor::u8(aside).c_str());
    readSound().remove(qor::u8(path));
    setAside_ = aside;
    return openChecked(groupFolder, &damaged);
}

int FolderDB::openChecked(const std::u16string& groupFolder, bool* damaged) {
    close();
    *damaged = false;
    // The folder's name begins with '.', which makes it hidden here.
    qor::FileSystem& fs = qor::fileSystem();
    const std::u16string folder = dbFolder(groupFolder);
    // A folder that cannot be made fails the check below.
    (void)fs.createDirectories(folder);
    qor::FileInfo info;
    if (fs.getInfo(folder, &info) != qor::winerr::Success || info.kind != qor::FileKind::Directory) {
        return kSyncLocalFsError;
    }
    const std::string path = qor::u8(folderDbPath(groupFolder));
    // Whether a failed step found damage rather than a failure that may pass.
    const auto failed = [&](int sqliteRc, int result) {
        *damaged = qor::sqlite::isDamage(sqliteRc);
        if (!*damaged) SYNC_LOG_ERROR("Cannot open %s: %s", path.c_str(), sqlite3_errstr(sqliteRc));
        close();
        return result;
    };
    // Write-ahead logging: readers in other processes (the history viewer) neither wait
    // for the engine's writes nor hold them up.
    if (const int rc = qor::sqlite::open(path, qor::sqlite::OpenOptions(), &db_); rc != SQLITE_OK) {
        return failed(rc, kSyncOpenDatabaseFailed);
    }
    // Records are written one unit of work at a time; in the write-ahead log a commit need
    // not wait for the disk (a crash of the process loses nothing committed, a power cut at
    // most the last units).
    if (const int rc = qor::sqlite::exec(db_, "PRAGMA synchronous=NORMAL"); rc != SQLITE_OK) {
        SYNC_LOG_ERROR("Cannot relax syncing of %s: %s", path.c_str(), sqlite3_errstr(rc));
    }
    const bool readAll = !readSound().contains(path);
    if (const int rc = qor::sqlite::findDamage(db_, tableShapes(), readAll); rc != SQLITE_OK) {
        return failed(rc, kSyncOpenDatabaseFailed);
    }
    if (readAll) readSound().add(path);
    files_ = std::make_unique<FileDB>(db_);
    if (const int rc = files_->createTables()) return failed(sqlite3_extended_errcode(db_), rc);
    settings_ = std::make_unique<SettingsDB>(db_);
    const int rc = settings_->createTable();
    if (rc != kSyncOk && qor::sqlite::isDamage(sqlite3_extended_errcode(db_))) return failed(sqlite3_extended_errcode(db_), rc);
    return rc;
}

int FolderDB::begin() {
    if (!db_ || transaction_) return kSyncSqliteError;
    auto transaction = std::make_unique<qor::sqlite::Transaction>(db_, qor::sqlite::Transaction::Kind::Write);
    if (transaction->begun() != SQLITE_OK) {
        SYNC_LOG_ERROR("Cannot begin a transaction: %s", sqlite3_errstr(transaction->begun()));
        return kSyncSqliteError;
    }
    transaction_ = std::move(transaction);
    return kSyncOk;
}

void FolderDB::releaseCache() {
    if (db_) sqlite3_db_release_memory(db_);
}

int FolderDB::commit() {
    if (!transaction_) return kSyncSqliteError;
    const int rc = transaction_->commit();
    transaction_.reset();
    if (rc != SQLITE_OK) {
        SYNC_LOG_ERROR("Commit failed, the unit's writes were rolled back: %s", sqlite3_errstr(rc));
        return kSyncSqliteError;
    }
    return kSyncOk;
}

int FolderDB::rollback() {
    if (!transaction_) return kSyncSqliteError;
    transaction_.reset();
    return kSyncOk;
}

int FolderDB::checkGroupId(const std::u16string& groupFolder, int64_t* groupId) {
    if (!groupId) return kSyncInvalidArguments;
    if (int rc = open(groupFolder)) return rc;
    const int loaded = settings_->loadAll();
    bool present = false;
    const int64_t stored = parseGroupId(settings_->values(), &present);
    if (*groupId <= 0) {
        if (!present) return kSyncInvalidArguments;
        *groupId = stored;
        return loaded;
    }
    if (stored == *groupId) return loaded;
    if (stored != 0) {
        SYNC_LOG_ERROR("Folder database belongs to group %lld, not %lld", static_cast<long long>(stored),
                       static_cast<long long>(*groupId));
        return kSyncInvalidArguments;
    }
    // A binding that could not be written is written again at the next check.
    (void)settings_->put(kGroupIdKey, qor::format("%lld", static_cast<long long>(*groupId)));
    return loaded;
}
