#pragma once
// KNimboUploadCallback: one upload's SDK callbacks as Qt signals; cancel() (inherited) asks
// the SDK to stop the transfer.

#include <QObject>
#include <QString>

#include "qorwork/src/addons/nimbokit/knimbotypes.h"

class KNimboUploadCallback : public QObject, public nimbokit::UploadCallback {
    Q_OBJECT
public:
    using QObject::QObject;
    void onPrepare(bool preparing) override;
    void onProgress(double total, double done) override;
    void onSuccess(const nimbokit::FileInfoV3& file) override;
    void onFailure(int code, const std::string& errorType, const std::string& message) override;

signals:
    void progress(double total, double sent);
    void successed(const KNimboFileInfo& file);
    void failed(int code, const QString& errorType, const QString& message);
    void prepare(bool preparing);
};
