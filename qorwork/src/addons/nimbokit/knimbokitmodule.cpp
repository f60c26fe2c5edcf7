/*
 * Loads the SDK on first use and turns tasks into SDK calls. Init, the setters and the transfer
 * calls all pass through _Load, which sets up the configuration and both services once and returns
 * at once afterwards. Init sends the sid; the answer comes back through the session adapter, is
 * stored in session_ and announced by initResult. Later transfers use that stored session together
 * with the task's own adapter, so their results go straight to the task.
 */
#include "qorwork/src/addons/nimbokit/knimbokitmodule.h"

#include <QCoreApplication>
#include <QDebug>

#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/addons/nimbokit/knimboconfig.h"
#include "qorwork/src/addons/nimbokit/knimbodownloadcallback.h"
#include "qorwork/src/addons/nimbokit/knimbokittask.h"
#include "qorwork/src/addons/nimbokit/knimbosessioncallback.h"
#include "qorwork/src/addons/nimbokit/knimbouploadcallback.h"
#include "qorwork/src/context/kconfigs.h"

namespace {

using Factory = nimbokit::Module* (*)();

std::string utf8(const QString& text) { return text.toStdString(); }

// "parentpath" as components: backslashes become '/', empty parts are dropped.
std::vector<std::string> pathComponents(const QString& path) {
    // Works on a copy, since replace() changes its string: "/docs\sub//x" gives "docs", "sub",
    // "x".
    std::vector<std::string> parts;
    for (const QString& part : QString(path).replace('\\', '/').split('/', Qt::SkipEmptyParts)) {
        parts.push_back(utf8(part));
    }
    return parts;
}

bool flag(const QJsonObject& json, const char* key, bool fallback) {
    // Only a real JSON boolean counts; the text "true" or the number 1 gives the fallback.
    const QJsonValue value = json.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

}  // namespace

KNimboKitEnvironment KNimboKitEnvironment::FromContext() {
    KNimboKitEnvironment environment;
    environment.libraryPath = QCoreApplication::applicationDirPath() + QStringLiteral("/libnimbokit.so");
    // Without a host the URL and the user agent stay empty, and the library path is still set.
    if (KAddonsHost* host = KAddonsHost::Instance()) {
        if (host->Configs()) environment.mainUrl = host->Configs()->MainUrl();
        environment.userAgent = host->UserAgent();
    }
    return environment;
}

KNimboKitModule::KNimboKitModule(const KNimboKitEnvironment& environment, QObject* parent)
    : QObject(parent), environment_(environment) {
    // A queued signal copies its arguments through the meta-type system, which must know these
    // types when an adapter signals from an SDK thread.
    qRegisterMetaType<KNimboSession>("KNimboSession");
    qRegisterMetaType<KNimboFileInfo>("KNimboFileInfo");
}

KNimboKitModule::~KNimboKitModule() {
    // The services' code lies in the library, so both must be destroyed before it is unloaded.
    fileService_.reset();
    sessionService_.reset();
    if (library_.isLoaded()) library_.unload();
}

bool KNimboKitModule::_Load() {
    // A failed attempt leaves these unset, so the next call tries again.
    if (module_ && sessionService_ && fileService_) return true;
    if (!library_.isLoaded()) {
        library_.setFileName(environment_.libraryPath);
        if (!library_.load()) {
            qWarning() << "nimbokit: cannot load" << environment_.libraryPath << library_.errorString();
            return false;
        }
    }
    // The symbol is looked up by its plain exported name, and the cast must match the function's
    // real signature.
    auto factory = reinterpret_cast<Factory>(library_.resolve("GetNimboModule"));
    if (!factory) {
        qWarning() << "nimbokit: no GetNimboModule in" << environment_.libraryPath;
        return false;
    }
    module_ = factory();
    nimbokit::ConfigService* config = module_->configService();
    // One transfer at a time in each direction, until SetDownloadThreads or SetUploadThreads
    // changes it.
    config->setThreadCount(nimbokit::kDownload, 1);
    config->setThreadCount(nimbokit::kUpload, 1);
    config_ = std::make_shared<KNimboConfig>(utf8(environment_.mainUrl), utf8(environment_.userAgent));
    // These two setters get a bare pointer, so config_ has to keep the object alive while the SDK
    // may ask it.
    config->setAccountUrls(config_.get());
    config->setClientInfo(config_.get());
    config->setServiceUrls(config_);
    // The file service goes before the session service is replaced, the same order as in the
    // destructor.
    fileService_.reset();
    sessionService_.reset(module_->createSessionService());
    fileService_.reset(module_->createFileService());
    return true;
}

bool KNimboKitModule::Init(const QString& sid) {
    if (!_Load()) return false;
    // One adapter serves all logins; connecting it again each time would deliver every answer more
    // than once.
    if (!sessionCallback_) {
        sessionCallback_ = std::make_shared<KNimboSessionCallback>();
        connect(sessionCallback_.get(), &KNimboSessionCallback::successed, this, &KNimboKitModule::OnInitSuccessed);
        connect(sessionCallback_.get(), &KNimboSessionCallback::failed, this, &KNimboKitModule::OnInitFailed);
    }
    qInfo() << "nimbokit::getSessionInfo";
    sessionService_->getSessionInfo(utf8(sid), sessionCallback_);
    // True means only that the request was sent. The log line above leaves out the sid.
    return true;
}

void KNimboKitModule::OnInitSuccessed(const KNimboSession& session) {
    const QString userId = QString::fromStdString(session.getUserId());
    qInfo() << "nimbokit::OnInitSuccessed" << userId;
    // Stored before the signal, so a slot that starts a transfer at once already uses the new
    // session.
    session_ = session;
    emit initResult(userId);
}

void KNimboKitModule::OnInitFailed(int code, const QString& errorType, const QString& message) {
    qWarning() << "nimbokit::OnInitFailed:" << code << errorType << message;
    // Drops the session of an earlier login; the empty user id tells the task manager that no
    // session is ready.
    session_ = KNimboSession();
    emit initResult(QString());
}

void KNimboKitModule::SetDownloadThreads(int count) {
    // The count is kept within 1 to 32: 0 becomes 1, 8 stays 8, 100 becomes 32.
    if (_Load()) module_->configService()->setThreadCount(nimbokit::kDownload, qBound(1, count, 32));
}

void KNimboKitModule::SetUploadThreads(int count) {
    if (_Load()) module_->configService()->setThreadCount(nimbokit::kUpload, qBound(1, count, 32));
}

void KNimboKitModule::SetDownloadSpeed(int speed) {
    if (_Load()) module_->configService()->setDownloadSpeedLimit(speed);
}

void KNimboKitModule::SetUploadSpeed(int speed) {
    if (_Load()) module_->configService()->setUploadSpeedLimit(speed);
}

void KNimboKitModule::SetSendInfo(bool send) {
    if (_Load()) module_->configService()->setSendInfo(send);
}

void KNimboKitModule::Download(KNimboKitTask* task) {
    if (!_Load()) return;
    // A "historyfileid" selects a past version of the file; without one the current version is
    // fetched. The task must have been started before, as its start prepares the adapter passed
    // here.
    const QString historyFileId = task->Text("historyfileid");
    if (!historyFileId.isEmpty()) {
        fileService_->downloadHistory(session_, utf8(task->Text("fileid")), utf8(historyFileId),
                                      utf8(task->Text("filepath")), utf8(task->Text("groupid")),
                                      task->DownloadCallback());
    } else {
        fileService_->download(session_, utf8(task->Text("fileid")), utf8(task->Text("filepath")),
                               utf8(task->Text("groupid")), task->DownloadCallback(), "download");
    }
}

void KNimboKitModule::DownloadFile(const QString& fileId, const QString& localPath, const QString& groupId,
                                   const std::shared_ptr<nimbokit::DownloadCallback>& callback) {
    if (!_Load()) return;
    fileService_->download(session_, utf8(fileId), utf8(localPath), utf8(groupId), callback, "download");
}

void KNimboKitModule::Upload(KNimboKitTask* task) {
    if (!_Load()) return;
    const QJsonObject json = task->Json();
    // The folders in "parentpath" go as separate components. A missing "checkname" counts as true
    // and a missing "im_push" as false.
    fileService_->upload(session_, utf8(task->Text("groupid")), utf8(task->Text("parentid")),
                         utf8(task->Text("filename")), utf8(task->Text("secureGuid")), utf8(task->Text("filepath")),
                         pathComponents(task->Text("parentpath")), task->UploadCallback(), {}, {}, std::string(),
                         flag(json, "checkname", true), flag(json, "im_push", false), utf8(task->Text("action")));
}

void KNimboKitModule::DocUploadStep(KNimboKitTask* task) {
    if (!_Load()) return;
    fileService_->importDocument(session_, utf8(task->Text("groupid")), utf8(task->Text("parentid")),
                                 utf8(task->Text("filename")), utf8(task->Text("filepath")), task->UploadCallback(),
                                 flag(task->Json(), "im_push", false));
}
