/*
 * Relays the SDK's success or failure to the signal for the same outcome, so that a slot can
 * handle it in its own object's thread.
 */
#pragma once
// KNimboCallbackVoid: an SDK operation's plain result as Qt signals.

#include <QObject>
#include <QString>

#include "qorwork/src/addons/nimbokit/knimbotypes.h"

class KNimboCallbackVoid : public QObject, public nimbokit::ResultCallback {
    Q_OBJECT
public:
    using QObject::QObject;
    void onSuccess() override;
    void onFailure(int code, const std::string& errorType, const std::string& message) override;

signals:
    void successed();
    void failed(int code, const QString& errorType, const QString& message);
};
