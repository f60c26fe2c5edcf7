/*
 * Runs the login window's part in the hand-over between login page and main window. The first load
 * end while signed out hides the main window, stops its loading and takes over the application's
 * reopen message. A later load end of the main window, once the user is signed in, gives that
 * message back and closes the login page.
 */
#include "qorwork/src/shell/kxloginwindow.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/shell/kshellhost.h"
#include "qorwork/src/shell/kxmainwindow.h"
#include "qorwork/src/shell/kxwindowmanager.h"

namespace {

KxMainWindow* mainWindow() {
    KShellHost* host = KShellHost::Instance();
    if (!host || !host->WindowManager()) return nullptr;
    return qobject_cast<KxMainWindow*>(host->WindowManager()->MainWindow());
}

// The signal is looked up by name at run time because a plain QCoreApplication does not have it;
// without the check the string-based connects would fail with a warning.
bool hasReopenSignal() {
    return QCoreApplication::instance()->metaObject()->indexOfSignal("messageReceived(QString)") >= 0;
}

}  // namespace

KxLoginWindow::KxLoginWindow() : KxBrowserWindow(false) {
    kind_ = LoginKind;
    hasTitleBar_ = false;
    if (KShellHost* host = KShellHost::Instance()) {
        QSize size = WindowSize(host->Configs()->LoginWindowSize());
        setMinimumSize(size);
        setFixedSize(size);
    }
}

// Only arms the first-load step; the window becomes visible in OnBrowserLoadEnd.
void KxLoginWindow::ShowAndActivate() { firstLoad_ = true; }

void KxLoginWindow::showEvent(QShowEvent* event) {
    KxBrowserWindow* main = mainWindow();
    // Prefers the main window's screen, so that on several monitors the login page appears where
    // the main window is.
    QScreen* screen = main && main->screen() ? main->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, minimumSize(), screen->availableGeometry()));
    }
    if (KShellHost* host = KShellHost::Instance()) host->CloseSplash();
    KxBrowserWindow::showEvent(event);
}

void KxLoginWindow::OnBrowserLoadEnd() {
    KxBrowserWindow::OnBrowserLoadEnd();
    if (!firstLoad_) return;
    firstLoad_ = false;
    KShellHost* host = KShellHost::Instance();
    if (!host || host->IsLoggedIn()) return;
    if (KxMainWindow* main = mainWindow()) {
        main->hide();
        if (main->GetBrowser()) main->GetBrowser()->stopLoad();
        if (hasReopenSignal()) {
            // Only one window may answer a second start; otherwise the hidden main window would
            // come up beside the login page.
            disconnect(QCoreApplication::instance(), SIGNAL(messageReceived(QString)), main, SLOT(onAppReopen(QString)));
        }
        connect(main, &KxBrowserWindow::browserLoadEnd, this, &KxLoginWindow::onMainWinLoaded);
        // Arms the main window again, so its next load end after sign-in counts as a first load
        // and can show it.
        main->SetFirstLoad(true);
    }
    if (hasReopenSignal()) {
        connect(QCoreApplication::instance(), SIGNAL(messageReceived(QString)), this, SLOT(onAppReopen(QString)));
    }
    if (!host->IsSilent() && !host->IsSilentLogin()) Show(0);
}

void KxLoginWindow::onAppReopen(const QString&) { Show(0); }

void KxLoginWindow::onMainWinLoaded() {
    KShellHost* host = KShellHost::Instance();
    // The main window may also finish loading while signed out; that is ignored and the connection
    // stays for a later load.
    if (!host || !host->IsLoggedIn()) return;
    if (KxMainWindow* main = mainWindow(); main && hasReopenSignal()) {
        disconnect(QCoreApplication::instance(), SIGNAL(messageReceived(QString)), this, SLOT(onAppReopen(QString)));
        connect(QCoreApplication::instance(), SIGNAL(messageReceived(QString)), main, SLOT(onAppReopen(QString)));
    }
    hide();
    CloseBrowser(true);
}
