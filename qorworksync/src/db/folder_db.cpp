#include "qorworksync/src/db/folder_db.h"

#include <sqlite3.h>

#include <cstdlib>

#include "platform/fs/fs.h"
#include "platform/sqlite/sqlite.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/errors.h"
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

}  // namespace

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
    close();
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
    // Write-ahead logging: readers in other processes (the history viewer) neither wait
    // for the engine's writes nor hold them up.
    if (const int rc = qor::sqlite::open(path, qor::sqlite::OpenOptions(), &db_); rc != SQLITE_OK) {
        SYNC_LOG_ERROR("Cannot open %s: %s", path.c_str(), sqlite3_errstr(rc));
        close();
        return kSyncOpenDatabaseFailed;
    }
    // Records are written one unit of work at a time; in the write-ahead log a commit need
    // not wait for the disk (a crash of the process loses nothing committed, a power cut at
    // most the last units).
    if (const int rc = qor::sqlite::exec(db_, "PRAGMA synchronous=NORMAL"); rc != SQLITE_OK) {
        SYNC_LOG_ERROR("Cannot relax syncing of %s: %s", path.c_str(), sqlite3_errstr(rc));
    }
    files_ = std::make_unique<FileDB>(db_);
    if (const int rc = files_->createTables()) {
        close();
        return rc;
    }
    settings_ = std::make_unique<SettingsDB>(db_);
    return settings_->createTable();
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
