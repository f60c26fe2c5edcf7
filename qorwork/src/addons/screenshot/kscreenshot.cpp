/*
 * Runs one shot from Shot through StartScreenShot to OnFinished, with running_ held throughout to
 * refuse a second one. The main window is looked up anew through mainWindow_ at each use, so a
 * null answer just skips the minimising or restoring.
 */
#include "qorwork/src/addons/screenshot/kscreenshot.h"

#include <QTimer>

#include "platform/clipshot/clipshot_dialog.h"
#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxwindowmanager.h"

KScreenshot::KScreenshot()
    : KScreenshot([]() -> KxBrowserWindow* {
          KAddonsHost* host = KAddonsHost::Instance();
          return host && host->WindowManager() ? host->WindowManager()->MainWindow() : nullptr;
      }) {}

KScreenshot::KScreenshot(std::function<KxBrowserWindow*()> mainWindow) : mainWindow_(std::move(mainWindow)) {}

KScreenshot::~KScreenshot() {
    if (!dialog_) return;
    // Disconnected first, so that destroying the dialog cannot call back into this half-destroyed
    // object.
    disconnect(dialog_, nullptr, this, nullptr);
    delete dialog_;
}

bool KScreenshot::Shot(bool hideWindow) {
    if (!enabled_ || running_) return false;
    running_ = true;
    hideWindow_ = hideWindow;
    if (hideWindow_) {
        if (KxBrowserWindow* window = mainWindow_()) window->Show(2);
        QTimer::singleShot(kHideDelayMs, this, &KScreenshot::StartScreenShot);
    } else {
        StartScreenShot();
    }
    return true;
}

void KScreenshot::StartScreenShot() {
    if (dialog_) return;
    dialog_ = new KClipshotDialog(nullptr, Qt::WindowFlags());
    dialog_->setModal(false);
    dialog_->show();
    connect(dialog_, &QDialog::finished, this, &KScreenshot::OnFinished);
}

void KScreenshot::OnFinished(int result) {
    emit Finished(result == QDialog::Accepted);
    if (hideWindow_) {
        if (KxBrowserWindow* window = mainWindow_()) window->Show(0);
    }
    // The dialog is still emitting finished here, so its deletion waits for the event loop.
    // running_ falls last: a Shot made directly from a Finished handler is refused.
    if (dialog_) dialog_->deleteLater();
    dialog_ = nullptr;
    running_ = false;
}
