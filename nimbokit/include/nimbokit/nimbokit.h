#pragma once
// nimbokit: the cloud SDK of the desktop client. It moves files between the desktop and
// the cloud service over the service's REST API: session information, download of a
// file or of one of its past versions, upload with progress, and cancellation, each
// direction on a worker pool of its own with a speed limit.
//
// The client links the library for `Session` and `FileInfoV3` and finds the factory
// "GetNimboModule" by name. Texts are UTF-8.
//
// Callbacks: every transfer ends with exactly one success or one failure call on its
// callback, made on one of the SDK's threads: also when it is cancelled (before it
// started, or while it runs), when its file service is deleted first, and when its
// arguments are refused. Progress calls come only before that last call. An operation
// that no REST call supports fails at once with kErrorNotSupported.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define NIMBOKIT_API __attribute__((visibility("default")))

namespace nimbokit {

// Failure codes of the callbacks, each with its error-type text.
enum ErrorCode : int {
    kErrorCancelled = 1,        // "USER_CANCELED": the callback's cancel flag was raised
    kErrorNotSupported = 2,     // "NOT_SUPPORTED": no REST call does this
    kErrorInvalidArgument = 3,  // "INVALID_ARGUMENT": an id that is no number, an empty path
    kErrorSession = 4,          // "SESSION_ERROR": no session, or the service refused it
    kErrorLocalFile = 5,        // "LOCAL_FILE_ERROR": the local file cannot be read or written
    kErrorNetwork = 6,          // "NETWORK_ERROR": the transfer failed (message: the reason)
    kErrorServer = 7,           // "SERVER_ERROR": the service refused (message: its result)
};

// The error-type text of a code; "UNKNOWN_ERROR" for others.
NIMBOKIT_API const char* errorTypeName(int code);

// Transfer directions, for ConfigService::setThreadCount.
enum Direction : int { kUpload = 0, kDownload = 1 };

// A signed-in session: the service's session id and the user it belongs to. Empty
// (no user) until the session service fills one in.
class NIMBOKIT_API Session {
public:
    Session();
    Session(std::string sessionId, std::string userId);
    Session(const Session& other);
    Session& operator=(const Session& other);
    ~Session();

    std::string getUserId() const;
    const std::string& sessionId() const { return sessionId_; }
    bool isEmpty() const { return userId_.empty(); }

private:
    std::string sessionId_;
    std::string userId_;
};

struct UserAcl {
    int read = 0;
    int new_empty = 0;
    int upload = 0;
    int update = 0;
    int rename = 0;
    int move = 0;
    int copy = 0;
    int share = 0;
    int delete_ = 0;
    int download = 0;
    int secret = 0;
};

struct FileLabel {
    std::string labelid;
    std::string name;
    std::string type;
    int64_t ctime = 0;
};

// A cloud file's record as an upload's success reports it. Ids are decimal texts.
class NIMBOKIT_API FileInfoV3 {
public:
    FileInfoV3();
    FileInfoV3(const FileInfoV3& other);
    FileInfoV3& operator=(const FileInfoV3& other);
    ~FileInfoV3();

    std::string fileid;
    std::string groupid;
    std::string parentid;
    std::string fname;
    int64_t fsize = 0;
    std::string ftype;
    int64_t ctime = 0;
    int64_t mtime = 0;
    int64_t fver = 0;
    std::string fsha;
    std::string storeid;
    bool deleted = false;
    std::string secure_guid;
    int64_t creatorId = 0;
    std::string creatorName;
    std::string creatorAvatar;
    int64_t modifierId = 0;
    std::string modifierName;
    std::string modifierAvatar;
    UserAcl userAcl;
    std::vector<FileLabel> labels;
    std::vector<std::string> file_content;
    std::vector<std::string> file_name;
};

// The cancel flag of one transfer. Raising it ends the transfer: one not yet started
// never starts, one running stops within about a second; either fails with
// kErrorCancelled (unless it had already finished). Any thread.
class NIMBOKIT_API Cancellable {
public:
    virtual ~Cancellable();
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }
    const std::atomic<bool>* cancelFlag() const { return &cancelled_; }

private:
    std::atomic<bool> cancelled_{false};
};

class SessionCallback {
public:
    virtual ~SessionCallback() = default;
    virtual void onSuccess(const Session& session) = 0;
    virtual void onFailure(int code, const std::string& errorType, const std::string& message) = 0;
};

class DownloadCallback : public Cancellable {
public:
    // Bytes of the content: total (0 while unknown) and received so far.
    virtual void onProgress(double total, double done) = 0;
    virtual void onSuccess() = 0;
    virtual void onFailure(int code, const std::string& errorType, const std::string& message) = 0;
};

class UploadCallback : public Cancellable {
public:
    // True once the upload has begun its preparation (name check, upload slot).
    virtual void onPrepare(bool preparing) = 0;
    // Bytes of the content: total and sent so far.
    virtual void onProgress(double total, double done) = 0;
    virtual void onSuccess(const FileInfoV3& file) = 0;
    virtual void onFailure(int code, const std::string& errorType, const std::string& message) = 0;
};

class ResultCallback : public Cancellable {
public:
    virtual void onSuccess() = 0;
    virtual void onFailure(int code, const std::string& errorType, const std::string& message) = 0;
};

// The client's configuration, in three parts. Answers may be asked for from any thread.
// The service's addresses. mainUrl is the base of every REST call.
class ServiceUrls {
public:
    virtual ~ServiceUrls() = default;
    virtual std::string mainUrl() = 0;
    virtual std::string apiUrl() = 0;
    virtual std::string partnerInvokeUrl() = 0;
    virtual std::string securityDocUrl() = 0;
    virtual std::string openApiUrl() = 0;
    virtual std::string valueAddedUrl() = 0;
};

class AccountUrls {
public:
    virtual ~AccountUrls() = default;
    virtual std::string accountUrl() = 0;
};

// Facts about the client program. The SDK keeps them with its configuration; none of them
// changes how a transfer is made.
class ClientInfo {
public:
    virtual ~ClientInfo() = default;
    virtual std::string channel() = 0;
    virtual bool isPrivateDeployment() = 0;
    virtual bool isBeta() = 0;
    virtual bool isEnterprise() = 0;
    virtual bool isPortable() = 0;
    virtual bool isSilent() = 0;
    virtual bool isTrial() = 0;
    virtual std::string installationId() = 0;
    virtual std::string userAgent() = 0;
    virtual int versionCode() = 0;
    virtual int buildNumber() = 0;
    virtual std::string productId() = 0;
};

// Process-wide transfer settings; they apply to transfers that start afterwards.
class ConfigService {
public:
    virtual ~ConfigService() = default;
    // Workers of a direction, clamped to 1..32 (1 each at first).
    virtual void setThreadCount(int direction, int count) = 0;
    // KiB per second for all transfers of the direction together; 0 or less: unlimited.
    virtual void setDownloadSpeedLimit(int kibPerSecond) = 0;
    virtual void setUploadSpeedLimit(int kibPerSecond) = 0;
    virtual void setSendInfo(bool send) = 0;
    // The parts of the client's configuration. The service-URL part is kept alive by the
    // SDK; the other two must live as long as it (the client hands one object for all).
    virtual void setAccountUrls(AccountUrls* urls) = 0;
    virtual void setClientInfo(ClientInfo* info) = 0;
    virtual void setServiceUrls(std::shared_ptr<ServiceUrls> urls) = 0;
};

class SessionService {
public:
    virtual ~SessionService() = default;
    // Asks the service who the session belongs to; reports to the callback once. Deleting
    // the service waits for answers still outstanding.
    virtual void getSessionInfo(const std::string& sessionId, std::shared_ptr<SessionCallback> callback) = 0;
};

// Transfers; each call returns at once and reports to its callback. Deleting the service
// cancels its transfers and waits until each has made its last call.
class FileService {
public:
    virtual ~FileService() = default;
    // Downloads the current content of the file `fileId` (its fileid) of group `groupId`
    // to `localPath`, creating missing folders. The bytes arrive in a temporary file
    // beside the target, which replaces the target only once they are complete.
    virtual void download(const Session& session, const std::string& fileId, const std::string& localPath,
                          const std::string& groupId, std::shared_ptr<DownloadCallback> callback,
                          const std::string& category) = 0;
    // As download, for the past version `historyFileId` of the file.
    virtual void downloadHistory(const Session& session, const std::string& fileId,
                                 const std::string& historyFileId, const std::string& localPath,
                                 const std::string& groupId, std::shared_ptr<DownloadCallback> callback) = 0;
    // Uploads the file at `localPath` as `fileName` below the folder `parentId` and its
    // subfolders `parentPath` (made when missing). With `checkName` a name already taken
    // there is replaced by a free one ("name(1).ext", ...); without, the upload becomes the
    // existing file's next version. `secureGuid`, when not empty, is stored with it.
    // `mentionIds`, `mentionNames` and `remark` must be empty (no REST call takes them);
    // `push` and `action` are accepted and not sent.
    virtual void upload(const Session& session, const std::string& groupId, const std::string& parentId,
                        const std::string& fileName, const std::string& secureGuid,
                        const std::string& localPath, const std::vector<std::string>& parentPath,
                        std::shared_ptr<UploadCallback> callback, const std::vector<std::string>& mentionIds,
                        const std::vector<std::string>& mentionNames, const std::string& remark,
                        bool checkName, bool push, const std::string& action) = 0;
    // Import as a collaborative document: no REST call does it; fails with
    // kErrorNotSupported.
    virtual void importDocument(const Session& session, const std::string& groupId, const std::string& parentId,
                                const std::string& fileName, const std::string& localPath,
                                std::shared_ptr<UploadCallback> callback, bool push) = 0;
};

// The SDK's one module object; never deleted. The session and file services it creates
// belong to the caller.
class Module {
public:
    virtual ConfigService* configService() = 0;
    virtual SessionService* createSessionService() = 0;
    virtual FileService* createFileService() = 0;

protected:
    virtual ~Module() = default;
};

}  // namespace nimbokit

extern "C" NIMBOKIT_API nimbokit::Module* GetNimboModule();
