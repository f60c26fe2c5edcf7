/*
 * Hosts the browser's view as a child widget and passes each resize on to it, reaching the browser
 * through the shared handler.
 */
#include "qorwork/src/shell/kxbrowserview.h"

#include <QResizeEvent>
#include <QUrl>

#include "qorwork/src/browser/kbrowserhandler.h"

KxBrowserView::KxBrowserView(std::shared_ptr<KBrowserHandler> handler, QWidget* parent)
    : QWidget(parent), handler_(std::move(handler)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

bool KxBrowserView::CreateBrowser(const qor::browser::BrowserSettings& settings, const QString& url) {
    return qor::browser::createBrowser(this, handler_.get(), QUrl(url), settings);
}

void KxBrowserView::AdoptBrowser(qor::browser::Browser* browser) {
    QWidget* view = browser->view();
    // setParent() hides a widget even if it was visible, so show() has to follow it.
    view->setParent(this);
    view->show();
    ResizeBrowser();
}

void KxBrowserView::ResizeBrowser(int width, int height) {
    qor::browser::Browser* browser = handler_->GetBrowser();
    // A resize that comes before the browser or its view exists is dropped; a later
    // ResizeBrowser() call, made once the browser is there, catches up.
    if (browser && browser->view()) browser->view()->setGeometry(0, 0, width, height);
}

void KxBrowserView::ResizeBrowser() { ResizeBrowser(width(), height()); }

void KxBrowserView::resizeEvent(QResizeEvent* event) {
    ResizeBrowser(event->size().width(), event->size().height());
    QWidget::resizeEvent(event);
}
