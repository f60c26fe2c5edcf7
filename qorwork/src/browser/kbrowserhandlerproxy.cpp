/*
 * Receives the queued calls of a browser's handler and passes them to the delegate, dropping them
 * while there is none. Creation is the exception: a browser without a delegate first has the host
 * make a window for it. Requests for new windows go straight to the host.
 */
#include "qorwork/src/browser/kbrowserhandlerproxy.h"

#include "qorwork/src/browser/kbrowserhandler.h"
#include "qorwork/src/browser/kbrowserhost.h"

KBrowserHandlerProxy::KBrowserHandlerProxy(QObject* parent) : QObject(parent) {}

KBrowserHandlerProxy::~KBrowserHandlerProxy() = default;

void KBrowserHandlerProxy::SetHandler(std::shared_ptr<KBrowserHandler> handler) { handler_ = std::move(handler); }

void KBrowserHandlerProxy::OnBrowserCreated() {
    // A popup opened by the engine arrives here without a delegate. `CreatePopupWindow` gets this
    // proxy so that one can be attached, and the second test covers the case that none was.
    if (!delegate_) {
        if (KBrowserHost* host = KBrowserHost::Instance()) host->CreatePopupWindow(this);
    }
    if (delegate_) delegate_->OnBrowserCreated();
}

void KBrowserHandlerProxy::OnBrowserClosed() {
    if (delegate_) delegate_->OnBrowserClosed();
}

void KBrowserHandlerProxy::OnBrowserLoadEnd() {
    if (delegate_) delegate_->OnBrowserLoadEnd();
}

void KBrowserHandlerProxy::OnBrowserLoadError(long errorCode, const QString& errorText, const QString& failedUrl) {
    if (delegate_) delegate_->OnBrowserLoadError(errorCode, errorText, failedUrl);
}

void KBrowserHandlerProxy::OnBrowserLoadStart() {
    if (delegate_) delegate_->OnBrowserLoadStart();
}

void KBrowserHandlerProxy::OnShowDevTools() {
    if (delegate_) delegate_->OnShowDevTools();
}

void KBrowserHandlerProxy::OnDraggableRegionsChanged(int browserId, const QRegion& region) {
    if (delegate_) delegate_->OnDraggableRegionsChanged(browserId, region);
}

void KBrowserHandlerProxy::OnTitleChange(const QString& title) {
    if (delegate_) delegate_->OnTitleChange(title);
}

void KBrowserHandlerProxy::OnFullscreenModeChange(bool fullScreen) {
    if (delegate_) delegate_->OnFullscreenModeChange(fullScreen);
}

// Needs no delegate; without a host the request is dropped.
void KBrowserHandlerProxy::CreateBrowserWindow(const QString& url, const QSize& size) {
    if (KBrowserHost* host = KBrowserHost::Instance()) host->CreateBrowserWindow(url, size);
}
