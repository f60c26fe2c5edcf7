#pragma once
// KxWindowManager: creates, finds, hides and closes every browser window of the client
// and ends the Qt event loop when the last window is gone. The first window created is
// the main window. It also prepares popup browsers and wraps them in windows once they
// exist. Qt main thread.

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <set>

#include "platform/browser/browser_host.h"

#include "qorwork/src/shell/kxbrowserwindow.h"

class KxMainWindow;

class KxWindowManager : public QObject, public KxBrowserWindow::Delegate {
    Q_OBJECT
public:
    KxWindowManager();
    ~KxWindowManager() override;

    // Kind 0 main window, 1 login window, other values a plain window.
    KxBrowserWindow* CreateWindow(const QSize& size, const QString& url, int kind);
    KxBrowserWindow* MainWindow() const { return mainWindow_; }
    KxBrowserWindow* GetActiveWindow(bool plainOnly) const;
    KxBrowserWindow* FindWindowByBrowser(int browserId) const;
    void HideAll();
    void CloseAll();
    void CloseAllButMain();
    // Closes every remaining window's browser at once, without the page's unload handling.
    void ForceCloseAll();

    // A popup the popup rules let go on: fills in a new handler (its proxy waits in the
    // pending list) as the popup's client and the hidden parent as its view's home.
    void OnBeforePopup(qor::browser::PopupRequest& request);
    // Wraps the popup of `proxy` in a new plain window.
    void CreatePopupWindow(KBrowserHandlerProxy* proxy);
    int PendingPopupCount() const;

    void OnWindowClosed(KxBrowserWindow* window) override;

signals:
    // A main window was created, before its first page loads; its owner wires it to the
    // services it asks for.
    void mainWindowCreated(KxMainWindow* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _Adopt(KxBrowserWindow* window);

    std::set<KxBrowserWindow*> windows_;
    QList<KxBrowserWindow*> activation_;
    KxBrowserWindow* mainWindow_ = nullptr;
    QWidget* hiddenParent_;
    mutable QMutex pendingLock_;
    QList<KBrowserHandlerProxy*> pendingPopups_;
};
