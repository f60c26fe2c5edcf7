#pragma once
// CloudConnection: the REST client of the cloud service.
//
// Every call is blocking and self-contained: it makes its own transfer handle, does
// one request and releases everything before it returns, so one object may serve
// one thread at a time without a lock (calls share only the read-only bases and
// limits). Every call returns an int SyncErrorCode; a transfer that the HTTP library
// fails gives kSyncHttpTransportBase + its CURLcode. TLS peers are always verified,
// against the system trust plus the PEM file named by env QOR_CA_BUNDLE when set.
// Session ids are never logged.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorworksync/include/qorworksync/cloud_records.h"
#include "qorworksync/include/qorworksync/errors.h"

namespace Json {
class Value;
}

namespace qorsync {

// Bounds of a transfer. Every transfer gives up when it cannot connect within
// connectTimeoutMs, or when fewer than lowSpeedBytes bytes per second move for
// lowSpeedSeconds; a JSON call (get, request) also when it takes longer than jsonTimeoutMs
// in all, and an upload when it takes longer than uploadTimeoutMs. Either gives
// kSyncHttpTransportBase + CURLE_OPERATION_TIMEDOUT (28).
// A JSON reply (of get, request or an upload) is held in memory: one longer than
// maxReplyBytes, or than its call's ReplyBound, ends its transfer with the library's
// write error (kSyncReplyRefused).
struct TransferLimits {
    long connectTimeoutMs = 10000;
    long lowSpeedBytes = 1;
    long lowSpeedSeconds = 60;
    long jsonTimeoutMs = 60000;
    long uploadTimeoutMs = 1200000;
    size_t maxReplyBytes = size_t(64) << 20;
    // Caps on the body's bytes per second received (downloadFile) and sent (uploads) by one
    // transfer; 0: none.
    int64_t maxReceiveBytesPerSecond = 0;
    int64_t maxSendBytesPerSecond = 0;
};

// What one JSON reply may hold: its bytes, and its values (the root, each array element
// and each object member, counted from the text as it arrives). A parsed value takes some
// 100 bytes however short its text ("0," is two bytes), so the values, not the bytes,
// bound the memory a reply can take; each REST call bounds both by what it can
// legitimately hold (one record, a page of its count of items, ...).
struct ReplyBound {
    size_t bytes = SIZE_MAX;
    size_t values = SIZE_MAX;
};

// A reply past its bound: the transfer ends with the library's write error.
constexpr int kSyncReplyRefused = kSyncHttpTransportBase + 23;  // CURLE_WRITE_ERROR

// Progress of the transfer running in a CloudConnection call: total and done bytes of the
// body received (downloads) and sent (uploads); a total is 0 while unknown. Called on the
// calling thread, at least once a second while a transfer runs.
using TransferProgress =
    std::function<void(int64_t receiveTotal, int64_t received, int64_t sendTotal, int64_t sent)>;

// Response headers by lower-cased name; a later header replaces an earlier one.
using HeaderMap = std::map<std::string, std::string>;

// A libcurl easy handle (opaque here) kept from one call to the next.
struct CurlEasyDeleter {
    void operator()(void* easy) const;
};
using KeptCurlHandle = std::unique_ptr<void, CurlEasyDeleter>;

// The host of a URL for the "Host: " header: after the scheme's ':' and the '/'
// that follow, up to the next ':' or '/' or the end. The port is not included.
std::string urlHost(const std::string& url);

class CloudConnection {
public:
    // Process-wide set-up of the HTTP library; call once before the first transfer.
    static void initialize();
    // Releases what initialize set up; call once at process end.
    static void cleanup();

    // Sets the account, drive and origin bases to the server base URL (no trailing '/').
    void setBaseUrls(const std::string& serverUrl);
    void setTransferLimits(const TransferLimits& limits) { limits_ = limits; }
    // While *flag is true, a transfer in progress ends within about a second, and one not yet
    // started does not start: both give kSyncHttpTransportBase + CURLE_ABORTED_BY_CALLBACK (42).
    // A download aborted this way leaves no file. nullptr (the default) means never stopped.
    // The flag must outlive every call made while it is set.
    void setAbortFlag(const std::atomic<bool>* flag) { abortFlag_ = flag; }

    // Reports the progress of every later transfer until set again; empty: none.
    void setProgressHandler(TransferProgress progress) { progress_ = std::move(progress); }

    const std::string& accountBase() const { return accountBase_; }
    const std::string& driveBase() const { return driveBase_; }
    const std::string& originBase() const { return originBase_; }

    // JSON GET. kSyncHttpError for a status other than 200 (reply still gets a valid
    // JSON body), else kSyncInvalidJson for a body that is no JSON, else 0. reply is
    // changed only when the body parsed. A reply past `bound` gives kSyncReplyRefused.
    [[nodiscard]] int get(const std::string& url, const std::string& sid, Json::Value& reply,
                          const ReplyBound& bound = {});

    // JSON request: POST with the body's indented JSON text when the body is not
    // empty (null, [] and {} are empty), GET without; method, when not null or empty,
    // replaces the method word. kSyncInvalidJson when the body is no JSON; else
    // kSyncHttpError for a status >= 400 whose body has no "result" (missing or empty);
    // else 0: a body with a "result" leaves the verdict to the caller whatever the status.
    // headers, when given, receives the response headers. A reply past `bound` gives
    // kSyncReplyRefused.
    [[nodiscard]] int request(const std::string& url, const std::string& sid, const Json::Value& body,
                Json::Value& reply, HeaderMap* headers = nullptr, const char* method = nullptr,
                const ReplyBound& bound = {});

    // GET streamed into the file at localPath (created or truncated). The session
    // cookie goes only to the drive base's own scheme, host and port. Any failure
    // removes the file: kSyncWriteFileFailed when it cannot be opened, kSyncHttpError
    // for a status other than 200, transport codes otherwise. sha1, when given, gets the
    // lower-case hexadecimal SHA-1 of the bytes written (computed as they arrive).
    [[nodiscard]] int downloadFile(const std::string& url, const std::string& sid,
                     const std::u16string& localPath, std::string* sha1 = nullptr);

    // PUT of the file at localPath to uploadInfo's "upload_url" with the header fields
    // of its object "put_auth" and one Content-Length body; no cookie. groupId is not
    // used. kSyncLocalFsError when the file cannot be opened or sized (nothing sent);
    // otherwise the reply is judged as request's.
    [[nodiscard]] int uploadFile_put(const std::string& sid, int64_t groupId, const std::u16string& localPath,
                       const Json::Value& uploadInfo, Json::Value& reply);

    // REST calls. Texts passed empty are "not given" and left out of the request. Each
    // bounds its reply by what it can hold (one record; a page of `count` items; the event
    // feed some 40,000 events): kSyncReplyRefused past it.
    [[nodiscard]] int getUserInfo(const std::string& sid, UserInfo& user);
    [[nodiscard]] int getGroupInfo(const std::string& sid, int64_t groupId, GroupInfo& group);
    // Appends one record per element of the reply's "files". A reply without that
    // array is never read as an empty folder: it gives the server's result, or
    // kSyncInvalidJson when the server claims success.
    [[nodiscard]] int listFiles(const std::string& sid, int64_t groupId, int64_t parentId, int offset, int count,
                  const std::string& orderby, const std::string& order, const std::string& exts,
                  const std::string& filter, std::vector<CloudFile>& list);
    // kSyncInvalidArguments for fileId kMissingId, with nothing sent; kSyncFileNotFound
    // when the service answers that there is no such file (the one answer that means
    // gone); else the transfer's code.
    [[nodiscard]] int getFileInfo(const std::string& sid, int64_t groupId, int64_t fileId, CloudFile& file);
    [[nodiscard]] int getDownloadInfo(const std::string& sid, int64_t groupId, int64_t fileId, bool isblocks,
                        const std::string& store, DownloadInfo& info);
    [[nodiscard]] int getGroupEvents(const std::string& sid, int64_t groupId, int64_t parentId, int64_t utime,
                       GroupEvents& events);
    // The name is sent percent-encoded (UTF-8 bytes outside A-Z a-z 0-9 - . _ ~).
    [[nodiscard]] int requestUpload(const std::string& sid, int64_t groupId, int64_t parentId, int64_t size,
                      const std::string& name, const std::string& method,
                      const std::string& store, Json::Value& reply);
    // secureGuid is sent when present, an empty text as "". out, when given, gets the
    // reply's record (ids kMissingId after a failure).
    [[nodiscard]] int createFile(const std::string& sid, int64_t groupId, int64_t parentId,
                   const std::string& name, int64_t size, const std::string& sha1,
                   const std::vector<std::string>& parentPath, const std::string& storeid,
                   int64_t fileId, const std::string& store,
                   const std::optional<std::string>& secureGuid, CloudFile* out);
    [[nodiscard]] int renameFile(const std::string& sid, int64_t groupId, int64_t fileId,
                   const std::string& newName, CloudFile& file);
    [[nodiscard]] int deleteFile(const std::string& sid, int64_t groupId, int64_t fileId);
    // targetGroupId is sent only when > 0.
    [[nodiscard]] int batchMoveOrCopy(const std::string& sid, int64_t groupId, const std::vector<int64_t>& fileIds,
                        int64_t targetParentId, int64_t targetGroupId, bool isMove);

    // Version history (the history viewer's calls). listHistories appends the reply's
    // "histories", newest first, whatever the result; "offset" is sent when >= 0 and
    // "count" when > 0. recoverHistory makes version historyId the file's current one
    // and reads the reply's record into out when given. Both return the transfer's
    // code, and when that is 0 the server's result.
    [[nodiscard]] int listHistories(const std::string& sid, int64_t groupId, int64_t fileId, int offset, int count,
                      std::vector<CloudFile>& list);
    [[nodiscard]] int recoverHistory(const std::string& sid, int64_t groupId, int64_t fileId, int64_t historyId,
                       CloudFile* out);
    // Where version historyId of the file fileId (its fileid) can be fetched; the server's
    // verdict when it names a failure, otherwise the transfer's code.
    [[nodiscard]] int getHistoryDownloadInfo(const std::string& sid, int64_t groupId, int64_t fileId,
                               int64_t historyId, DownloadInfo& info);

private:
    // Connections and TLS sessions kept from one call to the next, so a run of calls to
    // one host does not open (and verify) a new connection for each. Used by the calls
    // only, one at a time like the object itself.
    struct ShareDeleter {
        void operator()(void* share) const;
    };
    void* connectionShare();

    std::string accountBase_;
    std::string driveBase_;
    std::string originBase_;
    // The drive base's scheme, host and port, parsed once per base: a download's session
    // cookie goes only there.
    std::string driveOrigin_;
    TransferLimits limits_;
    const std::atomic<bool>* abortFlag_ = nullptr;
    TransferProgress progress_;
    std::unique_ptr<void, ShareDeleter> share_;
    // The last call's handle, reset and reused by the next one, so that its set-up
    // (and the connection it holds) is not made again for every call.
    KeptCurlHandle keptEasy_;
};

}  // namespace qorsync
