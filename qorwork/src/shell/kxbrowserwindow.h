#pragma once
// KxBrowserWindow: the frameless top-level window that hosts one browser. It creates the
// browser through its KxBrowserView, covers the page with a spinner until the first load
// ends, draws its own title bar (plain windows) and shadow, lets the page's draggable
// regions and the title bar move it through the window manager, reports its state
// changes to the page, remembers a page that failed to load so it can be loaded again,
// opens the developer tools, and tells its owner (the window manager) when it has ended.
// Qt main thread.

#include <QPointer>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>

#include "platform/browser/browser_host.h"
#include "qorwork/src/browser/kbrowserhandlerproxy.h"
#include "qorwork/src/browser/kdevtoolshandler.h"

class KBrowserHandler;
class KShadowBorder;
class KxBrowserView;
class KxLoadMovieWidget;
class KxWindowTitleBar;
class QVBoxLayout;

class KxBrowserWindow : public QWidget,
                        public KBrowserHandlerProxy::WindowDelegate,
                        public KDevToolsHandler::Delegate {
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
    // As Init, for a popup browser the engine has created already; `proxy` becomes a child
    // of this window.
    void InitPopup(Delegate* delegate, const QSize& size, KBrowserHandlerProxy* proxy);
    virtual void CloseBrowser(bool force);
    virtual void ShowAndActivate();
    virtual void OnActivationChanged(bool active);

    int Kind() const { return kind_; }
    // The browser, or null when there is none or it is closing.
    qor::browser::Browser* GetBrowser() const;
    void Load(const QString& url);
    // 0 restore and activate, 1 normal, 2 minimized, 3 maximized, 4 full screen; true
    // when the window is now full screen.
    bool Show(int mode);
    bool HasFirstShowFailedUrl() const { return !firstShowFailedUrl_.isEmpty(); }
    void ReloadFromFirstShowFailedUrl();
    bool IsDevToolsOpen() const { return devToolsOpen_; }
    bool IsResizable() const { return resizable_; }
    KxWindowTitleBar* TitleBar() const { return titleBar_; }
    KShadowBorder* Shadow() const { return shadow_; }
    KxLoadMovieWidget* LoadMovie() const { return loadMovie_; }
    // Where a left press moves the window, in this window's logical pixels.
    QRegion DraggableRegion() const { return draggableRegion_; }

    // Moves the window to the middle of its screen's available area (a first start, with
    // no saved geometry).
    void CenterOnScreen();

    // A configured size in window pixels for this screen's scale.
    static QSize WindowSize(const QSize& configured);

    // WindowDelegate.
    void OnBrowserCreated() override;
    void OnBrowserClosed() override;
    void OnBrowserLoadEnd() override;
    void OnBrowserLoadError(long errorCode, const QString& errorText, const QString& failedUrl) override;
    void OnBrowserLoadStart() override;
    void OnShowDevTools() override;
    void OnDraggableRegionsChanged(int browserId, const QRegion& region) override;
    void OnTitleChange(const QString& title) override;
    void OnFullscreenModeChange(bool fullScreen) override;

    // KDevToolsHandler::Delegate.
    void OnDevToolsCreated() override;
    void OnDevToolsClosed() override;

signals:
    void browserLoadEnd();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

    bool hideOnClose_ = false;
    bool hasTitleBar_ = true;
    int kind_ = PlainKind;

private:
    void _Prepare(Delegate* delegate, const QSize& size);
    void _ShowSpinner();
    void _PositionPlainWindow();
    void _EmitWindowEvent(const QString& name);

    QVBoxLayout* layout_;
    QString firstShowFailedUrl_;
    bool errorPageLoading_ = false;  // the next load end is the error page's own
    KxBrowserView* view_ = nullptr;
    KxWindowTitleBar* titleBar_ = nullptr;
    std::shared_ptr<KBrowserHandler> handler_;
    Delegate* delegate_ = nullptr;
    KBrowserHandlerProxy* proxy_ = nullptr;
    bool closeRequestedBeforeCreation_ = false;
    bool devToolsOpen_ = false;
    bool browserClosed_ = false;
    std::unique_ptr<KDevToolsHandler> devTools_;
    Qt::WindowStates savedState_ = Qt::WindowNoState;
    QRegion draggableRegion_;
    bool resizable_;
    KShadowBorder* shadow_ = nullptr;
    KxLoadMovieWidget* loadMovie_ = nullptr;
    bool fullScreen_ = false;
};
