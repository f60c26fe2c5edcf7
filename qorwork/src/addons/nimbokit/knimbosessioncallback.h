#pragma once
// KNimboSessionCallback: the SDK's session answer as Qt signals (emitted on the SDK's thread;
// receivers on the main thread get them queued).

#include <QObject>
#include <QString>

#include "qorwork/src/addons/nimbokit/knimbotypes.h"

class KNimboSessionCallback : public QObject, public nimbokit::SessionCallback {
    Q_OBJECT
public:
    using QObject::QObject;
    void onSuccess(const nimbokit::Session& session) override;
    void onFailure(int code, const std::string& errorType, const std::string& message) override;

signals:
    void successed(const KNimboSession& session);
    void failed(int code, const QString& errorType, const QString& message);
};
