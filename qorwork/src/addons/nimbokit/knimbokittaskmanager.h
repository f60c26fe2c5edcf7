#pragma once
// KNimboKitTaskManager: keeps the cloud tasks in an id-ordered table, starts them on the
// cloud SDK module and tells the pages of every change. Tasks get ids -1, -2, ... (browser
// downloads have positive ones). Every operation but SetConfig, ClearDragFiles and
// IsAllTasksStopped needs the SDK session of the logged-in user, else 5002.
// Qt main thread; one process-wide mutex guards both task tables against other readers.

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

#include "qorwork/src/addons/nimbokit/knimbokitmodule.h"

class KNimboKitTask;

class KNimboKitTaskManager : public QObject {
    Q_OBJECT
public:
    enum Result : long {
        kOk = 0,
        kInitFailed = 5002,       // E_API_NIMBOKIT_InitFailed: no session
        kParamMissing = 5003,     // E_API_NIMBOKIT_ParamMissing
        kInvalidTaskId = 5004,    // E_API_NIMBOKIT_InvalidTaskId
        kInvalidTaskType = 5005,  // E_API_NIMBOKIT_InvalidTaskType
        kInvalidTaskStatus = 5006,  // E_API_NIMBOKIT_InvalidTaskStatus
        kNotImplemented = -1,     // E_API_NOTIMPL, the answer of Resume
    };

    explicit KNimboKitTaskManager(const KNimboKitEnvironment& environment = KNimboKitEnvironment::FromContext(),
                                  QObject* parent = nullptr);
    ~KNimboKitTaskManager() override;

    long Cancel(const QJsonObject& filter);
    void ClearDragFiles();
    long AddConvertSecurityDocTask(const QJsonObject& args);
    long AddConvertTandemoDocTask(const QJsonObject& args);
    long AddDownloadTask(const QJsonObject& args, long* id = nullptr);
    long AddDownloadFolderTask(const QString& folder, const QJsonArray& tasks);
    QStringList& DragFiles() { return dragFiles_; }
    long Erase(const QJsonObject& filter);
    bool IsAllTasksStopped();
    void EraseAll();
    void OnLogin();
    void OnLogout();
    long Open(long id);
    long Pause(long id);
    long RemoveFile(long id);
    long Resume(long id);
    long Search(const QJsonObject& filter, QJsonArray& tasks);
    long SetConfig(const QJsonObject& config);
    long Show(long id);
    long Restart(const QJsonObject& filter);
    long AddUploadTask(const QJsonObject& args, long* id = nullptr);
    long AddUploadFolderTask(const QString& folder, const QJsonObject& args);
    long AddUploadForDragTask(const QJsonObject& args);
    long AddUploadSecurityDocTask(const QJsonObject& args);
    long AddUploadTandemoDocTask(const QJsonObject& args);

    KNimboKitModule* Module() const { return module_; }
    const QString& UserId() const { return userId_; }

signals:
    // Every event for the pages, as it is sent to them through the context.
    void eventRaised(const QString& name, const QJsonObject& data);

public slots:
    void onSuccessed(long id);
    void onFailed(long id);
    void onUpdated(long id);
    void onInitResult(const QString& userId);
    void onUploadStep(long id);
    void onErrorStep(long id);
    void onTandemoDocUploadStep(long id);

private:
    using TaskPtr = QSharedPointer<KNimboKitTask>;

    // Enters and starts a task built by `make` (null: 5003).
    using Maker = KNimboKitTask* (*)(long id, const QJsonObject& args, KSDS* sds);
    long _AddTask(const char* operation, const QJsonObject& args, Maker make, long* id);
    void _StartTask(const TaskPtr& task);
    long _CancelTask(long id);
    // The ids a filter names: exactly {"id"} names one task, any other filter selects every
    // task whose JSON has an equal value for each of its keys.
    QList<long> _Select(const QJsonObject& filter);
    TaskPtr _Find(long id);
    void _Emit(const QString& name, const QJsonObject& data);
    static QString _GetEventNameByType(int type, bool erased);

    QMap<long, TaskPtr> tasks_;
    QMap<long, TaskPtr> erasedRunning_;
    long counter_ = 0;
    QString userId_;
    KNimboKitModule* module_;
    std::unique_ptr<KSDS> ownSds_;
    KSDS* sds_;
    QStringList dragFiles_;
};
