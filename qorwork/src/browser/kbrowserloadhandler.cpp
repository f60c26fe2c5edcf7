/*
 * Relays one browser's load events to its proxy and puts an error page in place of a failed one.
 * Notifications are queued by slot name, so they run later from the proxy's event loop and not
 * inside the engine's callback. The error page is loaded directly on the browser, whether or not
 * the proxy still exists.
 */
#include "qorwork/src/browser/kbrowserloadhandler.h"

#include "qorwork/src/browser/kbrowserhandlerproxy.h"
#include "qorwork/src/browser/kbrowserhost.h"
#include "qorwork/src/browser/kbrowserloaderrorhandler.h"
#include "qorwork/src/context/kconfigs.h"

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
        // The slot is found by name and argument types at run time, so Q_ARG must say long as the
        // slot does, although errorCode is an int.
        QMetaObject::invokeMethod(proxy_, "OnBrowserLoadError", Qt::QueuedConnection, Q_ARG(long, errorCode),
                                  Q_ARG(QString, errorText), Q_ARG(QString, failedUrl));
    }
}

void KBrowserLoadHandler::OnHttpError(qor::browser::Browser* browser, int status, const QString& url) {
    KBrowserHost* host = KBrowserHost::Instance();
    if (!host || !host->Configs()->IsServiceUrl(QUrl(url))) return;
    const QString text = KBrowserLoadErrorHandler::HttpStatusName(status);
    browser->loadString(KBrowserLoadErrorHandler::HttpErrorPage(status, url), QUrl(url));
    if (proxy_) {
        // Shares the slot with network failures: a 404 arrives as code 404 with the text "HTTP
        // 404".
        QMetaObject::invokeMethod(proxy_, "OnBrowserLoadError", Qt::QueuedConnection, Q_ARG(long, status),
                                  Q_ARG(QString, text), Q_ARG(QString, url));
    }
}
