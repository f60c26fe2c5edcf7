#include "qorwork/src/shell/kxbrowserwindow.h"

#include <QCloseEvent>
#include <QDebug>
#include <QVBoxLayout>
#include <cmath>

#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcontext.h"
#include "qorwork/src/common/khelper.h"
#include "qorwork/src/context/ksettings.h"

KxBrowserWindow::KxBrowserWindow(bool resizable, QWidget* parent)
    : QWidget(parent, Qt::Window), layout_(new QVBoxLayout(this)), resizable_(resizable) {
    KContext* context = KContext::Instance();
    if (context) {
        setWindowTitle(context->Configs()->ProductName());
        setMinimumSize(WindowSize(context->Configs()->MainWindowSize()));
    }
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
}

KxBrowserWindow::~KxBrowserWindow() = default;

QSize KxBrowserWindow::WindowSize(const QSize& configured) {
    double s = KHelper::DpiScale(1.0);
    double r = std::floor(s + 0.5);
    return QSize(int(configured.width() * s / r), int(configured.height() * s / r));
}

void KxBrowserWindow::Init(Delegate* delegate, const QSize& size, const qor::browser::BrowserSettings& settings,
                           const QString& url) {
    KContext* context = KContext::Instance();
    if (context && context->Settings()->EnableDebug()) qInfo() << "Init : " << url;
    delegate_ = delegate;
    QSize windowSize = WindowSize(size);
    if (windowSize.width() < minimumWidth() || windowSize.height() < minimumHeight()) {
        setMinimumSize(windowSize.boundedTo(minimumSize()));
    }
    resize(windowSize);
    if (!resizable_) setFixedSize(windowSize);
    view_ = new QWidget(this);
    view_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    view_->setLayout(new QVBoxLayout);
    view_->layout()->setContentsMargins(0, 0, 0, 0);
    layout_->addWidget(view_);
    qor::browser::createBrowser(view_, this, QUrl(url), settings);
}

void KxBrowserWindow::Load(const QString& url) {
    qInfo() << "Browser Window Load url:" << url;
    if (qor::browser::Browser* browser = GetBrowser()) browser->loadUrl(QUrl(url));
}

void KxBrowserWindow::CloseBrowser(bool force) {
    if (browser_) {
        browser_->closeBrowser(force);
        return;
    }
    closeRequestedBeforeCreation_ = true;
    hide();
}

void KxBrowserWindow::ShowAndActivate() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
    KContext* context = KContext::Instance();
    if (context && context->IsSilent()) {
        context->SetSilent(false);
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
    if (firstShowFailedUrl_.isEmpty()) return;
    if (qor::browser::Browser* browser = GetBrowser()) browser->loadUrl(QUrl(firstShowFailedUrl_));
}

void KxBrowserWindow::OnActivationChanged(bool) {}

bool KxBrowserWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) OnActivationChanged(true);
    else if (event->type() == QEvent::WindowDeactivate) OnActivationChanged(false);
    return QWidget::event(event);
}

void KxBrowserWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (closing_) {
        hide();
        KContext* context = KContext::Instance();
        bool ends = kind_ == MainKind || (kind_ == LoginKind && HasFirstShowFailedUrl());
        if (ends && context && !context->IsExiting()) context->OnExit();
        return;
    }
    if (hideOnClose_) {
        hide();
        return;
    }
    CloseBrowser(false);
}

void KxBrowserWindow::onAfterCreated(qor::browser::Browser* browser) {
    browser_ = browser;
    OnBrowserCreated();
}

void KxBrowserWindow::OnBrowserCreated() {
    if (closeRequestedBeforeCreation_) {
        browser_->closeBrowser(true);
        return;
    }
    ShowAndActivate();
}

void KxBrowserWindow::onBeforeClose(qor::browser::Browser*) {
    closing_ = true;
    browser_ = nullptr;
    browserClosed_ = true;
    close();
    if (delegate_) delegate_->OnWindowClosed(this);
}

void KxBrowserWindow::onLoadStart(qor::browser::Browser*) { OnBrowserLoadStart(); }

void KxBrowserWindow::OnBrowserLoadStart() {}

void KxBrowserWindow::onLoadEnd(qor::browser::Browser*) { OnBrowserLoadEnd(); }

void KxBrowserWindow::OnBrowserLoadEnd() {
    qInfo() << "OnBrowserLoadEnd";
    if (HasFirstShowFailedUrl() && browser_ && browser_->url() != firstShowFailedUrl_) firstShowFailedUrl_.clear();
    emit browserLoadEnd();
}

void KxBrowserWindow::onLoadError(qor::browser::Browser*, int errorCode, const QString& errorText,
                                  const QString& failedUrl) {
    OnBrowserLoadError(errorCode, errorText, failedUrl);
}

void KxBrowserWindow::OnBrowserLoadError(int code, const QString& text, const QString& url) {
    qInfo() << "OnBrowserLoadError:" << code << text << url;
    firstShowFailedUrl_ = url;
    if (KContext* context = KContext::Instance()) context->SetSilentLogin(false);
}

void KxBrowserWindow::onTitleChange(qor::browser::Browser*, const QString& title) { setWindowTitle(title); }
