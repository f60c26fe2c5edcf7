#pragma once
// KBrowserLoadHandler: the load reports of one browser. Main-frame starts and ends go to
// the proxy; a failed load gets the load-error page under its own address, and the
// window hears of it. A load aborted by a newer one (-3) is no failure. A service page
// that the server answered with an HTTP error status is replaced the same way, by the
// error page naming the status (the server's own answer, a bare error text, offers the
// user no way on).

#include <QObject>
#include <QPointer>

#include "platform/browser/browser_host.h"

class KBrowserHandlerProxy;

class KBrowserLoadHandler : public QObject {
    Q_OBJECT
public:
    explicit KBrowserLoadHandler(KBrowserHandlerProxy* proxy);

    void OnLoadStart(qor::browser::Browser* browser);
    void OnLoadEnd(qor::browser::Browser* browser);
    void OnLoadError(qor::browser::Browser* browser, int errorCode, const QString& errorText, const QString& failedUrl);
    void OnHttpError(qor::browser::Browser* browser, int status, const QString& url);

private:
    QPointer<KBrowserHandlerProxy> proxy_;
};
