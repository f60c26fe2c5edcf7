#pragma once
// KLog: the Qt message handler that writes the client's "debug.log"
// (KContext::LogFilePath). Installed by the start-up; any thread may log.
//
// The file is opened at the first message of a process; a file last written on an
// earlier day is deleted first, so the log holds one day's runs. Lines never interleave;
// each is flushed at once. A file that cannot be opened drops the messages.

#include <QString>
#include <QtGlobal>

namespace KLog {

void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// One log line without its line end: tag, local time, blank, message, origin.
QString FormatLine(QtMsgType type, const QMessageLogContext& context, const QString& message);

}  // namespace KLog
