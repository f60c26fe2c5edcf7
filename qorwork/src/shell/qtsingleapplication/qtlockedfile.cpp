/*
 * Turns a file path into a process-wide exclusive lock by way of a named mutex. The file must be
 * open before lock() or unlock() will work, and mode_ records whether this object owns the mutex.
 * The mutex is created at the first lock and kept for later ones.
 */
#include "qorwork/src/shell/qtsingleapplication/qtlockedfile.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFileInfo>

namespace QtLP_Private {

QtLockedFile::QtLockedFile() = default;

QtLockedFile::QtLockedFile(const QString& name) : QFile(name) {}

QtLockedFile::~QtLockedFile() {
    // unlock() warns and refuses on a closed file, so a holder must unlock before it closes the
    // file.
    if (isOpen()) unlock();
}

bool QtLockedFile::open(OpenMode mode) {
    if (mode & QIODevice::Truncate) {
        qWarning("QtLockedFile::open(): Truncate mode not allowed.");
        return false;
    }
    return QFile::open(mode);
}

bool QtLockedFile::lock(LockMode mode, bool block) {
    if (!isOpen()) {
        qWarning("QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == NoLock) return unlock();
    // Asking again for the lock already held does not wait a second time, so one release is enough
    // to free it.
    if (mode == mode_) return true;
    if (mode_ != NoLock) unlock();

    if (mode == ReadLock) {
        qWarning("QtLockedFile::lock(): read locks are not supported");
        return false;
    }
    if (!writeMutex_.isOpen()) {
        // Named objects cannot hold "/": the lower-case path is named by its digest.
        QByteArray digest = QCryptographicHash::hash(QFileInfo(*this).absoluteFilePath().toLower().toUtf8(),
                                                     QCryptographicHash::Md5);
        int rc = writeMutex_.create("QtLockedFile mutex " + digest.toHex().toStdString());
        if (rc != 0) {
            qWarning() << "QtLockedFile::lock(): CreateMutex failed" << rc;
            return false;
        }
    }
    // On failure mode_ stays NoLock, which isLocked() then reports.
    if (writeMutex_.wait(block ? qor::Duration::max() : qor::Duration::zero()) != 0) return false;
    mode_ = WriteLock;
    return true;
}

bool QtLockedFile::unlock() {
    if (!isOpen()) {
        qWarning("QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (mode_ == NoLock) return true;
    (void)writeMutex_.release();  // owned since lock()
    mode_ = NoLock;
    return true;
}

}  // namespace QtLP_Private
