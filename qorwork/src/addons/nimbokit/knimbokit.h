/*
 * Gives callers one object for all cloud-task operations, found through Instance(). Requests go in
 * as JSON or task ids, and the manager's result code comes back as it is. That code tells only
 * whether the request was accepted: the progress and the end of a transfer arrive later as page
 * events.
 */
#pragma once
// KNimboKit: the add-on through which the pages and the context reach the cloud tasks; it
// owns the task manager and forwards every operation unchanged. Qt main thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include "qorwork/src/addons/nimbokit/knimbokittaskmanager.h"

// The manager is a QObject child, so it lives exactly as long as this object.
class KNimboKit : public QObject {
    Q_OBJECT
public:
    explicit KNimboKit(const KNimboKitEnvironment& environment = KNimboKitEnvironment::FromContext(),
                       QObject* parent = nullptr);
    ~KNimboKit() override;

    // The client's cloud-task service: the one alive, null when there is none. The native
    // API objects find it here.
    static KNimboKit* Instance();

    // The JSON is a filter: each task whose values equal all of its members is meant, and an empty
    // object means all tasks.
    long Cancel(const QJsonObject& json) { return manager_->Cancel(json); }
    void ClearDragFiles() { manager_->ClearDragFiles(); }
    long AddConvertSecurityDocTask(const QJsonObject& json) { return manager_->AddConvertSecurityDocTask(json); }
    long AddConvertTandemoDocTask(const QJsonObject& json) { return manager_->AddConvertTandemoDocTask(json); }
    // The new task's id is not returned here; it comes as "id" in the first DownloadUpdated event.
    long AddDownloadTask(const QJsonObject& json) { return manager_->AddDownloadTask(json); }
    long AddDownloadFolderTask(const QString& folder, const QJsonArray& tasks) {
        return manager_->AddDownloadFolderTask(folder, tasks);
    }
    // Hands on the manager's reference, not a copy, so a change made through it is seen by the
    // manager.
    QStringList& DragFiles() { return manager_->DragFiles(); }
    long Erase(const QJsonObject& json) { return manager_->Erase(json); }
    bool IsAllTasksStopped() { return manager_->IsAllTasksStopped(); }
    void EraseAll() { manager_->EraseAll(); }
    void OnLogin() { manager_->OnLogin(); }
    void OnLogout() { manager_->OnLogout(); }
    long Open(long id) { return manager_->Open(id); }
    long Pause(long id) { return manager_->Pause(id); }
    long RemoveFile(long id) { return manager_->RemoveFile(id); }
    long Resume(long id) { return manager_->Resume(id); }
    // Appends to `tasks` without clearing it first.
    long Search(const QJsonObject& json, QJsonArray& tasks) { return manager_->Search(json, tasks); }
    long SetConfig(const QJsonObject& json) { return manager_->SetConfig(json); }
    long Show(long id) { return manager_->Show(id); }
    long Restart(const QJsonObject& json) { return manager_->Restart(json); }
    long AddUploadTask(const QJsonObject& json) { return manager_->AddUploadTask(json); }
    long AddUploadFolderTask(const QString& folder, const QJsonObject& json) {
        return manager_->AddUploadFolderTask(folder, json);
    }
    long AddUploadForDragTask(const QJsonObject& json) { return manager_->AddUploadForDragTask(json); }
    long AddUploadSecurityDocTask(const QJsonObject& json) { return manager_->AddUploadSecurityDocTask(json); }
    long AddUploadTandemoDocTask(const QJsonObject& json) { return manager_->AddUploadTandemoDocTask(json); }

    KNimboKitTaskManager* Manager() const { return manager_; }

private:
    KNimboKitTaskManager* manager_;
};
