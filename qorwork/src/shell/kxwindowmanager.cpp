/*
 * Keeps the set of open browser windows and the order in which they were last active, and ends the
 * application when the set runs empty. CreateWindow and CreatePopupWindow both finish in _Adopt,
 * which registers the window and installs the event filter that feeds the activation order;
 * OnWindowClosed undoes this. A popup takes two steps: OnBeforePopup parks a proxy in the pending
 * list, and CreatePopupWindow takes it out and wraps it. The mutex guards the pending list alone,
 * so the window lists must stay on one thread.
 */
#include "qorwork/src/shell/kxwindowmanager.h"

#include <QCoreApplication>
#include <QEvent>

#include "qorwork/src/browser/kbrowserhandler.h"
#include "qorwork/src/browser/kbrowserhandlerproxy.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kshellhost.h"
#include "qorwork/src/shell/kxloginwindow.h"
#include "qorwork/src/shell/kxmainwindow.h"

// winId() forces the native window into being although the widget is not shown, so that popup
// views have a parent to attach to.
KxWindowManager::KxWindowManager() : hiddenParent_(new QWidget) { hiddenParent_->winId(); }

KxWindowManager::~KxWindowManager() {
    QMutexLocker lock(&pendingLock_);
    qDeleteAll(pendingPopups_);
    pendingPopups_.clear();
    delete hiddenParent_;
}

KxBrowserWindow* KxWindowManager::CreateWindow(const QSize& size, const QString& url, int kind) {
    KxBrowserWindow* window = nullptr;
    switch (kind) {
    case KxBrowserWindow::MainKind: {
        auto* main = new KxMainWindow;
        // Emitted before Init is given the URL, so the receiver can connect to the window in time.
        emit mainWindowCreated(main);
        window = main;
        break;
    }
    case KxBrowserWindow::LoginKind: window = new KxLoginWindow; break;
    default: window = new KxBrowserWindow(true); break;
    }
    qor::browser::BrowserSettings settings;
    if (KShellHost* host = KShellHost::Instance()) host->FillBrowserSettings(settings);
    window->Init(this, size, settings, url);
    _Adopt(window);
    return window;
}

void KxWindowManager::_Adopt(KxBrowserWindow* window) {
    // Tested before the insert: the window that finds the set empty becomes the main window,
    // whatever its kind, and the tray is created for it.
    if (windows_.empty()) {
        mainWindow_ = window;
        if (KShellHost* host = KShellHost::Instance()) host->CreateTray(window);
    }
    windows_.insert(window);
    window->installEventFilter(this);
}

void KxWindowManager::OnBeforePopup(qor::browser::PopupRequest& request) {
    auto* proxy = new KBrowserHandlerProxy;
    {
        QMutexLocker lock(&pendingLock_);
        pendingPopups_.append(proxy);
    }
    // moveToThread must be called from the thread the object lives in, here the one that has just
    // created the proxy.
    proxy->moveToThread(QCoreApplication::instance()->thread());
    auto handler = std::make_shared<KBrowserHandler>(proxy, QString());
    proxy->SetHandler(handler);
    request.client = handler.get();
    request.parent = hiddenParent_;
}

void KxWindowManager::CreatePopupWindow(KBrowserHandlerProxy* proxy) {
    auto* window = new KxBrowserWindow(true);
    {
        QMutexLocker lock(&pendingLock_);
        // Once off the list, the proxy is no longer deleted by the destructor.
        pendingPopups_.removeAll(proxy);
    }
    QSize size = KShellHost::Instance() ? KShellHost::Instance()->Configs()->MainWindowSize() : QSize(1000, 700);
    window->InitPopup(this, size, proxy);
    _Adopt(window);
}

int KxWindowManager::PendingPopupCount() const {
    QMutexLocker lock(&pendingLock_);
    return pendingPopups_.size();
}

KxBrowserWindow* KxWindowManager::GetActiveWindow(bool plainOnly) const {
    for (KxBrowserWindow* window : activation_) {
        if (window->isVisible() && (!plainOnly || window->Kind() == KxBrowserWindow::PlainKind)) return window;
    }
    return plainOnly ? nullptr : mainWindow_;
}

KxBrowserWindow* KxWindowManager::FindWindowByBrowser(int browserId) const {
    for (KxBrowserWindow* window : windows_) {
        if (qor::browser::Browser* browser = window->GetBrowser(); browser && browser->identifier() == browserId) {
            return window;
        }
    }
    return nullptr;
}

void KxWindowManager::HideAll() {
    for (KxBrowserWindow* window : windows_) window->hide();
}

void KxWindowManager::CloseAll() {
    if (KShellHost* host = KShellHost::Instance()) host->Settings()->SaveMainWindowGeometry(MainWindow());
    // Loops over a copy, because OnWindowClosed erases from windows_ and could run during
    // CloseBrowser.
    for (KxBrowserWindow* window : std::set<KxBrowserWindow*>(windows_)) window->CloseBrowser(false);
}

void KxWindowManager::ForceCloseAll() {
    for (KxBrowserWindow* window : std::set<KxBrowserWindow*>(windows_)) window->CloseBrowser(true);
}

void KxWindowManager::CloseAllButMain() {
    for (KxBrowserWindow* window : std::set<KxBrowserWindow*>(windows_)) {
        if (window != mainWindow_) window->CloseBrowser(true);
    }
}

void KxWindowManager::OnWindowClosed(KxBrowserWindow* window) {
    windows_.erase(window);
    if (window == mainWindow_) mainWindow_ = nullptr;
    activation_.removeAll(window);
    if (window->Kind() == KxBrowserWindow::PlainKind) {
        bool otherVisible = false;
        // The closing window has already left the list, so it does not count itself. With plain
        // windows A and B both activated and visible, closing A stores nothing and closing B
        // stores B's geometry.
        for (KxBrowserWindow* w : activation_) otherVisible |= w->Kind() == KxBrowserWindow::PlainKind && w->isVisible();
        if (!otherVisible) {
            if (KShellHost* host = KShellHost::Instance()) host->Settings()->SetBrowserWindowGeometry(window->saveGeometry());
        }
    }
    window->deleteLater();
    if (windows_.empty()) QCoreApplication::quit();
}

bool KxWindowManager::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        auto* window = qobject_cast<KxBrowserWindow*>(watched);
        if (window && (activation_.isEmpty() || activation_.first() != window)) {
            // With [A, B], activating B gives [B, A]; GetActiveWindow relies on this newest-first
            // order.
            activation_.removeAll(window);
            activation_.prepend(window);
        }
    }
    return false;
}
