// The module object, its configuration service, and the session and file services.

#include <exception>
#include <mutex>
#include <thread>

#include "nimbokit/include/nimbokit/nimbokit.h"
#include "nimbokit/src/transfers.h"
#include "nimbokit/src/worker_pool.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"

namespace nimbokit {
namespace {

// An int64_t, so that a limit multiplied by it is computed in 64 bits: 3,000,000 KiB per second
// gives 3,072,000,000 bytes, which a 32-bit int could not hold.
constexpr int64_t kKiB = 1024;

// One object serves as both the module and its configuration service, so a setting made through
// configService() reaches the pools and the base URL used by the services created here. File
// services submit their work as jobs to one of the two pools; session lookups bypass the pools and
// run on threads of their own service.
class ModuleImpl final : public Module, public ConfigService {
public:
    // The pools are members and so already constructed when this body runs, but no job can reach
    // them before GetNimboModule has returned the pointer. Initialization therefore precedes every
    // use of a connection.
    ModuleImpl() { qorsync::CloudConnection::initialize(); }

    ConfigService* configService() override { return this; }
    SessionService* createSessionService() override;
    FileService* createFileService() override;

    // kDownload selects the download pool; every other value selects the upload pool.
    void setThreadCount(int direction, int count) override {
        (direction == kDownload ? downloads_ : uploads_).setThreadCount(count);
    }
    void setDownloadSpeedLimit(int kibPerSecond) override { downloads_.setSpeedLimit(kibPerSecond * kKiB); }
    void setUploadSpeedLimit(int kibPerSecond) override { uploads_.setSpeedLimit(kibPerSecond * kKiB); }
    void setSendInfo(bool send) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sendInfo_ = send;
    }
    void setAccountUrls(AccountUrls* urls) override {
        std::lock_guard<std::mutex> lock(mutex_);
        accountUrls_ = urls;
    }
    void setClientInfo(ClientInfo* info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        clientInfo_ = info;
    }
    void setServiceUrls(std::shared_ptr<ServiceUrls> urls) override {
        std::lock_guard<std::mutex> lock(mutex_);
        serviceUrls_ = std::move(urls);
    }

    // The base of the REST calls: the main URL without a trailing '/'; empty before the
    // client's configuration arrived.
    std::string baseUrl() {
        std::shared_ptr<ServiceUrls> urls;
        {
            // The lock covers only the copy of the pointer. The client's mainUrl() then runs
            // unlocked, so it may call a setter of this object without deadlock, and the copy
            // keeps the object alive if setServiceUrls replaces it meanwhile.
            std::lock_guard<std::mutex> lock(mutex_);
            urls = serviceUrls_;
        }
        std::string url = urls ? urls->mainUrl() : std::string();
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    }

    WorkerPool& downloads() { return downloads_; }
    WorkerPool& uploads() { return uploads_; }

private:
    // Guards the four configuration fields below; the pools are used without it.
    std::mutex mutex_;
    std::shared_ptr<ServiceUrls> serviceUrls_;
    AccountUrls* accountUrls_ = nullptr;
    ClientInfo* clientInfo_ = nullptr;
    bool sendInfo_ = false;
    WorkerPool downloads_;
    WorkerPool uploads_;
};

// Runs body and makes the callback's one final call: success when it gives no failure,
// failure otherwise (also for an exception that escaped it).
template <typename Body, typename Success, typename Callback>
void finish(Callback& callback, Body body, Success success) {
    Failure failure;
    try {
        failure = body();
    } catch (const std::exception& e) {
        // An exception does not tell its cause, so each one, even a std::bad_alloc, is reported as
        // kErrorLocalFile with its what() text as the message.
        failure = {kErrorLocalFile, e.what()};
    } catch (...) {
        failure = {kErrorLocalFile, "unexpected failure"};
    }
    // The final call is made outside the try block. An exception thrown by the client's onSuccess
    // is thus not caught here and cannot lead to a second, contradictory onFailure.
    if (failure.code == 0) {
        success();
    } else {
        callback.onFailure(failure.code, errorTypeName(failure.code), failure.message);
    }
}

template <typename Callback>
void failCancelled(Callback& callback) {
    callback.onFailure(kErrorCancelled, errorTypeName(kErrorCancelled), "cancelled");
}

class SessionServiceImpl final : public SessionService {
public:
    explicit SessionServiceImpl(ModuleImpl& module) : module_(module) {}
    // Waits for every lookup ever started, since finished threads stay in the list until here. The
    // service must not be deleted from within one of its own callbacks: that thread would have to
    // join itself.
    ~SessionServiceImpl() override {
        for (std::thread& t : threads_) t.join();
    }

    void getSessionInfo(const std::string& sessionId, std::shared_ptr<SessionCallback> callback) override {
        const std::string base = module_.baseUrl();
        // The thread gets copies of the base URL, the id and the callback pointer, and touches
        // neither the service nor the module. A later change of the service URLs does not affect
        // it.
        threads_.emplace_back([base, sessionId, callback] {
            Session session;
            // The successful path below never assigns this, so it relies on a fresh Failure having
            // code 0.
            Failure failure;
            try {
                if (sessionId.empty() || base.empty()) {
                    failure = {kErrorSession, "no session id or no service address"};
                } else {
                    qorsync::CloudConnection connection;
                    connection.setBaseUrls(base);
                    qorsync::UserInfo user;
                    const int rc = connection.getUserInfo(sessionId, user);
                    // Transport codes are tested first; otherwise the next branch, which takes any
                    // code but kSyncOk, would report a broken connection as a refused session.
                    if (rc >= qorsync::kSyncHttpTransportBase) {
                        failure = {kErrorNetwork, "user information: transfer failed"};
                    } else if (rc != qorsync::kSyncOk || user.id == 0) {
                        failure = {kErrorSession, "user information: " + qorsync::errorMessageUtf8(rc)};
                    } else {
                        session = Session(sessionId, std::to_string(user.id));
                    }
                }
            } catch (const std::exception& e) {
                failure = {kErrorSession, e.what()};
            }
            // These calls lie outside the try block, so a callback must not throw: the exception
            // would leave the thread function and end the process.
            if (failure.code == 0) {
                callback->onSuccess(session);
            } else {
                callback->onFailure(failure.code, errorTypeName(failure.code), failure.message);
            }
        });
    }

private:
    ModuleImpl& module_;
    std::vector<std::thread> threads_;
};

class FileServiceImpl final : public FileService {
public:
    explicit FileServiceImpl(ModuleImpl& module) : module_(module) {}
    // The service's address is the key under which its jobs were submitted, including those that
    // only report a refusal, so both pools have to be asked.
    ~FileServiceImpl() override {
        module_.downloads().cancelOwner(this);
        module_.uploads().cancelOwner(this);
    }

    void download(const Session& session, const std::string& fileId, const std::string& localPath,
                  const std::string& groupId, std::shared_ptr<DownloadCallback> callback,
                  const std::string& /*category*/) override {
        submitDownload(session, fileId, std::string(), localPath, groupId, std::move(callback));
    }

    void downloadHistory(const Session& session, const std::string& fileId, const std::string& historyFileId,
                         const std::string& localPath, const std::string& groupId,
                         std::shared_ptr<DownloadCallback> callback) override {
        // An empty history id is how submitDownload is told to fetch the current content. Passed
        // on, it would silently deliver the wrong version instead of failing.
        if (historyFileId.empty()) {
            failLater(module_.downloads(), callback, kErrorInvalidArgument, "no history id");
            return;
        }
        submitDownload(session, fileId, historyFileId, localPath, groupId, std::move(callback));
    }

    void upload(const Session& session, const std::string& groupId, const std::string& parentId,
                const std::string& fileName, const std::string& secureGuid, const std::string& localPath,
                const std::vector<std::string>& parentPath, std::shared_ptr<UploadCallback> callback,
                const std::vector<std::string>& mentionIds, const std::vector<std::string>& mentionNames,
                const std::string& remark, bool checkName, bool /*push*/, const std::string& /*action*/) override {
        if (!callback) return;
        if (!mentionIds.empty() || !mentionNames.empty() || !remark.empty()) {
            failLater(module_.uploads(), callback, kErrorNotSupported, "mentions and remarks cannot be sent");
            return;
        }
        // Filled by position, so the order must match the fields of UploadRequest. Address and
        // session id are taken now, not when a worker starts the job.
        UploadRequest request{module_.baseUrl(), session.sessionId(), groupId,  parentId, fileName,
                              secureGuid,        localPath,           parentPath, checkName};
        PoolJob job;
        job.owner = this;
        job.cancellable = callback;
        job.run = [request, callback](qorsync::CloudConnection& connection, int64_t speedCap) {
            // Lives for one run: runUpload fills it and the success lambda reads it, both by
            // reference, before finish returns.
            FileInfoV3 file;
            finish(*callback, [&] { return runUpload(connection, speedCap, request, *callback, &file); },
                   [&] { callback->onSuccess(file); });
        };
        // Makes the final call for a job that is dropped without running. Both run and abandon
        // report an end, so only one of them may be called per job.
        job.abandon = [callback] { failCancelled(*callback); };
        module_.uploads().submit(std::move(job));
    }

    void importDocument(const Session&, const std::string&, const std::string&, const std::string&,
                        const std::string&, std::shared_ptr<UploadCallback> callback, bool) override {
        failLater(module_.uploads(), callback, kErrorNotSupported,
                  "the service has no call that imports a collaborative document");
    }

private:
    void submitDownload(const Session& session, const std::string& fileId, const std::string& historyId,
                        const std::string& localPath, const std::string& groupId,
                        std::shared_ptr<DownloadCallback> callback) {
        if (!callback) return;
        DownloadRequest request{module_.baseUrl(), session.sessionId(), fileId, historyId, localPath, groupId};
        PoolJob job;
        job.owner = this;
        job.cancellable = callback;
        // Captures the request and callback by value and not the service, so the job itself never
        // reaches back into it.
        job.run = [request, callback](qorsync::CloudConnection& connection, int64_t speedCap) {
            finish(*callback, [&] { return runDownload(connection, speedCap, request, *callback); },
                   [&] { callback->onSuccess(); });
        };
        job.abandon = [callback] { failCancelled(*callback); };
        module_.downloads().submit(std::move(job));
    }

    // A failure known at once still arrives from a worker, as every other final call.
    template <typename Callback>
    void failLater(WorkerPool& pool, std::shared_ptr<Callback> callback, int code, const std::string& message) {
        if (!callback) return;
        PoolJob job;
        job.owner = this;
        job.cancellable = callback;
        // Reports the given code without looking at the cancel flag; only abandon turns the
        // refusal into kErrorCancelled.
        job.run = [callback, code, message](qorsync::CloudConnection&, int64_t) {
            callback->onFailure(code, errorTypeName(code), message);
        };
        job.abandon = [callback] { failCancelled(*callback); };
        pool.submit(std::move(job));
    }

    // Stays valid for the life of the service because the module is never deleted.
    ModuleImpl& module_;
};

SessionService* ModuleImpl::createSessionService() { return new SessionServiceImpl(*this); }

FileService* ModuleImpl::createFileService() { return new FileServiceImpl(*this); }

}  // namespace
}  // namespace nimbokit

// The first call constructs the module; the language makes concurrent first callers wait until
// that is done, and all get the same pointer.
extern "C" nimbokit::Module* GetNimboModule() {
    // Made once and never deleted: its workers outlive every caller.
    static nimbokit::ModuleImpl* const module = new nimbokit::ModuleImpl();
    return module;
}
