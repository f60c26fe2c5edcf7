/*
 * Start runs the conversion on the global pool, packs its four outputs into a string list, and
 * handleFinished unpacks that list on the worker's thread and emits it as result. The job holds
 * its own copies and the KSDS pointer, never the worker, so the worker may be deleted while a job
 * still runs.
 */
#include "qorwork/src/addons/sds/ksdsasyncconvertworker.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "qorwork/src/addons/sds/ksds.h"

KSDSAsyncConvertWorker::KSDSAsyncConvertWorker(KSDS* sds, QObject* parent)
    : QObject(parent), sds_(sds), watcher_(new QFutureWatcher<QStringList>(this)) {
    connect(watcher_, &QFutureWatcher<QStringList>::finished, this, &KSDSAsyncConvertWorker::handleFinished);
}

void KSDSAsyncConvertWorker::Start(const QString& fileName, const QString& filePath, const QString& extra) {
    Q_UNUSED(extra);
    KSDS* sds = sds_;
    watcher_->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [sds, fileName, filePath]() {
        QString name = fileName, securedPath, docGuid;
        const int code = sds->Convert(name, filePath, securedPath, docGuid);
        // handleFinished reads these by position; the code travels as decimal text and returns
        // through toInt.
        return QStringList{QString::number(code), name, securedPath, docGuid};
    }));
}

void KSDSAsyncConvertWorker::onResult(int code, const QString& fileName, const QString& securedPath,
                                      const QString& docGuid) {
    emit result(code, fileName, securedPath, docGuid);
}

void KSDSAsyncConvertWorker::handleFinished() {
    const QStringList values = watcher_->result();
    if (values.size() != 4) return;
    emit result(values.at(0).toInt(), values.at(1), values.at(2), values.at(3));
}
