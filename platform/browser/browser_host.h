#pragma once
// Browsers: one page view each, created inside a widget the caller owns. The engine
// reports to the browser's client on the Qt main thread (the engine's UI thread here),
// always from the event loop, never from inside the call that caused the report.

#include <QString>
#include <QUrl>

#include "platform/browser/browser.h"

class QWidget;

namespace qor::browser {

class Browser;

class Client {
public:
    virtual ~Client() = default;
    virtual void onAfterCreated(Browser* browser) = 0;
    // The browser is gone after this call; its view has been removed from its parent.
    virtual void onBeforeClose(Browser* browser) = 0;
    virtual void onLoadStart(Browser* browser) = 0;
    virtual void onLoadEnd(Browser* browser) = 0;
    // A main-frame load failed. `errorCode` is the engine's network error (-2 when it gives
    // no finer reason).
    virtual void onLoadError(Browser* browser, int errorCode, const QString& errorText, const QString& failedUrl) = 0;
    virtual void onTitleChange(Browser* browser, const QString& title) = 0;
};

class Browser {
public:
    virtual ~Browser() = default;
    // Unique within the process, from 1 up.
    virtual int identifier() const = 0;
    // The view that shows the page, a child of the widget given at creation.
    virtual QWidget* view() const = 0;
    // The main frame's current URL.
    virtual QString url() const = 0;
    virtual void loadUrl(const QUrl& url) = 0;
    virtual void reload() = 0;
    virtual void stopLoad() = 0;
    // Closes the browser; onBeforeClose follows. Without `force` the page's unload
    // handling runs first.
    virtual void closeBrowser(bool force) = 0;
};

// Starts creating a browser inside `parent` that loads `url`; onAfterCreated follows.
// False when the engine is not running or an argument is missing. `client` must outlive
// the browser (until onBeforeClose).
bool createBrowser(QWidget* parent, Client* client, const QUrl& url, const BrowserSettings& settings);

}  // namespace qor::browser
