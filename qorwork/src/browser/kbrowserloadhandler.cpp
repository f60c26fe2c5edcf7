#include "qorwork/src/browser/kbrowserloadhandler.h"

#include "qorwork/src/browser/kbrowserhandlerproxy.h"
#include "qorwork/src/browser/kbrowserloaderrorhandler.h"

KBrowserLoadHandler::KBrowserLoadHandler(KBrowserHandlerProxy* proxy) : proxy_(proxy) {}

void KBrowserLoadHandler::OnLoadStart(qor::browser::Browser*) {
    if (proxy_) QMetaObject::invokeMethod(proxy_, "OnBrowserLoadStart", Qt::QueuedConnection);
}

void KBrowserLoadHandler::OnLoadEnd(qor::browser::Browser*) {
    if (proxy_) QMetaObject::invokeMethod(proxy_, "OnBrowserLoadEnd", Qt::QueuedConnection);
}

void KBrowserLoadHandler::OnLoadError(qor::browser::Browser* browser, int errorCode, const QString& errorText,
                                      const QString& failedUrl) {
    if (errorCode == -3) return;
    browser->loadString(KBrowserLoadErrorHandler::LoadErrorPage(errorCode, errorText, failedUrl), QUrl(failedUrl));
    if (proxy_) {
        QMetaObject::invokeMethod(proxy_, "OnBrowserLoadError", Qt::QueuedConnection, Q_ARG(long, errorCode),
                                  Q_ARG(QString, errorText), Q_ARG(QString, failedUrl));
    }
}
