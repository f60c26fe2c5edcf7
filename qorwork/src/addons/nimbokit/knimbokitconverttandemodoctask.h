#pragma once
// KNimboKitConvertTandemoDocTask: downloads a cloud file and uploads it again as a
// collaborative document.

#include "qorwork/src/addons/nimbokit/knimbokituploadtandemodoctask.h"

class KNimboKitConvertTandemoDocTask : public KNimboKitUploadTandemoDocTask {
    Q_OBJECT
public:
    // Null when "fname", "groupid", "parentid" or "fileid" is missing or empty.
    static KNimboKitConvertTandemoDocTask* Create(long id, const QJsonObject& args);

    // The adapter of the download phase.
    std::shared_ptr<KNimboDownloadCallback> PhaseCallback() const { return phaseCallback_; }
    bool Cancel() override;

signals:
    void downloadStep(long id);

public slots:
    void onDownloadSuccessed();
    void onDownloadFailed(int code, const QString& errorType, const QString& message);
    void onDownloadProgress(double total, double received);

protected:
    void PrepareCallback() override;
    bool IsCurrentAdapter(QObject* from) const override;
    void OnFinish() override;

private:
    using KNimboKitUploadTandemoDocTask::KNimboKitUploadTandemoDocTask;

    std::shared_ptr<KNimboDownloadCallback> phaseCallback_;
    QString ownTempFolder_;  // the folder the task chose for its download, removed at the end
};
