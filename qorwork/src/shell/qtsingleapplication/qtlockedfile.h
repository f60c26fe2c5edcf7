#pragma once
// QtLockedFile: a file whose absolute path names an exclusive lock shared by every process
// of the user (a named mutex of the per-user namespace; the file itself is never locked).
// A lock ends with its process, so a crashed holder never blocks a new one. Only the
// write lock is offered: a read lock is refused with a warning. One thread uses an object
// at a time.

#include <QFile>
#include <QString>

#include "platform/named/named.h"

namespace QtLP_Private {

class QtLockedFile : public QFile {
public:
    enum LockMode { NoLock = 0, ReadLock = 1, WriteLock = 2 };

    QtLockedFile();
    explicit QtLockedFile(const QString& name);
    ~QtLockedFile() override;

    // Refuses truncation (a second instance must not empty the holder's file).
    bool open(OpenMode mode) override;
    // NoLock unlocks. `block` false: fails at once when the lock is taken.
    bool lock(LockMode mode, bool block = true);
    bool unlock();
    bool isLocked() const { return mode_ != NoLock; }
    LockMode lockMode() const { return mode_; }

private:
    qor::NamedMutex writeMutex_;
    LockMode mode_ = NoLock;
};

}  // namespace QtLP_Private
