/*
 * Carries out one cloud download or upload on a worker's connection and turns the outcome into a
 * Failure, where code 0 means success. Both paths check their arguments before the first request,
 * prepare the connection, ask the service for an address or slot and then move the bytes. The
 * result appears only as the last step: a download replaces the target file, an upload creates the
 * cloud record. The connection outlives the transfer, so progress handlers that capture local
 * variables are cleared before those go out of scope.
 */
#include "nimbokit/src/transfers.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>

#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"

namespace nimbokit {
namespace {

// A whole decimal number (an optional '-', digits, nothing else).
bool parseId(const std::string& text, int64_t* out) {
    // An empty text is refused first, which also makes the look at text[0] below valid. On every
    // refusal *out is left untouched.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an older
    // error would otherwise refuse a good number.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The end must be that of the whole string: "12 " stops after two characters and is refused.
    // strtoll skips leading white space by itself, so " 12" needs the separate isspace test.
    if (errno != 0 || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    *out = value;
    return true;
}

// The SDK's code for an engine result; a stopped transfer reads as cancelled when the
// flag was raised.
[[nodiscard]] Failure failureOf(int rc, const Cancellable& flag, const char* step) {
    // The flag is asked before the code is looked at, so once cancel was raised any engine error
    // reads as a cancellation, whatever its own cause was.
    if (flag.isCancelled()) return {kErrorCancelled, "cancelled"};
    std::string message = std::string(step) + ": ";
    // Codes from the base upwards carry the transport library's own code as an offset: base + 28
    // is reported as "code 28". They must be split off before errorMessageUtf8, which is used for
    // the engine's own codes only.
    if (rc >= qorsync::kSyncHttpTransportBase) {
        const int transport = rc - qorsync::kSyncHttpTransportBase;
        return {kErrorNetwork, message + "transfer failed (code " + std::to_string(transport) + ")"};
    }
    message += qorsync::errorMessageUtf8(rc);
    switch (rc) {
    case qorsync::kSyncLocalFsError:
    case qorsync::kSyncWriteFileFailed:
    case qorsync::kSyncReadFileFailed:
    case qorsync::kSyncCreateFileFailed:
    case qorsync::kSyncLocalFileNotFound: return {kErrorLocalFile, message};
    case qorsync::kSyncInvalidSid: return {kErrorSession, message};
    // Whatever is neither a local file error nor a bad session counts as the server's error, so a
    // new engine code lands here until it gets a case.
    default: return {kErrorServer, message};
    }
}

// Progress reports to a callback, at most one each 100 ms but always the last one.
class ProgressThrottle {
public:
    template <typename Report>
    void offer(int64_t total, int64_t done, Report report) {
        const auto now = std::chrono::steady_clock::now();
        // A repeat of the last figures is dropped. This lets runDownload offer the final size once
        // more without a second report when the transfer has already given it.
        if (done == lastDone_ && total == lastTotal_) return;
        // The time limit holds only while bytes are missing. With reports of 10, 20 and 100 out of
        // 100 within a few milliseconds, 10 passes, 20 is dropped and 100 passes.
        if (done < total && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        lastDone_ = done;
        lastTotal_ = total;
        report(static_cast<double>(total), static_cast<double>(done));
    }

private:
    std::chrono::steady_clock::time_point last_{};
    // No transfer reports -1, so a first report of 0 of 0 is not taken for a repeat.
    int64_t lastDone_ = -1;
    int64_t lastTotal_ = -1;
};

// A file directly below the root, such as "/a.txt", has its only slash at 0 and gives "/", not an
// empty string. A path without a slash gives "/" too.
std::string parentFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A path that ends in a slash gives an empty name, which is how runDownload recognises a target
// that names a folder.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden temporary name beside the target: "." + its name + "~" + 64 random bits +
// ".nkpart". Two downloads to one target never share one; the target's name is cut at a
// character so that the whole fits the file system's 255 bytes a name.
std::string temporaryPath(const std::string& target) {
    constexpr size_t kMaxNameBytes = 255;
    // One generator for each thread, seeded at the thread's first use, so workers draw numbers
    // without a lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string suffix = qor::format("~%016llx.nkpart", static_cast<unsigned long long>(random()));
    const std::string name = baseName(target);
    // The suffix takes 24 bytes (1 + 16 + 7) and the leading dot one, which leaves 255 - 25 = 230
    // bytes for the name. utf8Head cuts at a character: of a name made of three-byte characters,
    // 76 remain (228 bytes).
    return parentFolder(target) + "/." + std::string(qor::utf8Head(name, kMaxNameBytes - 1 - suffix.size())) + suffix;
}

// Copies the engine's record into the SDK's, with the numeric ids as decimal text, the form in
// which parseId reads them back.
FileInfoV3 fileInfoOf(const qorsync::CloudFile& file) {
    FileInfoV3 info;
    info.fileid = std::to_string(file.fileid);
    info.groupid = std::to_string(file.groupid);
    info.parentid = std::to_string(file.parentid);
    info.fname = file.fname;
    info.fsize = file.fsize;
    info.ftype = file.ftype;
    info.ctime = file.ctime;
    info.mtime = file.mtime;
    info.fver = file.fver;
    info.fsha = file.fsha;
    info.storeid = file.storeid;
    info.deleted = file.deleted;
    info.secure_guid = file.secure_guid;
    info.creatorId = file.creator.id;
    info.creatorName = file.creator.name;
    info.creatorAvatar = file.creator.avatar;
    info.modifierId = file.modifier.id;
    info.modifierName = file.modifier.name;
    info.modifierAvatar = file.modifier.avatar;
    // A right that the record does not list counts as 0, that is, as not granted.
    auto acl = [&file](const char* key) {
        const auto it = file.user_acl.find(key);
        return it == file.user_acl.end() ? 0 : it->second;
    };
    // UserAcl is filled by position, so the order of these keys must stay the order of its fields.
    info.userAcl = UserAcl{acl("read"),   acl("new_empty"), acl("upload"),   acl("update"),
                           acl("rename"), acl("move"),      acl("copy"),     acl("share"),
                           acl("delete"), acl("download"),  acl("secret")};
    return info;
}

// Points a worker's connection at one transfer: its service, its cancel flag and limits,
// no progress handler yet.
void prepareConnection(qorsync::CloudConnection& connection, const std::string& baseUrl, const Cancellable& flag,
                       const qorsync::TransferLimits& limits) {
    // The worker's connection still holds the settings of its previous job, so each one is
    // overwritten here. Limits are set even when there is no cap, or the last transfer's cap would
    // stay in force.
    connection.setBaseUrls(baseUrl);
    connection.setAbortFlag(flag.cancelFlag());
    connection.setProgressHandler(nullptr);
    connection.setTransferLimits(limits);
}

// Every child of a folder, in pages.
[[nodiscard]] int listAll(qorsync::CloudConnection& connection, const std::string& sid, int64_t groupId,
                          int64_t parentId, const std::string& filter, std::vector<qorsync::CloudFile>* out) {
    constexpr int kPage = 1000;
    for (int offset = 0;; offset += kPage) {
        std::vector<qorsync::CloudFile> page;
        const int rc = connection.listFiles(sid, groupId, parentId, offset, kPage, "", "", "", filter, page);
        if (rc != qorsync::kSyncOk) return rc;
        const size_t got = page.size();
        out->insert(out->end(), page.begin(), page.end());
        // A short page is the last one. For 2500 children the offsets are 0, 1000 and 2000, and
        // the third page brings 500. For exactly 1000, a second, empty page ends the loop.
        if (got < static_cast<size_t>(kPage)) return qorsync::kSyncOk;
    }
}

// The names taken in the folder that `parentPath` names below `parentId`; a folder of
// that path that does not exist yet holds none.
[[nodiscard]] int takenNames(qorsync::CloudConnection& connection, const std::string& sid, int64_t groupId,
                             int64_t parentId, const std::vector<std::string>& parentPath,
                             std::vector<std::string>* taken) {
    int64_t folder = parentId;
    for (const std::string& part : parentPath) {
        std::vector<qorsync::CloudFile> folders;
        // Returning any non-zero code as the error relies on kSyncOk being 0.
        if (int rc = listAll(connection, sid, groupId, folder, "folder", &folders)) return rc;
        const auto it = std::find_if(folders.begin(), folders.end(),
                                     [&part](const qorsync::CloudFile& f) { return f.fname == part; });
        // The rest of the path cannot exist either. Success with nothing taken lets the wanted
        // name stand, and createFile later receives the same parentPath.
        if (it == folders.end()) return qorsync::kSyncOk;
        folder = it->id;
    }
    std::vector<qorsync::CloudFile> children;
    if (int rc = listAll(connection, sid, groupId, folder, "", &children)) return rc;
    for (const qorsync::CloudFile& child : children) taken->push_back(child.fname);
    return qorsync::kSyncOk;
}

}  // namespace

std::string freeName(const std::string& name, const std::vector<std::string>& taken) {
    const std::set<std::string> names(taken.begin(), taken.end());
    if (!names.count(name)) return name;
    const size_t dot = name.find_last_of('.');
    // A dot at the very start belongs to the name and opens no suffix, so a hidden file gets its
    // number at the end.
    const bool hasSuffix = dot != std::string::npos && dot > 0;
    const std::string base = hasSuffix ? name.substr(0, dot) : name;
    const std::string suffix = hasSuffix ? name.substr(dot) : std::string();
    // Ends at the latest at n = number of taken names + 1, since each taken name can block one
    // candidate at most. With "b.doc" and "b(2).doc" taken, "b(1).doc" is returned: gaps are used.
    for (int n = 1;; ++n) {
        std::string candidate = base + "(" + std::to_string(n) + ")" + suffix;
        if (!names.count(candidate)) return candidate;
    }
}

Failure runDownload(qorsync::CloudConnection& connection, int64_t speedCap, const DownloadRequest& request,
                    DownloadCallback& callback) {
    // A job may be cancelled while it waits in the queue. This check ends it before any request is
    // made.
    if (callback.isCancelled()) return {kErrorCancelled, "cancelled"};
    int64_t fileId = 0, groupId = 0, historyId = 0;
    // An empty history id is no error: it selects the current content below. The other two ids
    // must be present.
    if (!parseId(request.fileId, &fileId) || !parseId(request.groupId, &groupId) ||
        (!request.historyId.empty() && !parseId(request.historyId, &historyId))) {
        return {kErrorInvalidArgument, "file id, history id or group id is not a number"};
    }
    if (request.localPath.empty() || request.localPath[0] != '/' || baseName(request.localPath).empty()) {
        return {kErrorInvalidArgument, "the local path is not an absolute file path"};
    }
    if (request.sessionId.empty() || request.baseUrl.empty()) return {kErrorSession, "no session"};

    qorsync::TransferLimits limits;
    limits.maxReceiveBytesPerSecond = speedCap;
    prepareConnection(connection, request.baseUrl, callback, limits);

    qorsync::DownloadInfo info;
    int rc = request.historyId.empty()
                 ? connection.getDownloadInfo(request.sessionId, groupId, fileId, false, "", info)
                 : connection.getHistoryDownloadInfo(request.sessionId, groupId, fileId, historyId, info);
    if (rc != qorsync::kSyncOk) return failureOf(rc, callback, "download address");
    if (info.url.empty()) return {kErrorServer, "download address: none given"};

    qor::FileSystem& fs = qor::fileSystem();
    const std::string folder = parentFolder(request.localPath);
    const std::u16string temporary = qor::u16(temporaryPath(request.localPath));
    ProgressThrottle throttle;
    // The body's bytes as the transfer reported them: the complete file's size at its end.
    int64_t received = 0;
    // The first two figures are the receiving side's. The count is kept on every report, also on
    // those the throttle drops, because the closing report needs the real size.
    connection.setProgressHandler([&](int64_t total, int64_t done, int64_t, int64_t) {
        received = done;
        throttle.offer(total, done, [&](double t, double d) { callback.onProgress(t, d); });
    });
    rc = connection.downloadFile(info.url, request.sessionId, temporary);
    // Folders are made only when the temporary file found none, not looked up for every file.
    if (rc == qorsync::kSyncWriteFileFailed && !fs.exists(folder)) {
        // Only a missing folder earns a second attempt. When the folder exists, the write failed
        // for another reason and goes to failureOf.
        if (fs.createDirectories(folder) != qor::winerr::Success) {
            // The handler captures throttle and received by reference, so it must be gone before
            // either exit destroys them.
            connection.setProgressHandler(nullptr);
            return {kErrorLocalFile, "cannot create the folder of " + request.localPath};
        }
        rc = connection.downloadFile(info.url, request.sessionId, temporary);
    }
    connection.setProgressHandler(nullptr);
    if (rc != qorsync::kSyncOk) return failureOf(rc, callback, "download");
    // The target is touched only here, after a complete transfer, so a download that fails or is
    // cancelled earlier leaves an existing copy as it was.
    if (fs.replaceFile(temporary, request.localPath) != qor::winerr::Success) {
        (void)fs.deleteFile(temporary);
        return {kErrorLocalFile, "cannot place the download at " + request.localPath};
    }
    // Closes with equal figures once the file is in place, even if the transfer's last report
    // named a different total.
    throttle.offer(received, received, [&](double t, double d) { callback.onProgress(t, d); });
    return {};
}

Failure runUpload(qorsync::CloudConnection& connection, int64_t speedCap, const UploadRequest& request,
                  UploadCallback& callback, FileInfoV3* file) {
    if (callback.isCancelled()) return {kErrorCancelled, "cancelled"};
    int64_t groupId = 0, parentId = 0;
    if (!parseId(request.groupId, &groupId) || !parseId(request.parentId, &parentId)) {
        return {kErrorInvalidArgument, "group id or parent id is not a number"};
    }
    if (request.localPath.empty()) return {kErrorInvalidArgument, "no local path"};
    if (request.sessionId.empty() || request.baseUrl.empty()) return {kErrorSession, "no session"};
    const std::string wanted = request.fileName.empty() ? baseName(request.localPath) : request.fileName;

    qor::FileInfo local;
    // Looked up before onPrepare, so a missing file or a folder fails without the caller having
    // been told of a start. The size found here is the one declared to the service in both later
    // calls.
    if (qor::fileSystem().getInfo(request.localPath, &local) != qor::winerr::Success ||
        local.kind != qor::FileKind::Regular) {
        return {kErrorLocalFile, "not a readable file: " + request.localPath};
    }

    callback.onPrepare(true);
    qorsync::TransferLimits limits;
    limits.maxSendBytesPerSecond = speedCap;
    prepareConnection(connection, request.baseUrl, callback, limits);

    std::string name = wanted;
    // Without the check the wanted name goes out unchanged even if the folder already has it.
    if (request.checkName) {
        std::vector<std::string> taken;
        const int rc = takenNames(connection, request.sessionId, groupId, parentId, request.parentPath, &taken);
        if (rc != qorsync::kSyncOk) return failureOf(rc, callback, "name check");
        name = freeName(wanted, taken);
    }

    Json::Value slot;
    int rc = connection.requestUpload(request.sessionId, groupId, parentId, static_cast<int64_t>(local.size),
                                      name, "PUT", "zd4", slot);
    if (rc != qorsync::kSyncOk) return failureOf(rc, callback, "upload slot");

    ProgressThrottle throttle;
    // An upload reads the last two figures, the sending side's, where a download reads the first
    // two.
    connection.setProgressHandler([&](int64_t, int64_t, int64_t total, int64_t done) {
        throttle.offer(total, done, [&](double t, double d) { callback.onProgress(t, d); });
    });
    Json::Value put;
    rc = connection.uploadFile_put(request.sessionId, groupId, qor::u16(request.localPath), slot, put);
    connection.setProgressHandler(nullptr);
    // A transfer that succeeded can still carry a refusal in its reply, so the reply's own result
    // code is checked as well.
    if (rc == qorsync::kSyncOk) rc = qorsync::parseResultCode(put);
    if (rc != qorsync::kSyncOk) return failureOf(rc, callback, "upload");
    // The name under which the service stored the bytes links the two halves of an upload:
    // createFile needs it to tie the record to the content. Without it no record is made.
    const Json::Value& stored = qorsync::jsonMember(put, "newfilename");
    if (!stored.isString() || stored.asString().empty()) return {kErrorServer, "upload: no stored name"};

    // An empty guid is passed on as absent, not as an empty value.
    std::optional<std::string> guid;
    if (!request.secureGuid.empty()) guid = request.secureGuid;
    qorsync::CloudFile created;
    rc = connection.createFile(request.sessionId, groupId, parentId, name, static_cast<int64_t>(local.size),
                               stored.asString(), request.parentPath, "", 0, "zd4", guid, &created);
    if (rc != qorsync::kSyncOk) return failureOf(rc, callback, "create file");
    // *file is written only after this last check, so on a failure the caller's record is
    // unchanged.
    if (created.id == qorsync::kMissingId) return {kErrorServer, "create file: no record in the reply"};
    *file = fileInfoOf(created);
    return {};
}

}  // namespace nimbokit
