#pragma once
// KNimboDownloadCallback: one download's SDK callbacks as Qt signals; cancel() (inherited)
// asks the SDK to stop the transfer.

#include <QObject>
#include <QString>

#include "qorwork/src/addons/nimbokit/knimbotypes.h"

class KNimboDownloadCallback : public QObject, public nimbokit::DownloadCallback {
    Q_OBJECT
public:
    using QObject::QObject;
    void onProgress(double total, double done) override;
    void onSuccess() override;
    void onFailure(int code, const std::string& errorType, const std::string& message) override;

signals:
    void progress(double total, double received);
    void successed();
    void failed(int code, const QString& errorType, const QString& message);
};
