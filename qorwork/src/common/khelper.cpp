/*
 * Wraps Qt's folder and file pickers and adds helpers for temporary folders and screen scaling.
 * Each picker gets its start folder from startFolder and, after a choice, stores a folder through
 * rememberFolder, so the next picker called without a folder opens there. Both work through one
 * shared settings pointer, which is not owned here.
 */
#include "qorwork/src/common/khelper.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>

#include "qorwork/src/context/kpaths.h"
#include "qorwork/src/context/ksettings.h"

namespace {

KSettings* gFolderSettings = nullptr;

// A folder given by the caller wins over the remembered one; the download path serves only while
// no settings are installed.
QString startFolder(const QString& given) {
    if (!given.isEmpty()) return given;
    return gFolderSettings ? gFolderSettings->LastSavePath() : KPaths::DefaultDownloadPath();
}

void rememberFolder(const QString& folder) {
    if (gFolderSettings) gFolderSettings->SetLastSavePath(folder);
}

}  // namespace

namespace KHelper {

void SetFolderSettings(KSettings* settings) { gFolderSettings = settings; }

QString SelectDirectory(const QString& title, const QString& defaultFolder, bool rememberParent) {
    QString chosen = QFileDialog::getExistingDirectory(nullptr, title, startFolder(defaultFolder),
                                                       QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty()) {
        // With rememberParent, choosing /a/b stores /a. A cancelled dialog gives an empty string
        // and leaves the stored folder as it was.
        rememberFolder(rememberParent ? QFileInfo(chosen).absolutePath() : chosen);
    }
    return chosen;
}

QString GetOpenFileName(const QString& title, const QString& folder, const QString& filter) {
    QString chosen = QFileDialog::getOpenFileName(nullptr, title, startFolder(folder), filter);
    if (!chosen.isEmpty()) rememberFolder(QFileInfo(chosen).absolutePath());
    return chosen;
}

QStringList GetOpenFileNames(const QString& title, const QString& folder, const QString& filter) {
    QStringList chosen = QFileDialog::getOpenFileNames(nullptr, title, startFolder(folder), filter);
    if (!chosen.isEmpty()) rememberFolder(QFileInfo(chosen.first()).absolutePath());
    return chosen;
}

QString TempFolder(const QString& name) {
    QString path = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::TempLocation) +
                                   QDir::separator() + name);
    QDir().mkpath(path);
    return QFileInfo(path).absoluteFilePath();
}

double ScaleFactorForDpi(double logicalDpiX) {
    double factor = logicalDpiX / 96.0;
    // 120 dpi gives 1.25 and is dropped to 1.0; 144 dpi gives exactly 1.5 and is kept.
    return factor < 1.5 ? 1.0 : factor;
}

double DpiScale(double x) {
    // Computed at the first call and then fixed: a later change of screen or dpi has no effect.
    static const double factor = [] {
        QScreen* screen = QGuiApplication::primaryScreen();
        return ScaleFactorForDpi(screen ? screen->logicalDotsPerInchX() : 96.0);
    }();
    return factor * x;
}

}  // namespace KHelper
