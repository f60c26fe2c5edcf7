#include "qorwork/src/common/klog.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cstdlib>
#include <memory>

#include "platform/fs/fs.h"
#include "qorwork/src/context/kpaths.h"

namespace {

QMutex gLogLock;
std::unique_ptr<qor::File> gLogFile;
bool gOpened = false;  // opening was tried; a file that cannot be opened drops messages
bool gClosed = false;  // the process is ending: later messages are dropped

void closeLogFile() {
    QMutexLocker lock(&gLogLock);
    gLogFile.reset();
    gClosed = true;
}

const char* tagOf(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return "[D]";
    case QtWarningMsg: return "[W]";
    case QtCriticalMsg: return "[C]";
    case QtFatalMsg: return "[F]";
    case QtInfoMsg: return "[I]";
    }
    return "[I]";
}

void openLogFile() {
    QString path = KPaths::LogFilePath();
    QFileInfo info(path);
    if (info.exists()) {
        if (info.lastModified().date() != QDate::currentDate()) QFile::remove(path);
    } else {
        QDir().mkpath(info.absolutePath());
    }
    gOpened = true;
    // What pages and the user did is for the user's eyes only, as in the engine's log.
    // A file that does not open stays empty, and lines are then dropped.
    (void)qor::fileSystem().openFile(QFile::encodeName(path).toStdString(), qor::Access::Append,
                                     qor::Disposition::OpenAlways, &gLogFile, qor::CreateMode::OwnerOnly);
    std::atexit(closeLogFile);
}

}  // namespace

namespace KLog {

QString FormatLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    return QLatin1String(tagOf(type)) + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd hh:mm:ss")) +
           QLatin1Char(' ') + message + QStringLiteral(" (") + QString::fromUtf8(context.function) +
           QLatin1Char(',') + QString::number(context.line) + QLatin1Char(')');
}

void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    QMutexLocker lock(&gLogLock);
    if (gClosed) return;
    if (!gOpened) openLogFile();
    if (!gLogFile) return;
    // Append access writes each line at the end, unbuffered: nothing is left to flush.
    // A line that cannot be written is lost: the log has nowhere to report it.
    (void)gLogFile->write((FormatLine(type, context, message) + QLatin1Char('\n')).toUtf8().toStdString());
}

}  // namespace KLog
