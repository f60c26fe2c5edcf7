#include "qorwork/src/common/klog.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cstdlib>

#include "qorwork/src/context/kcontext.h"

namespace {

QMutex gLogLock;
QFile* gLogFile = nullptr;
bool gClosed = false;  // the process is ending: later messages are dropped

void closeLogFile() {
    QMutexLocker lock(&gLogLock);
    delete gLogFile;
    gLogFile = nullptr;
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
    QString path = KContext::LogFilePath();
    QFileInfo info(path);
    if (info.exists()) {
        if (info.lastModified().date() != QDate::currentDate()) QFile::remove(path);
    } else {
        QDir().mkpath(info.absolutePath());
    }
    gLogFile = new QFile(path);
    gLogFile->open(QIODevice::Append | QIODevice::WriteOnly | QIODevice::Text);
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
    if (!gLogFile) openLogFile();
    if (!gLogFile->isOpen()) return;
    gLogFile->write((FormatLine(type, context, message) + QLatin1Char('\n')).toUtf8());
    gLogFile->flush();
}

}  // namespace KLog
