#pragma once
// The message router: pages call a query function (and its cancel function) with a
// request text; handlers added on the browser side answer each query through a callback.
// The browser side lives here; the page side is a script the router injects into every
// frame of the browsers it is attached to (see BrowserMessageRouter).
//
// Threads: the browser side runs on the Qt main thread (the engine's UI thread here);
// callbacks may be answered from any thread.

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace qor::browser {

class Browser;

// The frame a query came from, as the router knows it when the query arrives.
struct Frame {
    qint64 identifier = 0;  // unique within its browser's page while the frame lives
    bool isMain = true;
    // The main frame's URL; for other frames their origin ("scheme://host[:port]"), which
    // is all the page side can vouch for.
    QUrl url;
    // The URL of the page's main frame when the query arrived. A sub-frame's origin is
    // reported by the main frame's page side, so it is only as trustworthy as that page.
    QUrl topUrl;
};

// Answers one query. May be called from any thread; the router carries the answer to the
// page. A one-shot query takes one answer; a persistent one takes successes until a
// failure or a cancel. Answers for a query that has ended (answered, cancelled, its page
// gone) are dropped.
class QueryCallback {
public:
    virtual ~QueryCallback() = default;
    virtual void success(const QString& response) = 0;
    virtual void failure(int errorCode, const QString& errorMessage) = 0;
};

class QueryHandler {
public:
    virtual ~QueryHandler() = default;
    // Returns true when this handler takes the query (it must then answer it, now or
    // later, unless it is cancelled); false lets the next handler see it. `queryId` is
    // unique within the router.
    virtual bool onQuery(int browserId, const Frame& frame, qint64 queryId, const QString& request,
                         bool persistent, std::shared_ptr<QueryCallback> callback) = 0;
    // The page cancelled the query, or it ended with its frame, page, renderer or browser.
    // Only handlers that took the query see it.
    virtual void onQueryCanceled(int browserId, const Frame& frame, qint64 queryId) = 0;
};

// The router's own failures.
constexpr int kQueryFailedCode = -1;

struct MessageRouterConfig {
    QString jsQueryFunction = QStringLiteral("cefQuery");
    QString jsCancelFunction = QStringLiteral("cefQueryCancel");
    // Request texts longer than this (UTF-16 units) fail before any handler sees them.
    int maxRequestLength = 64 * 1024 * 1024;
};

}  // namespace qor::browser

namespace qor::browser {

class RouterCore;

// The browser side of a message router. Attach it to each browser (onAfterCreated); it
// injects nothing by itself: the page side comes from a RendererMessageRouter created
// with the same config (renderer.h). Queries end, and their handlers see
// onQueryCanceled, when the page cancels them, when their frame goes away, when the
// main frame shows a new document, when the renderer dies and when the browser closes;
// an answer to a query that has ended reaches no page.
//
// Threads: Qt main thread, except the callbacks handed to handlers (any thread).
class BrowserMessageRouter {
public:
    static std::shared_ptr<BrowserMessageRouter> create(const MessageRouterConfig& config);
    ~BrowserMessageRouter();
    BrowserMessageRouter(const BrowserMessageRouter&) = delete;
    BrowserMessageRouter& operator=(const BrowserMessageRouter&) = delete;

    // Handlers are asked in order until one takes a query; `first` puts this one in front.
    // False when it was added already.
    bool addHandler(std::shared_ptr<QueryHandler> handler, bool first = false);
    // Queries the handler took are cancelled first. False when it was not added.
    bool removeHandler(const std::shared_ptr<QueryHandler>& handler);

    // Opens the page channel of `browser`. Without it the page's queries fail.
    void onAfterCreated(Browser* browser);
    // The main frame is about to load a new document (not a same-document navigation):
    // the page's queries end. Sub-frame navigations are noticed by the page side itself.
    void onBeforeBrowse(Browser* browser, bool isMainFrame);
    void onRenderProcessTerminated(Browser* browser);
    void onBeforeClose(Browser* browser);

    // Open queries, of one browser or (browserId 0) of all.
    int pendingQueryCount(int browserId = 0) const;

private:
    explicit BrowserMessageRouter(const MessageRouterConfig& config);
    std::shared_ptr<RouterCore> core_;
};

}  // namespace qor::browser
