// SyncController: group check, states, download, upload and server folders.

#include "qorworksync/src/sync/sync_controller.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <unordered_map>

#include "platform/clock/clock.h"
#include "platform/fs/crash_point.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/include/qorworksync/path_hash.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"
#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

namespace {

using Id = long long;

constexpr int kUploadAttempts = 3;

bool readInfo(const std::u16string& path, qor::FileInfo* info) {
    return qor::fileSystem().getInfo(path, info) == qor::winerr::Success;
}

// Whether a server hash is a SHA-1 (40 hexadecimal digits), the hash a download is
// checked against; a store that names its bytes otherwise gives nothing to check.
bool isSha1Text(const std::string& text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool sameHex(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// `salt` picks another of the names: a copy set aside beside a download in progress.
std::u16string temporaryPathOf(const std::u16string& path, unsigned salt = 0) {
    const std::string name = temporaryNameOf(qor::u8(fileNameOf(std::u16string_view(path))),
                                             static_cast<unsigned>(qor::unixSecondsNow()) + salt);
    return joinPath(parentOf(std::u16string_view(path)), qor::u16(name));
}

}  // namespace

uint64_t lastWriteTimeOf(const std::u16string& path) {
    qor::FileInfo info;
    return readInfo(path, &info) ? info.lastWriteTime : 0;
}

uint32_t deleteLocalFile(const std::u16string& path) {
    qor::FileInfo info;
    if (readInfo(path, &info) && (info.attributes & qor::kAttrReadOnly)) {
        // A flag that stays makes the delete below fail, and that failure is answered.
        (void)qor::fileSystem().setAttributes(path, info.attributes & ~qor::kAttrReadOnly);
    }
    return qor::fileSystem().deleteFile(path);
}

SyncController::SyncController(SyncHost& host, int64_t groupId, std::u16string folder)
    : host_(host), groupId_(groupId), folder_(std::move(folder)) {}

SyncController::~SyncController() { closeLocalDB(); }

int SyncController::checkGroupId() {
    qor::FileInfo info;
    if (readInfo(folder_, &info) && info.kind != qor::FileKind::Directory) {
        // A link in place of the group folder leads somewhere the engine never synced.
        SYNC_LOG_ERROR("Group folder %s is no folder", qor::u8(folder_).c_str());
        return kSyncLocalFsError;
    }
    if (groupId_ <= 0 && !lpPathFileExists(folderDbPath(folder_))) return kSyncInvalidArguments;
    const int rc = db_.checkGroupId(folder_, &groupId_);
    // The folder's records went with its damaged database: it shows the error until the
    // group's full sync with the new one has painted its states.
    if (!db_.setAside().empty()) host_.setSyncState(folder_, State_Error);
    return rc;
}

bool SyncController::throughLink(const std::string& relativePath, qor::FileInfo* lastInfo, bool* lastFound) {
    if (lastFound) *lastFound = false;
    std::u16string path = folder_;
    for (size_t start = 0; start <= relativePath.size();) {
        const size_t slash = relativePath.find('/', start);
        const bool last = slash == std::string::npos;
        path = joinPath(path, utf8ToWide(relativePath.substr(start, last ? std::string::npos : slash - start)));
        qor::FileInfo info;
        const qor::Presence presence = lookUp(path, &info);
        if (presence == qor::Presence::Absent) return false;  // nothing exists below a missing name
        if (presence == qor::Presence::Unknown) return true;
        if (info.kind == qor::FileKind::Symlink || info.kind == qor::FileKind::Special ||
            (!last && info.kind != qor::FileKind::Directory)) {
            SYNC_LOG_ERROR("%s is reached through a link or no folder, left alone", relativePath.c_str());
            undone_ = true;
            return true;
        }
        if (last) {
            if (lastInfo) *lastInfo = info;
            if (lastFound) *lastFound = true;
            break;
        }
        start = slash + 1;
    }
    return false;
}

qor::Presence SyncController::lookUp(const std::u16string& path, qor::FileInfo* info) {
    uint32_t error = qor::winerr::Success;
    const qor::Presence presence = qor::fileSystem().presence(path, info, &error);
    if (presence == qor::Presence::Unknown) {
        SYNC_LOG_ERROR("Cannot read %s: %s; nothing there is decided", qor::u8(path).c_str(),
                       qor::win32ErrorText(error).c_str());
        host_.setSyncState(path, State_Error);
        undone_ = true;
    }
    return presence;
}

void SyncController::closeLocalDB() { db_.close(); }

std::string SyncController::sid() { return host_.syncSettings().sessionId; }

std::u16string SyncController::fullPath(const std::string& relativePath) const {
    return relativePath.empty() ? folder_ : joinPath(folder_, utf8ToWide(relativePath));
}

std::string SyncController::relativePathUtf8(const std::u16string& fullPath) const {
    if (fullPath.size() <= folder_.size() + 1 || fullPath.compare(0, folder_.size(), folder_) != 0 ||
        fullPath[folder_.size()] != kPathSeparator) {
        return std::string();
    }
    return qor::u8(std::u16string_view(fullPath).substr(folder_.size() + 1));
}

int SyncController::journal(int rc) {
    if (rc != kSyncOk) {
        SYNC_LOG_ERROR("Folder database of group %lld failed: %s", static_cast<Id>(groupId_),
                       errorMessageUtf8(rc).c_str());
        undone_ = true;
    }
    return rc;
}

bool SyncController::markPartial(int64_t recordId) {
    // A crash between the delete and the move must not read as the user's deletion:
    // the record is partial until the new copy is in place.
    SyncedFile record;
    if (journal(db_.files().findById(recordId, &record)) != kSyncOk) return false;
    if (record.id == kMissingId) return true;
    if (journal(db_.files().updateSyncStatus(recordId, kSyncedPartial)) != kSyncOk) return false;
    if (!db_.inTransaction()) return true;
    // Within a batch of record writes: the mark is stored before the old copy goes.
    if (journal(db_.commit()) != kSyncOk) return false;
    (void)db_.begin();  // the batch goes on; without it each write commits on its own
    return true;
}

int SyncController::saveRecord(const CloudFile& item, const std::string& relativePath,
                               uint64_t localTime, int status) {
    if (item.id == kMissingId || item.id == 0 || relativePath.empty()) return kSyncInvalidArguments;
    return journal(
        db_.files().save_synced_file(syncedFileOf(item, relativePath, static_cast<int64_t>(localTime), status)));
}

int SyncController::saveMovedRecord(const SyncedFile* bytes, const CloudFile& item, const std::string& relativePath,
                                    uint64_t localTime, int status) {
    if (item.id == kMissingId || item.id == 0 || relativePath.empty()) return kSyncInvalidArguments;
    SyncedFile row = syncedFileOf(item, relativePath, static_cast<int64_t>(localTime), status);
    row.fsha = bytes ? bytes->fsha : std::string();
    row.fsize = bytes ? bytes->fsize : 0;
    row.fver = bytes ? bytes->fver : 0;
    row.mtime = bytes ? bytes->mtime : 0;
    row.modifier = bytes ? bytes->modifier : std::string();
    return journal(db_.files().save_synced_file(row));
}

bool SyncController::isRecorded(const std::string& relativePath) {
    SyncedFile record;
    return journal(db_.files().findByPath(relativePath, &record)) == kSyncOk && record.id != kMissingId;
}

bool SyncController::isRecordedFolder(const std::string& relativePath) {
    SyncedFile record;
    qor::FileInfo info;
    return journal(db_.files().findByPath(relativePath, &record)) == kSyncOk && record.id != kMissingId &&
           record.ftype == "folder" && readInfo(fullPath(relativePath), &info) &&
           info.kind == qor::FileKind::Directory;
}

bool SyncController::isUnmodifiedSinceSync(const std::string& relativePath) {
    SyncedFile record;
    if (journal(db_.files().findByPath(relativePath, &record)) != kSyncOk || record.id == kMissingId) return false;
    qor::FileInfo info;
    return readInfo(fullPath(relativePath), &info) && isSyncedCopy(record, info.lastWriteTime);
}

std::string SyncController::movedSyncedCopy(const std::string& relativePath) {
    qor::FileInfo info;
    if (isRecorded(relativePath) || throughLink(relativePath) || !readInfo(fullPath(relativePath), &info) ||
        info.kind != qor::FileKind::Regular) {
        return std::string();
    }
    std::vector<SyncedFile> rows;
    if (journal(db_.files().findBySyncedCopy(static_cast<int64_t>(info.size), static_cast<int64_t>(info.lastWriteTime),
                                             rows)) != kSyncOk) {
        return std::string();
    }
    std::string from;
    int matches = 0;
    for (const SyncedFile& row : rows) {
        if (!isSyncedCopy(row, info.lastWriteTime) || awaitsDownload(row) || row.localPath == relativePath ||
            lpPathFileExists(fullPath(row.localPath))) {
            continue;
        }
        from = row.localPath;
        ++matches;
    }
    return matches == 1 ? from : std::string();
}

void SyncController::doComputeSyncStates(const std::vector<LocalNode>* local,
                                         const std::vector<ComparedRecord>* records,
                                         bool markMissingAsError) {
    std::vector<LocalNode> scanned;
    if (!local) {
        // Unscanned, the folder would read as in step: the states stay as they are.
        if (!scanLocalTree(folder_, scanned)) return;
        local = &scanned;
    }
    if (records) {
        computeStates(*local, *records, markMissingAsError);
        return;
    }
    // The sync columns only: full rows of a large folder would be several times the size.
    std::vector<SyncedState> read;
    if (journal(db_.files().getStates(read)) != kSyncOk) return;
    computeStates(*local, read, markMissingAsError);
}

template <class Record>
void SyncController::computeStates(const std::vector<LocalNode>& local, const std::vector<Record>& records,
                                   bool markMissingAsError) {
    // The records by path: a sorted list of pointers into them (which outlive it), a
    // fraction of a map's size. At one path the later record counts.
    std::vector<const Record*> byPath;
    byPath.reserve(records.size());
    {
        std::vector<GlobalFileMapRecord> fileMap;
        fileMap.reserve(records.size());
        for (const Record& record : records) {
            byPath.push_back(&record);
            fileMap.push_back({pathHash(fullPath(record.localPath)), groupId_, record.id});
        }
        host_.publishFileMap(fileMap);
    }
    std::sort(byPath.begin(), byPath.end(), [](const Record* a, const Record* b) {
        const int order = a->localPath.compare(b->localPath);
        return order != 0 ? order < 0 : a < b;
    });
    const auto recordAt = [&byPath](const std::string& path) -> const Record* {
        const auto after = std::upper_bound(byPath.begin(), byPath.end(), path, [](const std::string& p, const Record* r) {
            return p < r->localPath;
        });
        return after != byPath.begin() && (*std::prev(after))->localPath == path ? *std::prev(after) : nullptr;
    };

    // A file's state is set at once; the folders' (a few) are gathered, as the files below
    // each decide it.
    std::map<std::string_view, uint8_t> folders;
    // Marks the path and every folder above it up to the group folder.
    auto mark = [&](const LocalNode& node, uint8_t state) {
        if (node.folder) {
            folders[node.path] = state;
        } else {
            host_.setSyncState(fullPath(node.path), state);
        }
        for (std::string_view p = parentOf(node.path); !p.empty(); p = parentOf(p)) folders[p] = state;
        folders[std::string_view()] = state;
    };
    folders[std::string_view()] = State_OK;
    for (const LocalNode& node : local) {
        if (node.folder && !folders.count(node.path)) folders[node.path] = State_OK;
    }
    for (const LocalNode& node : local) {
        if (node.unlisted) {
            // Its contents are unknown (the scan logged why): failed, never "in step".
            mark(node, State_Error);
            continue;
        }
        const Record* found = recordAt(node.path);
        if (!found) {
            SYNC_LOG_INFO("Cannot find %s in local db, mark it %s", node.path.c_str(),
                          markMissingAsError ? "sync error" : "need sync");
            mark(node, markMissingAsError ? State_Error : State_Sync);
            continue;
        }
        if (node.folder) continue;
        const Record& record = *found;
        uint8_t state = kStateNotSynced;
        switch (record.localSyncedStatus) {
        case kSyncedComplete:
            state = node.lastWriteTime == static_cast<uint64_t>(record.localSyncedDate)
                        ? State_OK
                        : (markMissingAsError ? State_Error : State_Sync);
            break;
        case kSyncedPartial:
        case kSyncedDeletePending:
        case kSyncedRenamePending:
        case kSyncedUpdatePending:
        case kSyncedMovePending:
            state = State_Sync;
            break;
        case kSyncedDownloadFailed:
            state = State_Error;
            break;
        case kSyncedConflict:
            state = State_Conflict;
            break;
        default:
            break;
        }
        if (state == State_OK) {
            host_.setSyncState(fullPath(node.path), State_OK);
        } else {
            mark(node, state);
        }
    }
    for (const auto& [path, state] : folders) host_.setSyncState(fullPath(std::string(path)), state);
}

int SyncController::doDownloadFile(const CloudFile& item, const std::u16string& localPath,
                                   const uint64_t* unchangedTime) {
    const std::string path8 = qor::u8(localPath);
    SYNC_LOG_INFO("Downloading %s", path8.c_str());
    const std::string relative = relativePathUtf8(localPath);
    if (relative.empty()) return kSyncInvalidArguments;
    // The copy's time as it was checked unchanged: a failed download records this one,
    // so an edit the user makes meanwhile shows as a change and is never overwritten.
    qor::FileInfo before;
    bool hadLocal = false;
    if (throughLink(relative, &before, &hadLocal)) return kSyncLocalFsError;
    if (unchangedTime && (hadLocal ? before.lastWriteTime : 0) != *unchangedTime) {
        // The user wrote there since the sides were compared: both are kept by the
        // comparison of the next sync, which this result asks for.
        SYNC_LOG_INFO("%s changed since it was compared, left for the next sync", relative.c_str());
        return kSyncModifiedWhileDownloading;
    }
    qor::FileSystem& fs = qor::fileSystem();
    // A new file gets its record once its bytes are in place (one write per file): a
    // crash before that leaves a server item without copy or record, which the next
    // sync downloads, never one it takes for deleted. No empty placeholder is made: the
    // download follows at once, and the placeholder would cost a file creation and
    // deletion per new file.
    if (!hadLocal) host_.setSyncState(localPath, State_Sync);
    // A record written while the new bytes are not in place keeps the version the copy
    // holds (none: no version), so the copy is never taken for the server's new one.
    auto recordWithoutNewBytes = [&](uint64_t localTime, int status) {
        SyncedFile prior;
        const bool known = journal(db_.files().findById(item.id, &prior)) == kSyncOk && prior.id != kMissingId;
        (void)saveMovedRecord(known ? &prior : nullptr, item, relative, localTime, status);  // failed already
    };
    DownloadInfo info;
    int rc = host_.cloud().getDownloadInfo(sid(), groupId_, item.fileid, false, "zd4", info);
    if (rc == kSyncPermissionDenied) {
        SYNC_LOG_INFO("Remove file %s because of download permission error", path8.c_str());
        SyncedFile record;
        // Only the engine's own copy goes: a file the user changed stays.
        if (journal(db_.files().findById(item.id, &record)) == kSyncOk && record.id != kMissingId &&
            isSyncedCopy(record, lastWriteTimeOf(localPath))) {
            // A copy that stays is a new local file to the next sync.
            (void)deleteUnchangedCopy(localPath, record.localSyncedDate);
        }
        (void)journal(db_.files().remove_synced_file(item.id));  // the refusal is the result either way
        SYNC_LOG_INFO("Add %s to retry list", path8.c_str());
        host_.memory().addRetryableDownload(groupId_, item.id);
        return rc;
    }
    if (rc == kSyncOk && info.url.empty()) rc = kSyncServerError;
    if (rc != kSyncOk) {
        SYNC_LOG_ERROR("Failed to get download url of %s: %s", path8.c_str(), errorMessageUtf8(rc).c_str());
        recordWithoutNewBytes(hadLocal ? before.lastWriteTime : 0, kSyncedDownloadFailed);
        host_.setSyncState(localPath, State_Error);
        host_.memory().addRetryableDownload(groupId_, item.id);
        return rc;
    }

    const std::u16string temporary = temporaryPathOf(localPath);
    host_.addWatchIgnoredFile(temporary);
    if (lpPathFileExists(temporary)) (void)deleteLocalFile(temporary);  // leftovers go at the next full sync

    const bool checkHash = isSha1Text(item.fsha);
    std::string gotHash;
    rc = host_.cloud().downloadFile(info.url, sid(), temporary, checkHash ? &gotHash : nullptr);
    QOR_CRASH_POINT("download.afterTransfer");
    qor::FileInfo got;
    if (rc == kSyncOk && (!readInfo(temporary, &got) || static_cast<int64_t>(got.size) != item.fsize)) {
        SYNC_LOG_ERROR("Download of %s ended with %llu bytes, not %lld", path8.c_str(),
                       static_cast<unsigned long long>(got.size), static_cast<Id>(item.fsize));
        rc = kSyncHttpError;
    } else if (rc == kSyncOk && checkHash && !sameHex(gotHash, item.fsha)) {
        // Other bytes than the item's (a storage address answered by the wrong server):
        // nothing is replaced, and the download is tried again.
        SYNC_LOG_ERROR("Download of %s has SHA-1 %s, not %s", path8.c_str(), gotHash.c_str(), item.fsha.c_str());
        rc = kSyncHttpError;
    }
    if (rc != kSyncOk) {
        SYNC_LOG_ERROR("Failed to download file %s, %d: %s", path8.c_str(), rc, errorMessageUtf8(rc).c_str());
    } else {
        qor::FileInfo now;
        const bool hasLocal = readInfo(localPath, &now);
        if (hasLocal != hadLocal || (hasLocal && (now.lastWriteTime != before.lastWriteTime ||
                                                  now.size != before.size))) {
            SYNC_LOG_DEBUG("%s modified while downloading", path8.c_str());
            rc = kSyncModifiedWhileDownloading;
        } else if (hasLocal && !markPartial(item.id)) {
            rc = kSyncSqliteError;  // the old copy stays
        } else {
            QOR_CRASH_POINT("download.beforeSwap");
            // The old copy leaves its name before the new one takes it, and is checked
            // only then: a save that landed after the look above is in the copy set
            // aside (kept beside the server's), one that lands later makes a new file.
            std::u16string aside;
            if (hasLocal) {
                const uint32_t setAsideRc = setAside(localPath, &aside);
                // A copy the user deleted meanwhile leaves the name free for the server's.
                if (setAsideRc != qor::winerr::Success && setAsideRc != qor::winerr::FileNotFound &&
                    setAsideRc != qor::winerr::PathNotFound) {
                    SYNC_LOG_ERROR("Failed to set aside (old) file %s: %s", path8.c_str(),
                                   qor::win32ErrorText(setAsideRc).c_str());
                    rc = kSyncLocalFsError;
                }
            }
            QOR_CRASH_POINT("download.afterSetAside");
            if (rc == kSyncOk) {
                // Never over a file that appeared since: that one is the user's.
                host_.addWatchIgnoredFile(localPath);
                const uint32_t moved = fs.moveFile(temporary, localPath);
                if (moved == qor::winerr::AlreadyExists) {
                    rc = kSyncModifiedWhileDownloading;
                } else if (moved != qor::winerr::Success) {
                    SYNC_LOG_ERROR("Failed to rename %s to %s: %s", qor::u8(temporary).c_str(), path8.c_str(),
                                   qor::win32ErrorText(moved).c_str());
                    rc = kSyncLocalFsError;
                }
            }
            QOR_CRASH_POINT("download.afterSwap");
            // A copy that could not be replaced goes back whatever it holds.
            if (!aside.empty()) {
                (void)settleSetAside(aside, rc == kSyncLocalFsError ? nullptr : &before.lastWriteTime, localPath);
            }
            if (rc != kSyncOk) {
                SYNC_LOG_INFO("Add %s to retry list", path8.c_str());
                host_.memory().addRetryableDownload(groupId_, item.id);
            }
        }
    }
    // A download that was swapped in left no temporary file; what a failed one leaves and
    // cannot delete goes at the next full sync.
    if (rc != kSyncOk && lpPathFileExists(temporary)) (void)deleteLocalFile(temporary);

    if (rc == kSyncOk) {
        // The time the downloaded bytes have (a move keeps it): an edit that lands right
        // after the swap shows as a change instead of being recorded as synced.
        rc = saveRecord(item, relative, got.lastWriteTime, kSyncedComplete);
        // Unrecorded, the copy is compared by its bytes at the next full sync (journal).
        host_.setSyncState(localPath, rc == kSyncOk ? State_OK : State_Error);
    } else if (!hadLocal && lpPathFileExists(localPath)) {
        // A file of the user's appeared where there was none: the next sync keeps both.
        host_.removeWatchIgnoredFile(localPath);
        recordWithoutNewBytes(0, kSyncedPartial);
        host_.setSyncState(localPath, State_Error);
    } else if (rc == kSyncModifiedWhileDownloading) {
        // The user's bytes stay, an edit of the version they had: the next comparison
        // keeps them beside the server's. They are never taken for an unchanged copy.
        host_.removeWatchIgnoredFile(localPath);
        recordWithoutNewBytes(before.lastWriteTime, kSyncedUpdatePending);
        host_.setSyncState(localPath, State_Error);
    } else {
        recordWithoutNewBytes(hadLocal ? before.lastWriteTime : 0, kSyncedDownloadFailed);
        host_.setSyncState(localPath, State_Error);
        host_.memory().addRetryableDownload(groupId_, item.id);
    }
    return rc;
}

uint32_t SyncController::setAside(const std::u16string& path, std::u16string* aside) {
    host_.addWatchIgnoredFile(path);
    uint32_t moved = qor::winerr::AlreadyExists;
    // The download's own temporary file may hold the first name.
    for (unsigned salt = 1; moved == qor::winerr::AlreadyExists && salt <= 8; ++salt) {
        *aside = temporaryPathOf(path, salt);
        host_.addWatchIgnoredFile(*aside);
        moved = qor::fileSystem().moveFile(path, *aside);
    }
    if (moved != qor::winerr::Success) aside->clear();
    return moved;
}

SetAsideEnd SyncController::settleSetAside(const std::u16string& aside, const uint64_t* unchangedTime,
                                           const std::u16string& back) {
    const uint64_t time = lastWriteTimeOf(aside);
    const bool unchanged = unchangedTime && time != 0 && time == *unchangedTime;
    if (unchanged && deleteLocalFile(aside) == qor::winerr::Success) return SetAsideEnd::Deleted;
    // The next round compares it again (a kept edit is uploaded then).
    undone_ = true;
    host_.addWatchIgnoredFile(back);
    if (qor::fileSystem().moveFile(aside, back) == qor::winerr::Success) {
        return unchanged ? SetAsideEnd::Undeletable : SetAsideEnd::Kept;
    }
    if (unchanged) {
        // The engine's own copy stays under the temporary name, for the next full sync.
        SYNC_LOG_ERROR("Failed to delete %s", qor::u8(aside).c_str());
        return SetAsideEnd::Undeletable;
    }
    SYNC_LOG_INFO("%s changed since it was compared, kept", qor::u8(back).c_str());
    if (moveToConflictName(aside, back) != kSyncOk) {
        SYNC_LOG_ERROR("%s stays as %s", qor::u8(back).c_str(), qor::u8(aside).c_str());
    }
    return SetAsideEnd::Kept;
}

SetAsideEnd SyncController::deleteUnchangedCopy(const std::u16string& path, uint64_t unchangedTime) {
    std::u16string aside;
    const uint32_t moved = setAside(path, &aside);
    if (moved == qor::winerr::FileNotFound || moved == qor::winerr::PathNotFound) return SetAsideEnd::Deleted;
    if (moved != qor::winerr::Success) {
        SYNC_LOG_ERROR("Failed to delete %s: %s", qor::u8(path).c_str(), qor::win32ErrorText(moved).c_str());
        undone_ = true;
        return SetAsideEnd::Undeletable;
    }
    return settleSetAside(aside, &unchangedTime, path);
}

int SyncController::moveToConflictName(const std::u16string& from, const std::u16string& beside,
                                       std::u16string* keptAs) {
    host_.addWatchIgnoredFile(from);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::u16string target = makeConflictName(beside);
        host_.addWatchIgnoredFile(target);
        const uint32_t moved = qor::fileSystem().moveFile(from, target);
        if (moved == qor::winerr::Success) {
            if (keptAs) *keptAs = target;
            SYNC_LOG_INFO("Kept %s as %s", qor::u8(beside).c_str(), qor::u8(target).c_str());
            return kSyncOk;
        }
        if (moved != qor::winerr::AlreadyExists) {
            SYNC_LOG_ERROR("Failed to keep %s aside: %s", qor::u8(beside).c_str(), qor::win32ErrorText(moved).c_str());
            return kSyncLocalFsError;
        }
    }
    return kSyncLocalFsError;
}

int SyncController::uploadFileImpl(int64_t parentId, const std::u16string& localPath,
                                   const CloudFile* existing, CloudFile* out) {
    CloudFile local;
    if (!out) out = &local;
    out->id = kMissingId;
    out->fileid = kMissingId;
    const std::string name = qor::u8(fileNameOf(std::u16string_view(localPath)));
    const std::string path8 = qor::u8(localPath);
    const std::string relative = relativePathUtf8(localPath);
    qor::FileInfo before;
    if (relative.empty() || !readInfo(localPath, &before)) return kSyncLocalFsError;
    CloudConnection& cloud = host_.cloud();

    if (before.kind == qor::FileKind::Directory) {
        const int rc = cloud.createFile(sid(), groupId_, parentId, name, 0, "", {}, "", 0, "",
                                        std::string(), out);
        if (rc != kSyncOk) return rc;
        if (out->id == kMissingId) return kSyncInvalidJson;
        return saveRecord(*out, relative, before.lastWriteTime, kSyncedComplete);
    }
    if (before.kind != qor::FileKind::Regular) return kSyncLocalFsError;

    SYNC_LOG_INFO("Start uploading %s", path8.c_str());
    if (before.size == 0) {
        SYNC_LOG_ERROR("Empty file %s not uploaded", path8.c_str());
        return kSyncEmptyFileUpload;
    }
    Json::Value slot;
    int rc = cloud.requestUpload(sid(), groupId_, parentId, static_cast<int64_t>(before.size), name, "PUT",
                                 "zd4", slot);
    SYNC_LOG_DEBUG("getUploadUrl: %s", jsonIndented(slot).c_str());
    if (rc != kSyncOk) return rc;
    Json::Value put;
    rc = cloud.uploadFile_put(sid(), groupId_, localPath, slot, put);
    if (rc != kSyncOk) {
        SYNC_LOG_ERROR("Failed to upload file %s", name.c_str());
        return rc;
    }
    QOR_CRASH_POINT("upload.afterPut");
    qor::FileInfo after;
    if (!readInfo(localPath, &after)) return kSyncLocalFsError;
    if (after.lastWriteTime != before.lastWriteTime || after.size != before.size) {
        return kSyncModifiedWhileUploading;
    }
    const Json::Value& stored = jsonMember(put, "newfilename");
    const std::string storageName = stored.isString() ? stored.asString() : std::string();
    SYNC_LOG_DEBUG("uploadFile: %s", jsonIndented(put).c_str());
    SYNC_LOG_DEBUG("newfilename: %s", storageName.c_str());
    if (storageName.empty()) return kSyncHttpError;

    rc = cloud.createFile(sid(), groupId_, parentId, name, static_cast<int64_t>(before.size), storageName, {}, "",
                          0, "zd4", std::string(), out);
    QOR_CRASH_POINT("upload.afterCreate");
    if (rc != kSyncOk) {
        SYNC_LOG_ERROR("createFile failed: %lld, %s", static_cast<Id>(out->fileid), out->fname.c_str());
        return rc;
    }
    if (out->id == kMissingId) {
        SYNC_LOG_ERROR("createFile of %s answered no id; nothing recorded", path8.c_str());
        return kSyncInvalidJson;
    }
    SYNC_LOG_INFO("createFile: %lld, %s", static_cast<Id>(out->fileid), out->fname.c_str());
    if (existing && existing->id != out->id) {
        SYNC_LOG_INFO("Remove old file record of %s", path8.c_str());
        const int removed = journal(db_.files().remove_synced_file(existing->id));
        const int saved = saveRecord(*out, relative, after.lastWriteTime, kSyncedComplete);
        return saved != kSyncOk ? saved : removed;
    }
    return saveRecord(*out, relative, after.lastWriteTime, kSyncedComplete);
}

int SyncController::doUploadFile(int64_t parentId, const std::u16string& localPath,
                                 const CloudFile* existing, CloudFile* out) {
    const std::string relative = relativePathUtf8(localPath);
    // The file and every folder up to the data root show the upload.
    for (std::string_view p = relative; !p.empty(); p = parentOf(p)) {
        host_.setSyncState(fullPath(std::string(p)), State_Sync);
    }
    host_.setSyncState(folder_, State_Sync);
    host_.setSyncState(parentOf(std::u16string_view(folder_)), State_Sync);
    int rc = kSyncOk;
    for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
        rc = uploadFileImpl(parentId, localPath, existing, out);
        if (rc != kSyncModifiedWhileUploading) break;
        SYNC_LOG_INFO("File modified when uploading, retry upload %s", qor::u8(localPath).c_str());
        if (host_.waitUnlessStopped(std::chrono::milliseconds(3 * attempt))) break;
    }
    if (rc == kSyncOk) {
        host_.setSyncState(localPath, State_OK);
    } else {
        SYNC_LOG_ERROR("Failed to upload %s: %s", qor::u8(localPath).c_str(), errorMessageUtf8(rc).c_str());
        host_.setSyncState(localPath, State_Error);
    }
    return rc;
}

int SyncController::doUploadFile(const std::u16string& localPath) {
    const std::string relative = relativePathUtf8(localPath);
    if (relative.empty()) return kSyncInvalidArguments;
    CloudFile parent;
    if (const int rc = doCreateFolderPath(std::string(parentOf(relative)), &parent)) return rc;
    return doUploadFile(parent.id, localPath, nullptr, nullptr);
}

int SyncController::doCreateFolder(const std::u16string& localPath, int64_t parentId, CloudFile* out) {
    out->id = kMissingId;
    out->fileid = kMissingId;
    host_.setSyncState(localPath, State_Sync);
    const std::string name = qor::u8(fileNameOf(std::u16string_view(localPath)));
    const std::string relative = relativePathUtf8(localPath);
    int rc = host_.cloud().createFile(sid(), groupId_, parentId, name, 0, "", {}, "", 0, "", std::string(), out);
    if (rc == kSyncOk && out->id == kMissingId) rc = kSyncInvalidJson;
    if (rc == kSyncFilenameConflict) {
        std::vector<CloudFile> children;
        if (listAllChildren(host_.cloud(), sid(), groupId_, parentId, children) == kSyncOk) {
            for (const CloudFile& child : children) {
                // Only a folder of that name will do: a file is never taken for one.
                if (child.fname == name && child.ftype == "folder" && !child.deleted) {
                    SYNC_LOG_INFO("Resolved to existing folder: %s", name.c_str());
                    *out = child;
                    rc = kSyncOk;
                    break;
                }
            }
        }
    }
    if (rc != kSyncOk) {
        SYNC_LOG_ERROR("Failed to create folder on server %s: %s", name.c_str(), errorMessageUtf8(rc).c_str());
        host_.setSyncState(localPath, State_Error);
        return rc;
    }
    // Unrecorded, the folder would read as a new one again: the item fails (journal).
    rc = saveRecord(*out, relative, lastWriteTimeOf(localPath), kSyncedComplete);
    host_.setSyncState(localPath, rc == kSyncOk ? State_OK : State_Error);
    return rc;
}

int SyncController::doCreateFolderPath(const std::string& relativePath, CloudFile* out) {
    out->id = 0;
    out->fileid = 0;
    if (relativePath.empty()) return kSyncOk;
    int64_t parent = 0;
    std::string prefix;
    size_t start = 0;
    while (start <= relativePath.size()) {
        const size_t slash = relativePath.find('/', start);
        const std::string name = relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        prefix = joinRelative(prefix, name);
        SyncedFile record;
        if (journal(db_.files().findByPath(prefix, &record)) != kSyncOk) return kSyncSqliteError;
        if (record.id != kMissingId && record.ftype == "folder") {
            parent = record.id;
        } else {
            CloudFile level;
            const int rc = doCreateFolder(fullPath(prefix), parent, &level);
            if (rc != kSyncOk) {
                SYNC_LOG_ERROR("Failed to create folder %s", prefix.c_str());
                return rc;
            }
            parent = level.id;
            *out = level;
        }
        out->id = parent;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return kSyncOk;
}
