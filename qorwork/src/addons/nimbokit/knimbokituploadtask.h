#pragma once
// KNimboKitUploadTask: an upload of a local file, and the base of the kinds that upload
// after a step of their own.

#include "qorwork/src/addons/nimbokit/knimbokittask.h"

class KSDS;

class KNimboKitUploadTask : public KNimboKitTask {
    Q_OBJECT
public:
    // Null when "filepath", "groupid" or "parentid" is missing or empty. `sds` (may be
    // null) reads the GUID of a file that already is a security document.
    static KNimboKitUploadTask* Create(long id, const QJsonObject& args, KSDS* sds);

public slots:
    void onSuccessed(const KNimboFileInfo& fileInfo);
    void onPrepare(bool preparing);

protected:
    KNimboKitUploadTask(long id, int type, const QString& filePath, const QString& groupId, QObject* parent = nullptr);
    // "filename"/"originname", "parentid", "checkname", "parentpath", "im_push", "action"
    // (when `withAction`) and "extra" from the page's JSON.
    void FillUploadValues(const QJsonObject& args, const QString& fileName, bool withAction);
    // "secureGuid" when "filepath" names an existing security document.
    void ReadSecureGuid(KSDS* sds);
    void PrepareCallback() override;
};
