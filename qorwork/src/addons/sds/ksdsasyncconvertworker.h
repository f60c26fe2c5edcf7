#pragma once
// KSDSAsyncConvertWorker: runs one KSDS::Convert on the global thread pool and reports
// its outcome on the thread that owns the worker.
//
//   auto* worker = new KSDSAsyncConvertWorker(sds, this);
//   connect(worker, &KSDSAsyncConvertWorker::result, this, &Task::OnConvertResult);
//   worker->Start(fileName, filePath, extra);
//
// A later Start replaces the watched job; the earlier job still runs to its end, unseen.

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QStringList>

class KSDS;

class KSDSAsyncConvertWorker : public QObject {
    Q_OBJECT
public:
    // `sds` outlives every job this worker starts.
    explicit KSDSAsyncConvertWorker(KSDS* sds, QObject* parent = nullptr);

    // `extra` is carried along and not used.
    void Start(const QString& fileName, const QString& filePath, const QString& extra);

signals:
    // code, file name, secured path, document GUID, as KSDS::Convert gives them.
    void result(int code, const QString& fileName, const QString& securedPath, const QString& docGuid);

public slots:
    void onResult(int code, const QString& fileName, const QString& securedPath, const QString& docGuid);

private slots:
    void handleFinished();

private:
    KSDS* sds_;
    QFutureWatcher<QStringList>* watcher_;
};
