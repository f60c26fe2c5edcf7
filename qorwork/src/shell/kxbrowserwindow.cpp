/*
 * Runs one browser's life inside a frameless window. Init or InitPopup ties together a proxy, a
 * handler and a view, and the browser's events then come back to this window as WindowDelegate
 * calls. A window set up by Init stays unseen until OnBrowserCreated shows it, and its spinner
 * covers the page until a load ends. Closing goes through the browser: a close event first asks
 * the browser to close, and one that arrives while the handler is closing drops the view and hides
 * the window. The owner hears of the end only when both the browser and its developer tools are
 * closed.
 */
#include "qorwork/src/shell/kxbrowserwindow.h"

#include <QCloseEvent>
#include <QDebug>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTransform>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

#include "qorwork/src/browser/kbrowserhandler.h"
#include "qorwork/src/common/khelper.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kshadowborder.h"
#include "qorwork/src/shell/kshellhost.h"
#include "qorwork/src/shell/kxbrowserview.h"
#include "qorwork/src/shell/kxhittestevent.h"
#include "qorwork/src/shell/kxloadmoviewidget.h"
#include "qorwork/src/shell/kxwindowmanager.h"
#include "qorwork/src/shell/kxwindowtitlebar.h"

namespace {

const char kDevToolsTitle[] = "Developer Tools - QorWork";

}  // namespace

KxBrowserWindow::KxBrowserWindow(bool resizable, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), layout_(new QVBoxLayout(this)), resizable_(resizable) {
    if (!resizable) setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    KShellHost* host = KShellHost::Instance();
    if (host) {
        setWindowTitle(host->Configs()->ProductName());
        setMinimumSize(WindowSize(host->Configs()->MainWindowSize()));
    }
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->setAlignment(Qt::AlignTop);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    shadow_ = new KShadowBorder(this, this, resizable);
    // Asking for the id forces the native window into being, so windowHandle() is there before the
    // first show.
    winId();
}

KxBrowserWindow::~KxBrowserWindow() = default;

QSize KxBrowserWindow::WindowSize(const QSize& configured) {
    double s = KHelper::DpiScale(1.0);
    double r = std::floor(s + 0.5);
    return QSize(int(configured.width() * s / r), int(configured.height() * s / r));
}

void KxBrowserWindow::_Prepare(Delegate* delegate, const QSize& size) {
    delegate_ = delegate;
    QSize windowSize = WindowSize(size);
    if (windowSize.width() < minimumWidth() || windowSize.height() < minimumHeight()) {
        // The constructor's minimum would stop resize() from going below it, so it is lowered
        // first, and only in the dimension that needs it: a minimum of 1000x600 and a size of
        // 400x700 give a new minimum of 400x600.
        setMinimumSize(windowSize.boundedTo(minimumSize()));
    }
    resize(windowSize);
    if (!resizable_) setFixedSize(windowSize);
    // The title bar has to enter the vertical layout before the view does, as the callers add the
    // view after this method and the order of adding is the order from top to bottom.
    if (hasTitleBar_ && !titleBar_) {
        titleBar_ = new KxWindowTitleBar(this);
        layout_->addWidget(titleBar_);
    }
}

void KxBrowserWindow::Init(Delegate* delegate, const QSize& size, const qor::browser::BrowserSettings& settings,
                           const QString& url) {
    KShellHost* host = KShellHost::Instance();
    if (host && host->Settings()->EnableDebug()) qInfo() << "Init : " << url;
    _Prepare(delegate, size);
    proxy_ = new KBrowserHandlerProxy(this);
    // The delegate and the handler are set before CreateBrowser, so that no browser event can find
    // the proxy without its receiver. The proxy comes first because the handler's constructor
    // takes it.
    proxy_->SetDelegate(this);
    handler_ = std::make_shared<KBrowserHandler>(proxy_, url);
    proxy_->SetHandler(handler_);
    view_ = new KxBrowserView(handler_, this);
    view_->CreateBrowser(settings, url);
    layout_->addWidget(view_);
    _ShowSpinner();
}

void KxBrowserWindow::InitPopup(Delegate* delegate, const QSize& size, KBrowserHandlerProxy* proxy) {
    _Prepare(delegate, size);
    proxy_ = proxy;
    // As a child of this window the proxy is deleted along with it. The handler exists already and
    // is taken from the proxy instead of being made here.
    proxy_->setParent(this);
    proxy_->SetDelegate(this);
    handler_ = proxy_->GetHandler();
    view_ = new KxBrowserView(handler_, this);
    layout_->addWidget(view_);
    // The popup's page is on its way already: its first load end may have passed, so no
    // spinner waits for it.
    if (qor::browser::Browser* browser = handler_->GetBrowser()) view_->AdoptBrowser(browser);
}

void KxBrowserWindow::_ShowSpinner() {
    if (!loadMovie_) loadMovie_ = new KxLoadMovieWidget(this);
    // The view stays hidden until OnBrowserLoadEnd shows it again, so each call here needs a load
    // to follow.
    if (view_) view_->hide();
    loadMovie_->show();
    loadMovie_->raise();
}

qor::browser::Browser* KxBrowserWindow::GetBrowser() const {
    if (!handler_ || handler_->IsClosing()) return nullptr;
    return handler_->GetBrowser();
}

void KxBrowserWindow::Load(const QString& url) {
    qInfo() << "Browser Window Load url:" << url;
    if (qor::browser::Browser* browser = GetBrowser()) browser->loadUrl(QUrl(url));
}

void KxBrowserWindow::CloseBrowser(bool force) {
    if (qor::browser::Browser* browser = GetBrowser()) {
        browser->closeBrowser(force);
        return;
    }
    // Without a usable browser there is nothing to close yet. The flag makes OnBrowserCreated
    // close the browser by force as soon as it appears, instead of showing the window.
    closeRequestedBeforeCreation_ = true;
    hide();
}

void KxBrowserWindow::_PositionPlainWindow() {
    KShellHost* host = KShellHost::Instance();
    if (!host || !host->WindowManager()) return;
    KxBrowserWindow* other = host->WindowManager()->GetActiveWindow(true);
    if (other == this) other = nullptr;
    // Takes over the size as well as the position, from the active window if there is another one,
    // else from the settings. restoreGeometry() returns false for empty or unusable data, and the
    // window is then centred.
    if (!restoreGeometry(other ? other->saveGeometry() : host->Settings()->BrowserWindowGeometry())) CenterOnScreen();
    qor::browser::Browser* browser = handler_ ? handler_->GetBrowser() : nullptr;
    const bool popup = browser && browser->isPopup();
    if (other) {
        QPoint to = other->pos() + (popup ? QPoint(2, -21) : QPoint(10, 10));
        QScreen* screen = other->screen() ? other->screen() : QGuiApplication::primaryScreen();
        if (screen) {
            QRect area = screen->availableGeometry();
            // Keeps the top left corner at least 50 pixels inside the right and bottom edges, so
            // that a cascade of windows can't walk off the screen. On an area 1920 wide starting
            // at 0, right() is 1919 and x stops at 1869.
            to.setX(std::min(to.x(), area.right() - 50));
            to.setY(std::min(to.y(), area.bottom() - 50));
        }
        move(to);
    } else if (popup) {
        move(pos() + QPoint(-16, -62));
    }
}

void KxBrowserWindow::CenterOnScreen() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
}

void KxBrowserWindow::ShowAndActivate() {
    if (kind_ == PlainKind) _PositionPlainWindow();
    // Only the minimized bit is cleared, so a window that was maximized before it was minimized
    // comes back maximized.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
    KShellHost* host = KShellHost::Instance();
    if (host && host->IsSilent()) {
        // Clearing the flag limits the retry below to the first show after a silent start. The
        // failed address is cleared after the reload, which still reads it.
        host->SetSilent(false);
        if (HasFirstShowFailedUrl()) {
            ReloadFromFirstShowFailedUrl();
            firstShowFailedUrl_.clear();
        }
    }
    fullScreen_ = false;
}

bool KxBrowserWindow::Show(int mode) {
    switch (mode) {
    case 0:
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        show();
        raise();
        activateWindow();
        break;
    case 1:
        // Leaving full screen goes back to the state saved on entry, which may be maximized. The
        // mask matters when mode 4 was asked for twice, since the second call saves a state that
        // already has the full-screen bit.
        if (fullScreen_) setWindowState(savedState_ & ~Qt::WindowFullScreen);
        else showNormal();
        break;
    case 2: showMinimized(); break;
    case 3: showMaximized(); break;
    case 4:
        savedState_ = windowState();
        showFullScreen();
        break;
    default: break;
    }
    fullScreen_ = mode == 4;
    return fullScreen_;
}

void KxBrowserWindow::ReloadFromFirstShowFailedUrl() {
    qInfo() << "ReloadFromFirstShowFailedUrl:" << firstShowFailedUrl_;
    // The address is not cleared here: OnBrowserLoadEnd does that once a real page has loaded, so
    // a reload that fails again can be repeated.
    if (firstShowFailedUrl_.isEmpty()) return;
    _ShowSpinner();
    if (qor::browser::Browser* browser = GetBrowser()) browser->loadUrl(QUrl(firstShowFailedUrl_));
}

void KxBrowserWindow::OnShowDevTools() {
    qor::browser::Browser* browser = GetBrowser();
    if (!browser) return;
    // The handler is made on first use and kept for later openings; the browser gets a bare
    // pointer while this window keeps ownership.
    if (!devTools_) devTools_ = std::make_unique<KDevToolsHandler>(this);
    browser->showDevTools(devTools_.get(), QString::fromLatin1(kDevToolsTitle));
}

void KxBrowserWindow::OnActivationChanged(bool) {}

bool KxBrowserWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) OnActivationChanged(true);
    else if (event->type() == QEvent::WindowDeactivate) OnActivationChanged(false);
    return QWidget::event(event);
}

void KxBrowserWindow::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }

void KxBrowserWindow::closeEvent(QCloseEvent* event) {
    // Qt must not close the window by itself, as its end depends on the browser's. The closing
    // test comes before hideOnClose_, so a window that normally just hides can still finish once
    // its browser is going away.
    event->ignore();
    if (handler_ && handler_->IsClosing()) {
        if (view_) {
            view_->deleteLater();
            // Deletion waits for the event loop, but the pointer is cleared at once so that later
            // callbacks, such as a load end, skip the view.
            view_ = nullptr;
        }
        hide();
        KShellHost* host = KShellHost::Instance();
        // The end of the main window ends the application, as does that of a login window whose
        // page failed to load. IsExiting() keeps an exit already under way from being started
        // again.
        bool ends = kind_ == MainKind || (kind_ == LoginKind && HasFirstShowFailedUrl());
        if (ends && host && !host->IsExiting()) host->OnExit();
        return;
    }
    if (hideOnClose_) {
        hide();
        return;
    }
    CloseBrowser(false);
}

void KxBrowserWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        // The window has no system frame, so its content needs no margins in any state.
        setContentsMargins(0, 0, 0, 0);
        Qt::WindowStates old = static_cast<QWindowStateChangeEvent*>(event)->oldState();
        Qt::WindowStates now = windowState();
        QString name;
        // At most one event is sent per change, and the maximized bit is compared first. If a
        // maximized window is minimized and keeps that bit, the first two tests fail and the page
        // gets browserWindow.minimize. A change to full screen alone leaves the name empty and
        // sends nothing.
        if (!(old & Qt::WindowMaximized) && (now & Qt::WindowMaximized)) {
            name = QStringLiteral("browserWindow.maximize");
            if (titleBar_) titleBar_->SetMaximized(true);
        } else if ((old & Qt::WindowMaximized) && !(now & Qt::WindowMaximized)) {
            name = QStringLiteral("browserWindow.unmaximize");
            if (titleBar_) titleBar_->SetMaximized(false);
        } else if (!(old & Qt::WindowMinimized) && (now & Qt::WindowMinimized)) {
            name = QStringLiteral("browserWindow.minimize");
        } else if ((old & Qt::WindowMinimized) && !(now & Qt::WindowMinimized)) {
            name = QStringLiteral("browserWindow.restore");
        }
        if (!name.isEmpty()) _EmitWindowEvent(name);
    }
    QWidget::changeEvent(event);
}

void KxBrowserWindow::_EmitWindowEvent(const QString& name) {
    qor::browser::Browser* browser = GetBrowser();
    KShellHost* host = KShellHost::Instance();
    if (browser && host) host->EmitEvent(name, browser->identifier());
}

void KxBrowserWindow::mousePressEvent(QMouseEvent* event) {
    // The widget under the cursor says whether it is window caption (the title bar is).
    if (event->button() == Qt::LeftButton) {
        QWidget* target = childAt(event->pos());
        KxHitTestEvent hitTest;
        // sendEvent() returns only after the widget has handled the event, so the result can be
        // read from the stack object right away. If the system move can't start, the press gets
        // the default handling.
        QCoreApplication::sendEvent(target ? target : this, &hitTest);
        if (hitTest.result == KxHitTestEvent::kCaption && windowHandle() && windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void KxBrowserWindow::OnBrowserCreated() {
    qor::browser::Browser* browser = handler_ ? handler_->GetBrowser() : nullptr;
    if (!browser) return;
    if (closeRequestedBeforeCreation_) {
        browser->closeBrowser(true);
        return;
    }
    if (view_) {
        // Resizes that came before the browser existed never reached it, so it is given the view's
        // current size before it is shown.
        view_->ResizeBrowser();
        browser->view()->show();
    }
    ShowAndActivate();
}

void KxBrowserWindow::OnBrowserClosed() {
    browserClosed_ = true;
    // Whichever of the browser and the developer tools closes last reports the end. If the tools
    // are still open here, browserClosed_ stays set and OnDevToolsClosed makes the call.
    if (!devToolsOpen_ && delegate_) delegate_->OnWindowClosed(this);
}

void KxBrowserWindow::OnBrowserLoadStart() {}

void KxBrowserWindow::OnBrowserLoadEnd() {
    qInfo() << "OnBrowserLoadEnd";
    if (loadMovie_) {
        if (view_) view_->show();
        loadMovie_->hide();
    }
    // The error page loads under the failed address; any other load that ends, a reload of
    // that same address among them, shows a page.
    if (errorPageLoading_) errorPageLoading_ = false;
    else firstShowFailedUrl_.clear();
    emit browserLoadEnd();
}

void KxBrowserWindow::OnBrowserLoadError(long errorCode, const QString& errorText, const QString& failedUrl) {
    qInfo() << "OnBrowserLoadError:" << errorCode << errorText << failedUrl;
    firstShowFailedUrl_ = failedUrl;
    errorPageLoading_ = true;
    if (KShellHost* host = KShellHost::Instance()) host->SetSilentLogin(false);
}

void KxBrowserWindow::OnDraggableRegionsChanged(int, const QRegion& region) {
    // The region comes in device pixels; the browser's view works in logical ones.
    const double scale = KHelper::DpiScale(1.0);
    // At a scale of 1.5, a region of 300x30 device pixels becomes 200x20 logical ones.
    draggableRegion_ = QTransform::fromScale(1 / scale, 1 / scale).map(region);
    if (qor::browser::Browser* browser = GetBrowser()) browser->setDragRegion(draggableRegion_);
}

void KxBrowserWindow::OnTitleChange(const QString& title) { setWindowTitle(title); }

void KxBrowserWindow::OnFullscreenModeChange(bool fullScreen) {
    if (fullScreen) {
        // A repeated request must not overwrite savedState_ with the full-screen state, or the
        // state to return to would be lost.
        if (fullScreen_) return;
        if (titleBar_) titleBar_->hide();
        savedState_ = windowState();
        showFullScreen();
        fullScreen_ = true;
    } else if (fullScreen_) {
        if (titleBar_ && hasTitleBar_) titleBar_->show();
        setWindowState(savedState_ & ~Qt::WindowFullScreen);
        fullScreen_ = false;
    }
}

void KxBrowserWindow::OnDevToolsCreated() { devToolsOpen_ = true; }

void KxBrowserWindow::OnDevToolsClosed() {
    devToolsOpen_ = false;
    if (browserClosed_ && delegate_) delegate_->OnWindowClosed(this);
}
