#pragma once
// KBrowserHandler: the engine client of one browser (one per browser window, popups
// included). It owns the browser-side message router through which the pages reach the
// query bridge, decides popups, puts error and crash pages into failed pages, refuses
// unknown schemes, collects files dragged onto the main window, opens the developer tools
// on Ctrl+Shift+I, and reports everything a window needs to its KBrowserHandlerProxy as
// queued calls with copied arguments.
//
// Shared ownership: the proxy holds the handler, and the handler holds itself while its
// browser exists (the engine's reference), so it outlives every engine callback.

#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

#include "platform/browser/browser_host.h"
#include "platform/browser/message_router.h"

class KBrowserHandlerProxy;
class KBrowserLoadHandler;
class KDownloadHandler;

class KBrowserHandler : public qor::browser::Client, public std::enable_shared_from_this<KBrowserHandler> {
public:
    // What the popup rules decide for a target URL.
    enum PopupAction {
        PopupNewWindow = 0,  // a whitelisted URL: a new plain client window opens it
        PopupInWindow = 1,   // the engine's popup goes on and a window adopts it
        PopupExternal = 2,   // handed to the system (http, https, mailto, registered schemes)
        PopupRefused = 3,    // nothing opens it
    };
    // Whether a URL is of the service's origins.
    using ServiceFilter = std::function<bool(const QUrl& url)>;
    // The rules on the target's scheme, host and path: whitelist patterns are searched in
    // "scheme://host[:port]/path" (user info, query and fragment cannot make a URL match);
    // the in-window paths count for the service's own http and https URLs only; what is
    // left goes to the system when the shell opens its scheme, else is refused.
    static PopupAction PopupRule(const QUrl& target, const QStringList& whitelist, const ServiceFilter& isService);
    // Whether a client window's main frame may go to `target`: the service's pages, the
    // whitelisted ones, and what is no web page (about:, data:, blob: and the like). The
    // window's other web navigations open in the system's browser instead.
    static bool NavigationAllowed(const QUrl& target, const QStringList& whitelist, const ServiceFilter& isService);

    // Receives the files dragged onto the main window (the cloud task manager's list).
    using DragFilesReceiver = std::function<void(const QStringList& files)>;
    static void SetDragFilesReceiver(DragFilesReceiver receiver);

    KBrowserHandler(KBrowserHandlerProxy* proxy, const QString& startupUrl);
    ~KBrowserHandler() override;

    // The browser, or null before creation and after close.
    qor::browser::Browser* GetBrowser() const { return browser_; }
    bool IsClosing() const { return closing_; }
    QString StartupUrl() const { return startupUrl_; }

    // Client.
    void onAfterCreated(qor::browser::Browser* browser) override;
    bool doClose(qor::browser::Browser* browser) override;
    void onBeforeClose(qor::browser::Browser* browser) override;
    bool onBeforePopup(qor::browser::Browser* browser, qor::browser::PopupRequest& request) override;
    void onLoadStart(qor::browser::Browser* browser) override;
    void onLoadEnd(qor::browser::Browser* browser) override;
    void onLoadError(qor::browser::Browser* browser, int errorCode, const QString& errorText,
                     const QString& failedUrl) override;
    void onHttpError(qor::browser::Browser* browser, int status, const QString& url) override;
    void onTitleChange(qor::browser::Browser* browser, const QString& title) override;
    void onFullscreenModeChange(qor::browser::Browser* browser, bool fullScreen) override;
    bool onPreKeyEvent(qor::browser::Browser* browser, const qor::browser::KeyEvent& event) override;
    bool onBeforeBrowse(qor::browser::Browser* browser, bool isMainFrame, const QUrl& url, bool isRedirect) override;
    void onProtocolExecution(qor::browser::Browser* browser, const QUrl& url, bool& allow) override;
    bool onCertificateError(qor::browser::Browser* browser, int errorCode, const QUrl& url) override;
    void onRenderProcessTerminated(qor::browser::Browser* browser, qor::browser::TerminationStatus status) override;
    bool onDragEnter(qor::browser::Browser* browser, const QStringList& fileNames, int allowedOps) override;
    void onDraggableRegionsChanged(qor::browser::Browser* browser,
                                   const QVector<qor::browser::DraggableRegion>& regions) override;
    bool onBeforeContextMenu(qor::browser::Browser* browser) override;
    qor::browser::DownloadHandler* downloadHandler() override;

private:
    bool _IsMainWindowBrowser(qor::browser::Browser* browser) const;

    qor::browser::Browser* browser_ = nullptr;
    QString startupUrl_;
    QPointer<KBrowserHandlerProxy> proxy_;
    std::atomic<bool> closing_{false};
    // Pages reach the query bridge through it; present while the browser exists.
    std::shared_ptr<qor::browser::BrowserMessageRouter> router_;
    std::unique_ptr<KBrowserLoadHandler> loadHandler_;
    std::unique_ptr<KDownloadHandler> downloadHandler_;
    std::shared_ptr<KBrowserHandler> engineRef_;
};
