#pragma once
// KBrowserHost: what the browser handlers need of the application: the configuration, the
// page-query router of each browser, the main window's browser and state, and new windows.
// Called where the browser engine calls its handlers (the Qt main thread).

#include <QSize>
#include <QString>

#include <memory>

#include "platform/browser/browser_host.h"
#include "platform/browser/message_router.h"
#include "qorwork/src/common/khost.h"

class KBrowserHandlerProxy;
class KConfigs;

class KBrowserHost : public KHost<KBrowserHost> {
public:
    virtual KConfigs* Configs() const = 0;
    // A browser-side router holding the application's query handlers (KQueryBridge).
    virtual std::shared_ptr<qor::browser::BrowserMessageRouter> CreateBrowserRouter() const = 0;

    // The main window's browser; null without a main window or before its browser exists.
    virtual qor::browser::Browser* MainBrowser() const = 0;
    // True when the main window's first page failed to load (it shows the error page).
    virtual bool MainPageFailed() const = 0;
    // A main-frame navigation began in the main window: its next load end is a first load.
    virtual void OnMainNavigation() = 0;

    // A plain browser window of `size` on `url`.
    virtual void CreateBrowserWindow(const QString& url, const QSize& size) = 0;
    // A window for the popup browser whose handler reports to `proxy`.
    virtual void CreatePopupWindow(KBrowserHandlerProxy* proxy) = 0;
    // Shows the popup of `request` in a window of the client; false when there is no
    // window manager to take it.
    virtual bool OnBeforePopup(qor::browser::PopupRequest& request) = 0;

protected:
    virtual ~KBrowserHost() = default;
};
