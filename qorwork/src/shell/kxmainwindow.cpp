#include "qorwork/src/shell/kxmainwindow.h"

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>

#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/knetwork.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kshellhost.h"

KxMainWindow::KxMainWindow() : KxBrowserWindow(true) {
    kind_ = MainKind;
    hideOnClose_ = true;
    hasTitleBar_ = false;
    updateTimer_.setSingleShot(true);
    updateTimer_.setTimerType(Qt::PreciseTimer);
    connect(&updateTimer_, &QTimer::timeout, this, &KxMainWindow::onCheckUpdateTimeout);
    // A second client instance hands over its command line: show this window.
    if (QCoreApplication::instance()->metaObject()->indexOfSignal("messageReceived(QString)") >= 0) {
        connect(QCoreApplication::instance(), SIGNAL(messageReceived(QString)), this, SLOT(onAppReopen(QString)));
    }
}

void KxMainWindow::ShowAndActivate() {
    firstLoad_ = true;
    KShellHost* host = KShellHost::Instance();
    if (!host || !host->Settings()->RestoreMainWindowGeometry(this)) CenterOnScreen();
}

void KxMainWindow::onAppReopen(const QString&) { Show(0); }

void KxMainWindow::OnBrowserLoadStart() {
    if (KShellHost* host = KShellHost::Instance(); host && host->Network()) host->Network()->StopCheckNetwork();
}

void KxMainWindow::OnBrowserLoadEnd() {
    KShellHost* host = KShellHost::Instance();
    if (host && firstLoad_ && (host->IsLoggedIn() || !host->Configs()->IsLoginWindow())) {
        if (!host->IsSilent() && !host->IsSilentLogin()) Show(0);
        firstLoad_ = false;
        host->CloseSplash();
        if (host->IsOnline()) host->SetSilentLogin(false);
        onCheckUpdateNextTime();
        if (updateCheckDue_) _StartUpdateCheck();
    }
    KxBrowserWindow::OnBrowserLoadEnd();
    if (host && host->Network()) host->Network()->StartCheckNetwork();
}

void KxMainWindow::OnBrowserLoadError(long errorCode, const QString& errorText, const QString& failedUrl) {
    KxBrowserWindow::OnBrowserLoadError(errorCode, errorText, failedUrl);
    if (KShellHost* host = KShellHost::Instance(); host && host->Network()) host->Network()->StartCheckNetwork();
}

void KxMainWindow::OnActivationChanged(bool active) {
    if (active) QTimer::singleShot(500, this, &KxMainWindow::onCheckUpdate);
}

void KxMainWindow::onCheckUpdate() {
    if (updateCheckDue_) _StartUpdateCheck();
}

void KxMainWindow::_StartUpdateCheck() {
    updateCheckDue_ = false;
    emit checkUpdateRequested();
}

void KxMainWindow::onCheckUpdateNextTime() {
    KShellHost* host = KShellHost::Instance();
    const qint64 next = host ? host->Settings()->AutoUpdateNextCheck() : 0;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now < next) {
        updateCheckDue_ = false;
        // Waits longer than a timer can hold are taken in steps; each step looks at the
        // stored time again. The difference is bounded before it is multiplied.
        const qint64 waitMs = std::min(next - now, kMaxTimerStepMs / 1000) * 1000;
        updateTimer_.start(int(waitMs));
    } else {
        updateCheckDue_ = true;
    }
}

// The check is due once the stored time has passed; a step of a longer wait (or a time
// moved on meanwhile) waits again.
void KxMainWindow::onCheckUpdateTimeout() { onCheckUpdateNextTime(); }
