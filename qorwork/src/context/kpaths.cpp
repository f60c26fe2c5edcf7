/*
 * Works out each path anew at every call from Qt's standard locations or the program's own folder,
 * and creates none of them.
 */
#include "qorwork/src/context/kpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace KPaths {

// Qt builds this location from the organization and application names, so they must be set before
// the first call.
QString DataLocation() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

QString CachePath() { return QDir::toNativeSeparators(DataLocation() + QStringLiteral("/QorWork/User Data")); }

QString NetworkCachePath() { return QDir::toNativeSeparators(DataLocation() + QStringLiteral("/NetworkCache")); }

QString LogFilePath() { return DataLocation() + QStringLiteral("/debug.log"); }

QString LocalesPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/locales"); }

QString DefaultDownloadPath() {
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
}

}  // namespace KPaths
