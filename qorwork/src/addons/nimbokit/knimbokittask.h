#pragma once
// KNimboKitTask: one cloud transfer a page asked for. Its whole public state is one JSON
// object, which the task manager sends to the pages with every change and searches with
// its filters. Created, started, cancelled and erased by the manager on the Qt main
// thread; the SDK's callbacks reach its slots there (queued).

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

#include "qorwork/src/addons/nimbokit/knimbotypes.h"

class KNimboDownloadCallback;
class KNimboUploadCallback;

class KNimboKitTask : public QObject {
    Q_OBJECT
public:
    enum Type {
        kDownload = 0,
        kUpload = 1,
        kUploadSecurityDoc = 2,
        kConvertSecurityDoc = 3,
        kUploadTandemoDoc = 4,
        kConvertTandemoDoc = 5,
    };
    enum State {
        kInProgress = 0,
        kInQueue = 1,
        kPrepare = 2,
        kComplete = 3,
        kCancelRequest = 4,  // stored as kInterrupted with "USER_CANCELED"
        kInterrupted = 5,
    };
    // Progress updates reach the pages at most this often.
    static constexpr qint64 kProgressIntervalMs = 500;

    // "id", "type", "filepath", "groupid", "totalBytes" -1, "bytesReceived" 0, state 5.
    KNimboKitTask(long id, int type, const QString& filePath, const QString& groupId, QObject* parent = nullptr);
    ~KNimboKitTask() override;

    long Id() const { return id_; }
    int Type() const { return type_; }
    int State() const { return state_; }
    bool IsCancelled() const { return cancelled_; }
    const QJsonObject& Json() const { return json_; }
    // A value of the JSON as text: texts as they are, numbers in decimal, "" when absent.
    QString Text(const char* key) const;
    static QString ValueText(const QJsonValue& value);

    // Queues the task; false when it is already queued or running.
    virtual bool Start();
    // Stops a queued or running task (state 5, "USER_CANCELED"); false otherwise.
    virtual bool Cancel();
    // True once the task's last transfer has ended.
    virtual bool IsStopped() const { return finished_; }
    // Deletes the downloaded file of a complete task.
    void RemoveFile();

    std::shared_ptr<KNimboDownloadCallback> DownloadCallback() const { return downloadCallback_; }
    std::shared_ptr<KNimboUploadCallback> UploadCallback() const { return uploadCallback_; }

signals:
    void updated(long id);
    void failed(long id);

public slots:
    void onFailed(int code, const QString& errorType, const QString& errorMessage);
    void onProgress(double total, double received);

protected:
    // The failure path of onFailed, for the task's own steps.
    void Fail(int code, const QString& errorType, const QString& errorMessage);
    virtual void OnFinish();
    void SetState(int state);
    void SetValue(const QString& key, const QJsonValue& value) { json_.insert(key, value); }
    void RefreshExists();
    // The states in which Start and Cancel see the task as queued or running.
    virtual bool IsActive() const;
    // Makes the task's SDK adapter: a fresh one for each start after a cancel, since a
    // raised cancel flag stays raised.
    virtual void PrepareCallback() = 0;
    // True inside a slot that the task's current adapter signalled. An adapter replaced by
    // a restart may still deliver its transfer's end; that is ignored.
    bool FromCurrentAdapter() const;
    virtual bool IsCurrentAdapter(QObject* from) const;
    void CopyExtra(const QJsonObject& args);

    std::shared_ptr<KNimboDownloadCallback> downloadCallback_;
    std::shared_ptr<KNimboUploadCallback> uploadCallback_;

private:
    const long id_;
    const int type_;
    int state_ = kInterrupted;
    QJsonObject json_;
    bool finished_ = false;
    bool cancelled_ = false;
    qint64 lastProgressMs_ = 0;
};
