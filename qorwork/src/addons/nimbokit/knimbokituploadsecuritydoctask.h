#pragma once
// KNimboKitUploadSecurityDocTask: turns a local file into a security document, then
// uploads the result. A restarted task skips a conversion whose result is still there.

#include "qorwork/src/addons/nimbokit/knimbokituploadtask.h"

class KSDS;
class KSDSAsyncConvertWorker;

class KNimboKitUploadSecurityDocTask : public KNimboKitUploadTask {
    Q_OBJECT
public:
    // Null when "filepath", "groupid" or "parentid" is missing or empty. `sds` outlives
    // the task.
    static KNimboKitUploadSecurityDocTask* Create(long id, const QJsonObject& args, KSDS* sds);

    // Converts the file, or emits uploadStep when an earlier conversion's result exists.
    void ConversionStep();

signals:
    void uploadStep(long id);
    void errorStep(long id);

public slots:
    void OnConvertResult(int code, const QString& fileName, const QString& securedPath, const QString& docGuid);

protected:
    KNimboKitUploadSecurityDocTask(long id, int type, const QString& filePath, const QString& groupId, KSDS* sds);
    void OnFinish() override;

private:
    KSDSAsyncConvertWorker* worker_;
    bool converted_ = false;
    QString originalName_;
    QString originalPath_;
};
