#pragma once
// KxWindowManager: creates, finds, hides and closes every browser window of the client
// and ends the Qt event loop when the last window is gone. The first window created is
// the main window. Qt main thread.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <set>

#include "qorwork/src/shell/kxbrowserwindow.h"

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

    void OnWindowClosed(KxBrowserWindow* window) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::set<KxBrowserWindow*> windows_;
    QList<KxBrowserWindow*> activation_;
    KxBrowserWindow* mainWindow_ = nullptr;
};
