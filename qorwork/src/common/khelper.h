#pragma once
// KHelper: dialogs that remember the last used folder, temporary work folders and the
// screen scale factor. Qt main thread.

#include <QString>
#include <QStringList>

class KSettings;

namespace KHelper {

// The settings where the dialogs keep the last used folder, for as long as they live
// (the application context's); unset, the dialogs start on the desktop and keep nothing.
void SetFolderSettings(KSettings* settings);

QString SelectDirectory(const QString& title, const QString& defaultFolder, bool rememberParent);
QString GetOpenFileName(const QString& title, const QString& folder, const QString& filter);
QStringList GetOpenFileNames(const QString& title, const QString& folder, const QString& filter);
// The Qt temporary location joined with `name`, created when missing; absolute.
QString TempFolder(const QString& name);
// x times the screen's scale factor (computed once).
double DpiScale(double x);
// The scale factor for a screen of `logicalDpiX`: dpi / 96, but 1 below 1.5.
double ScaleFactorForDpi(double logicalDpiX);

}  // namespace KHelper
