#pragma once
// KNimboKitModule: the client's one gateway to the cloud SDK. It loads the SDK by its path
// in the program folder, hands it the client's configuration, starts the SDK session for
// the logged-in user and forwards the cloud tasks' transfers. Qt main thread.

#include <QJsonObject>
#include <QLibrary>
#include <QObject>
#include <QString>

#include <memory>

#include "qorwork/src/addons/nimbokit/knimbotypes.h"

class KNimboConfig;
class KSDS;
class KNimboSessionCallback;
class KNimboKitTask;

// Where the module finds the SDK and what it tells it: from the running client, or given
// by a test.
struct KNimboKitEnvironment {
    QString libraryPath;  // absolute path of libnimbokit.so
    QString mainUrl;
    QString userAgent;
    KSDS* sds = nullptr;  // the conversion service; null: the task manager makes its own

    // The program folder's library, the configured main URL and the client's user agent.
    static KNimboKitEnvironment FromContext();
};

class KNimboKitModule : public QObject {
    Q_OBJECT
public:
    explicit KNimboKitModule(const KNimboKitEnvironment& environment, QObject* parent = nullptr);
    ~KNimboKitModule() override;

    // Starts the SDK session for `sid`; the answer comes as initResult. False when the SDK
    // cannot be loaded.
    bool Init(const QString& sid);
    void SetDownloadThreads(int count);
    void SetUploadThreads(int count);
    void SetDownloadSpeed(int speed);
    void SetUploadSpeed(int speed);
    void SetSendInfo(bool send);
    void Download(KNimboKitTask* task);
    void DownloadFile(const QString& fileId, const QString& localPath, const QString& groupId,
                      const std::shared_ptr<nimbokit::DownloadCallback>& callback);
    void Upload(KNimboKitTask* task);
    void DocUploadStep(KNimboKitTask* task);

    const KNimboSession& Session() const { return session_; }

signals:
    void initResult(const QString& userId);

public slots:
    void OnInitSuccessed(const KNimboSession& session);
    void OnInitFailed(int code, const QString& errorType, const QString& message);

private:
    bool _Load();

    KNimboKitEnvironment environment_;
    QLibrary library_;
    nimbokit::Module* module_ = nullptr;
    std::unique_ptr<nimbokit::SessionService> sessionService_;
    std::unique_ptr<nimbokit::FileService> fileService_;
    std::shared_ptr<KNimboSessionCallback> sessionCallback_;
    KNimboSession session_;
    std::shared_ptr<KNimboConfig> config_;
};
