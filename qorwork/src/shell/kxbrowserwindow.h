#pragma once
// KxBrowserWindow: the top-level window that hosts one browser. It creates the browser,
// shows the window once the browser exists, remembers a page that failed to load so it
// can be loaded again, and tells its owner (the window manager) when it has ended.
// Qt main thread.

#include <QSize>
#include <QString>
#include <QWidget>

#include "platform/browser/browser_host.h"

class QVBoxLayout;

class KxBrowserWindow : public QWidget, public qor::browser::Client {
    Q_OBJECT
public:
    enum Kind { MainKind = 0, LoginKind = 1, PlainKind = 2 };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void OnWindowClosed(KxBrowserWindow* window) = 0;
    };

    explicit KxBrowserWindow(bool resizable = true, QWidget* parent = nullptr);
    ~KxBrowserWindow() override;

    virtual void Init(Delegate* delegate, const QSize& size, const qor::browser::BrowserSettings& settings,
                      const QString& url);
    virtual void CloseBrowser(bool force);
    virtual void ShowAndActivate();
    virtual void OnActivationChanged(bool active);

    int Kind() const { return kind_; }
    qor::browser::Browser* GetBrowser() const { return closing_ ? nullptr : browser_; }
    void Load(const QString& url);
    // 0 restore and activate, 1 normal, 2 minimized, 3 maximized, 4 full screen; true
    // when the window is now full screen.
    bool Show(int mode);
    bool HasFirstShowFailedUrl() const { return !firstShowFailedUrl_.isEmpty(); }
    void ReloadFromFirstShowFailedUrl();

    // A configured size in window pixels for this screen's scale.
    static QSize WindowSize(const QSize& configured);

signals:
    void browserLoadEnd();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    // The browser's reports (qor::browser::Client).
    void onAfterCreated(qor::browser::Browser* browser) override;
    void onBeforeClose(qor::browser::Browser* browser) override;
    void onLoadStart(qor::browser::Browser* browser) override;
    void onLoadEnd(qor::browser::Browser* browser) override;
    void onLoadError(qor::browser::Browser* browser, int errorCode, const QString& errorText,
                     const QString& failedUrl) override;
    void onTitleChange(qor::browser::Browser* browser, const QString& title) override;

    virtual void OnBrowserCreated();
    virtual void OnBrowserLoadStart();
    virtual void OnBrowserLoadEnd();
    virtual void OnBrowserLoadError(int code, const QString& text, const QString& url);

    bool hideOnClose_ = false;
    int kind_ = PlainKind;

private:
    QVBoxLayout* layout_;
    QString firstShowFailedUrl_;
    QWidget* view_ = nullptr;
    Delegate* delegate_ = nullptr;
    qor::browser::Browser* browser_ = nullptr;
    bool closeRequestedBeforeCreation_ = false;
    bool browserClosed_ = false;
    bool closing_ = false;
    bool resizable_;
    Qt::WindowStates savedState_ = Qt::WindowNoState;
    bool fullScreen_ = false;
};
