#pragma once
// KNimboKitDownloadTask: a download of a cloud file (current or past version).

#include "qorwork/src/addons/nimbokit/knimbokittask.h"

class KNimboKitDownloadTask : public KNimboKitTask {
    Q_OBJECT
public:
    // Null when "filepath" is missing or empty.
    static KNimboKitDownloadTask* Create(long id, const QJsonObject& args);

    bool Start() override;
    bool Cancel() override;

public slots:
    void onSuccessed();

protected:
    void PrepareCallback() override;
    // Queued or running; a download has no preparation.
    bool IsActive() const override { return State() == kInProgress || State() == kInQueue; }

private:
    using KNimboKitTask::KNimboKitTask;
};
