#pragma once
// KNimboKitUploadTandemoDocTask: an upload of a local file as a collaborative document.

#include "qorwork/src/addons/nimbokit/knimbokituploadtask.h"

class KNimboKitUploadTandemoDocTask : public KNimboKitUploadTask {
    Q_OBJECT
public:
    static KNimboKitUploadTandemoDocTask* Create(long id, const QJsonObject& args);
    // The name a collaborative document gets: a "qcs" suffix becomes ".xls", a "qor" suffix
    // ".doc" (case-sensitive); other names stay.
    static QString TandemoName(const QString& fileName);

signals:
    void uploadStep(long id);
    void errorStep(long id);

protected:
    using KNimboKitUploadTask::KNimboKitUploadTask;
};
