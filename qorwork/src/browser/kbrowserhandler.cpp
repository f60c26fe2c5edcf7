/*
 * Turns the engine's callbacks for one browser into decisions and window notifications. Popups and
 * navigations are judged by static rules fed with the running client's whitelist and service
 * filter, so the rules themselves need no host. Load events go to the load handler, page queries
 * to the router, and window matters to the proxy as queued calls. The router and the
 * self-reference are set in `onAfterCreated` and released in `onBeforeClose`; callbacks between
 * the two depend on them.
 */
#include "qorwork/src/browser/kbrowserhandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QRegion>
#include <QRegularExpression>

#include <cmath>

#include "platform/shell/shell_exec.h"
#include "qorwork/src/browser/kbrowserhandlerproxy.h"
#include "qorwork/src/browser/kbrowserhost.h"
#include "qorwork/src/browser/kbrowserloaderrorhandler.h"
#include "qorwork/src/browser/kbrowserloadhandler.h"
#include "qorwork/src/browser/kdownloadhandler.h"
#include "qorwork/src/browser/kquerybridge.h"
#include "qorwork/src/common/khelper.h"
#include "qorwork/src/common/kshell.h"
#include "qorwork/src/context/kconfigs.h"

namespace {

// One receiver serves all handlers of the process. The local static is built on first use, so
// setting it does not depend on static initialisation order.
KBrowserHandler::DragFilesReceiver& dragFilesReceiver() {
    static KBrowserHandler::DragFilesReceiver receiver;
    return receiver;
}

constexpr int kVirtualKeyI = 0x49;

}  // namespace

// An empty receiver switches the forwarding off, since `onDragEnter` tests it before use.
void KBrowserHandler::SetDragFilesReceiver(DragFilesReceiver receiver) { dragFilesReceiver() = std::move(receiver); }

namespace {

bool isWebUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

// A web URL that a whitelist pattern matches.
bool isWhitelisted(const QUrl& target, const QStringList& whitelist) {
    if (!isWebUrl(target)) return false;
    QString where =
        target.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::FullyEncoded);
    for (const QString& pattern : whitelist) {
        QRegularExpression re(pattern);
        // An invalid pattern is skipped and the rest still count. The search is unanchored, so a
        // pattern needs its own ^ and $ to fix where it matches.
        if (re.isValid() && re.match(where).hasMatch()) return true;
    }
    return false;
}

// The service's filter of the running client; none answers no.
KBrowserHandler::ServiceFilter serviceFilter() {
    // The host is looked up at each call, not when the filter is made. The returned function is
    // never empty, so `onBeforeBrowse` can call it without a test.
    return [](const QUrl& url) {
        KBrowserHost* host = KBrowserHost::Instance();
        return host && host->Configs()->IsServiceUrl(url);
    };
}

QStringList whitelist() {
    KBrowserHost* host = KBrowserHost::Instance();
    return host ? host->Configs()->OpenUrlWhitelist() : QStringList();
}

}  // namespace

// The order decides: a whitelisted service URL with the path "/view/p/12" gives PopupNewWindow,
// the same URL without a whitelist match PopupInWindow, and a service URL with the path
// "/view/x/12" falls through to PopupExternal.
KBrowserHandler::PopupAction KBrowserHandler::PopupRule(const QUrl& target, const QStringList& whitelist,
                                                        const ServiceFilter& isService) {
    const QString scheme = target.scheme().toLower();
    const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    if (isWhitelisted(target, whitelist)) return PopupNewWindow;
    if (isWebUrl(target) && isService && isService(target)) {
        // The decoded path is compared, so "/view/%70/12" counts as "/view/p/12".
        const QString path = target.path(QUrl::FullyDecoded);
        for (const char* prefix : {"/view/p/", "/view/l/", "/d/export/", "/s/export/"}) {
            if (path.startsWith(QLatin1String(prefix))) return PopupInWindow;
        }
    }
    if (web || scheme == QLatin1String("mailto")) return PopupExternal;
    // Only whether a command exists matters here; "x" merely fills the URL argument. An empty
    // scheme skips the lookup and is refused.
    if (!scheme.isEmpty() && !qor::urlProtocolCommand(scheme.toStdString(), "x").empty()) return PopupExternal;
    return PopupRefused;
}

bool KBrowserHandler::NavigationAllowed(const QUrl& target, const QStringList& whitelist,
                                        const ServiceFilter& isService) {
    const QString scheme = target.scheme().toLower();
    // Only the scheme is tested, so an http URL without a host does not pass as a non-web page; it
    // still has to satisfy the filter or the whitelist.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return true;
    return (isService && isService(target)) || isWhitelisted(target, whitelist);
}

KBrowserHandler::KBrowserHandler(KBrowserHandlerProxy* proxy, const QString& startupUrl)
    : startupUrl_(startupUrl), proxy_(proxy), loadHandler_(std::make_unique<KBrowserLoadHandler>(proxy)),
      downloadHandler_(std::make_unique<KDownloadHandler>()) {}

KBrowserHandler::~KBrowserHandler() = default;

// Browsers are compared by identifier, not by pointer. True also implies that the host exists,
// which callers rely on when they use `KBrowserHost::Instance()` unchecked.
bool KBrowserHandler::_IsMainWindowBrowser(qor::browser::Browser* browser) const {
    KBrowserHost* host = KBrowserHost::Instance();
    qor::browser::Browser* mainBrowser = host ? host->MainBrowser() : nullptr;
    return mainBrowser && browser && mainBrowser->identifier() == browser->identifier();
}

void KBrowserHandler::onAfterCreated(qor::browser::Browser* browser) {
    browser_ = browser;
    // This makes the handler own itself until `onBeforeClose`. It must already be held by a
    // shared_ptr, or `shared_from_this` throws.
    engineRef_ = shared_from_this();
    KBrowserHost* host = KBrowserHost::Instance();
    router_ = host ? host->CreateBrowserRouter() : KQueryBridge::CreateBrowserRouter(nullptr);
    if (router_) router_->onAfterCreated(browser);
    // The proxy's methods are called by name, so renaming one there still compiles but makes the
    // call fail at run time. Being queued, the call runs after this callback has returned.
    if (proxy_) QMetaObject::invokeMethod(proxy_, "OnBrowserCreated", Qt::QueuedConnection);
}

// False lets the engine go on with the close; the flag tells others through `IsClosing`.
bool KBrowserHandler::doClose(qor::browser::Browser*) {
    closing_ = true;
    return false;
}

// The self-reference is moved into a local as the last step. If it was the last owner, the handler
// is destroyed when the function returns, after the final member access.
void KBrowserHandler::onBeforeClose(qor::browser::Browser* browser) {
    // The router cancels the browser's pending queries as it goes.
    if (router_) router_->onBeforeClose(browser);
    router_.reset();
    browser_ = nullptr;
    if (proxy_) QMetaObject::invokeMethod(proxy_, "OnBrowserClosed", Qt::QueuedConnection);
    // The engine lets go of the handler; the proxy may still hold it.
    std::shared_ptr<KBrowserHandler> self = std::move(engineRef_);
}

// True cancels the engine's popup, false lets it go on.
bool KBrowserHandler::onBeforePopup(qor::browser::Browser*, qor::browser::PopupRequest& request) {
    KBrowserHost* host = KBrowserHost::Instance();
    switch (PopupRule(request.targetUrl, whitelist(), serviceFilter())) {
    case PopupNewWindow:
        // The window is created from a queued call, outside the engine's callback. Without a proxy
        // or host the popup is just cancelled.
        if (proxy_ && host) {
            QMetaObject::invokeMethod(proxy_, "CreateBrowserWindow", Qt::QueuedConnection,
                                      Q_ARG(QString, request.targetUrl.toString()),
                                      Q_ARG(QSize, host->Configs()->MainWindowSize()));
        }
        return true;
    case PopupInWindow:
        // The popup goes on only when the host accepts the request; without a host it is
        // cancelled.
        return !(host && host->OnBeforePopup(request));
    case PopupExternal:
        KShell().OpenExternal(request.targetUrl.toString(QUrl::FullyEncoded));
        return true;
    case PopupRefused:
        qWarning() << "[browser] popup refused:" << request.targetUrl.scheme();
        return true;
    }
    return true;
}

void KBrowserHandler::onLoadStart(qor::browser::Browser* browser) { loadHandler_->OnLoadStart(browser); }

void KBrowserHandler::onLoadEnd(qor::browser::Browser* browser) { loadHandler_->OnLoadEnd(browser); }

void KBrowserHandler::onLoadError(qor::browser::Browser* browser, int errorCode, const QString& errorText,
                                  const QString& failedUrl) {
    loadHandler_->OnLoadError(browser, errorCode, errorText, failedUrl);
}

void KBrowserHandler::onHttpError(qor::browser::Browser* browser, int status, const QString& url) {
    loadHandler_->OnHttpError(browser, status, url);
}

void KBrowserHandler::onTitleChange(qor::browser::Browser*, const QString& title) {
    if (proxy_) QMetaObject::invokeMethod(proxy_, "OnTitleChange", Qt::QueuedConnection, Q_ARG(QString, title));
}

void KBrowserHandler::onFullscreenModeChange(qor::browser::Browser*, bool fullScreen) {
    if (proxy_) {
        QMetaObject::invokeMethod(proxy_, "OnFullscreenModeChange", Qt::QueuedConnection, Q_ARG(bool, fullScreen));
    }
}

bool KBrowserHandler::onPreKeyEvent(qor::browser::Browser*, const qor::browser::KeyEvent& event) {
    const uint32_t both = qor::browser::kShiftDown | qor::browser::kControlDown;
    // Both modifier bits must be set; further ones such as Alt make no difference.
    if (event.windowsKeyCode != kVirtualKeyI || (event.modifiers & both) != both) return false;
    // Acting on key-up opens the tools once, however often a held key repeats. The other events of
    // the combination are swallowed as well, so the page does not see them.
    if (event.type == qor::browser::KeyEvent::KeyUp && proxy_) {
        QMetaObject::invokeMethod(proxy_, "OnShowDevTools", Qt::QueuedConnection);
    }
    return true;
}

// Only the main frame is restricted; subframes pass. The redirect flag is ignored, so a redirect
// is judged like a first navigation.
bool KBrowserHandler::onBeforeBrowse(qor::browser::Browser* browser, bool isMainFrame, const QUrl& url, bool) {
    // A foreign page in a frameless client window could pass for the service's own. The
    // service's pages go first: the whitelist may start a fetch of the portal settings.
    const ServiceFilter isService = serviceFilter();
    if (isMainFrame && !isService(url) && !NavigationAllowed(url, whitelist(), isService)) {
        qWarning() << "[browser] navigation refused:" << url.host();
        KShell().OpenExternal(url.toString(QUrl::FullyEncoded));
        return true;
    }
    if (isMainFrame && _IsMainWindowBrowser(browser)) KBrowserHost::Instance()->OnMainNavigation();
    // Reached only when the navigation goes ahead, so a refused one leaves the current page's
    // pending queries alone.
    if (router_) router_->onBeforeBrowse(browser, isMainFrame);
    return false;
}

// With an empty whitelist and no service filter, the popup rules can only answer PopupExternal or
// PopupRefused.
void KBrowserHandler::onProtocolExecution(qor::browser::Browser*, const QUrl& url, bool& allow) {
    // The shell opens registered schemes and mailto only; anything else stays closed.
    allow = PopupRule(url, QStringList(), ServiceFilter()) == PopupExternal;
    if (!allow) qWarning() << "[browser] scheme refused:" << url.scheme();
}

bool KBrowserHandler::onCertificateError(qor::browser::Browser*, int errorCode, const QUrl& url) {
    qWarning() << "CertificateError:" << errorCode << url.toString();
    qor::browser::CommandLine commandLine;
    commandLine.initFromList(QCoreApplication::arguments());
    return commandLine.hasSwitch(QStringLiteral("ignore-certificate-errors"));
}

void KBrowserHandler::onRenderProcessTerminated(qor::browser::Browser* browser, qor::browser::TerminationStatus) {
    if (router_) router_->onRenderProcessTerminated(browser);
    if (startupUrl_.isEmpty() || startupUrl_ == QLatin1String("chrome://crash")) return;
    // The address is read before the reload, then serves both as the crash page's content and as
    // the URL it is loaded under.
    QString url = browser->url();
    browser->reload();
    browser->loadString(KBrowserLoadErrorHandler::CrashPage(url), QUrl(url));
}

bool KBrowserHandler::onDragEnter(qor::browser::Browser* browser, const QStringList& fileNames, int allowedOps) {
    if (!(allowedOps & (qor::browser::kDragCopy | qor::browser::kDragMove))) return false;
    if (!_IsMainWindowBrowser(browser)) return false;
    // True cancels the drag, so a failed main page takes no files.
    if (KBrowserHost::Instance()->MainPageFailed()) return true;
    qInfo() << "OnDragEnter:" << fileNames.size();
    // Receiver and file list are copied into the queued call, which runs in the application
    // object's thread after the drag callback has ended.
    if (DragFilesReceiver receiver = dragFilesReceiver()) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [receiver, fileNames] { receiver(fileNames); },
                                  Qt::QueuedConnection);
    }
    return false;
}

void KBrowserHandler::onDraggableRegionsChanged(qor::browser::Browser* browser,
                                                const QVector<qor::browser::DraggableRegion>& regions) {
    const double scale = KHelper::DpiScale(1.0);
    QRegion draggable, fixed;
    for (const auto& r : regions) {
        // Each value is scaled and truncated by itself: at a scale of 1.25, a left of 10 becomes
        // 12 and a width of 33 becomes 41.
        QRect rect(int(r.bounds.left() * scale), int(r.bounds.top() * scale), int(r.bounds.width() * scale),
                   int(r.bounds.height() * scale));
        if (r.draggable) draggable += rect;
        else fixed += rect;
    }
    // Fixed areas are subtracted after all are collected, so the list's order does not matter: a
    // draggable span 0 to 100 with a fixed one 40 to 60 leaves 0 to 40 and 60 to 100.
    if (proxy_) {
        QMetaObject::invokeMethod(proxy_, "OnDraggableRegionsChanged", Qt::QueuedConnection,
                                  Q_ARG(int, browser->identifier()), Q_ARG(QRegion, draggable - fixed));
    }
}

bool KBrowserHandler::onBeforeContextMenu(qor::browser::Browser*) { return false; }

// The handler keeps ownership; the pointer is valid as long as the handler lives.
qor::browser::DownloadHandler* KBrowserHandler::downloadHandler() { return downloadHandler_.get(); }
