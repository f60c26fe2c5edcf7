#pragma once
// KNimboKitConvertSecurityDocTask: downloads a cloud file, turns it into a security
// document and uploads that.

#include "qorwork/src/addons/nimbokit/knimbokituploadsecuritydoctask.h"

class KNimboKitConvertSecurityDocTask : public KNimboKitUploadSecurityDocTask {
    Q_OBJECT
public:
    // Null when "fname", "groupid", "parentid" or "fileid" is missing or empty.
    static KNimboKitConvertSecurityDocTask* Create(long id, const QJsonObject& args, KSDS* sds);

    // The adapter of the download phase.
    std::shared_ptr<KNimboDownloadCallback> PhaseCallback() const { return phaseCallback_; }
    // Where the download phase writes: "filepath" names the secured file once converted.
    const QString& DownloadPath() const { return downloadPath_; }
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
    using KNimboKitUploadSecurityDocTask::KNimboKitUploadSecurityDocTask;

    std::shared_ptr<KNimboDownloadCallback> phaseCallback_;
    QString downloadPath_;   // the download target
    QString ownTempFolder_;  // the folder the task chose for it, removed at the end
};
