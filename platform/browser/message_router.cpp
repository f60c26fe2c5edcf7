/*
 * Carries queries from page script to browser-side handlers and the answers back. A page's bridge
 * passes each query to the shared core, which registers it, asks the handlers in turn and sends
 * the answer out through the bridge's reply signal. A page must first announce its context token
 * with hello; later messages bearing another token are dropped, and a reset clears the token until
 * the next hello. The router owns the core; bridges and callbacks hold weak references and do
 * nothing once it is gone.
 */
#include "platform/browser/message_router.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cmath>
#include <vector>

#include "platform/browser/browser_host.h"
#include "platform/browser/page_bridge.h"
#include "platform/browser/renderer.h"

namespace qor::browser {

// Name of the bridge object on every page channel (the page side looks for it).
const char kPageBridgeObjectName[] = "qorRouter";

namespace {

// Longest frame key and context token the page side makes (random tokens).
constexpr int kMaxTokenLength = 64;
// Page-side query ids are counters; anything outside this range is not one.
constexpr double kMaxJsId = 9007199254740991.0;  // 2^53 - 1

// Letters and digits of any script, hyphen and underscore pass: "a-1_b" does, "a.b" does not. An
// empty frame key means the main frame, but an empty context must fail, because a reset page has
// an empty context and would otherwise match it.
bool validToken(const QString& token, bool allowEmpty) {
    if (token.isEmpty()) return allowEmpty;
    if (token.size() > kMaxTokenLength) return false;
    for (QChar c : token) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('_')) return false;
    }
    return true;
}

// Page numbers arrive as doubles. Up to 2^53 - 1 each integer has its own exact double, so
// findQuery may compare ids with ==. 1 and 3 pass; 0, 2.5, 2^53, NaN and infinity fail.
bool validJsId(double id) { return std::isfinite(id) && id >= 1 && id <= kMaxJsId && std::floor(id) == id; }

}  // namespace

// Must be owned by a shared_ptr, as onQuery gives callbacks a weak reference to it. Its containers
// have no lock and belong to the Qt main thread.
class RouterCore : public std::enable_shared_from_this<RouterCore> {
public:
    explicit RouterCore(const MessageRouterConfig& config) : config(config) {}

    struct Query {
        QPointer<PageBridge> page;
        int browserId = 0;
        QString context;
        QString frameKey;
        double jsId = 0;
        bool persistent = false;
        Frame frame;
        std::shared_ptr<QueryHandler> handler;
    };

    MessageRouterConfig config;
    std::vector<std::shared_ptr<QueryHandler>> handlers;
    QHash<qint64, Query> queries;
    QHash<int, QPointer<PageBridge>> pages;  // by browser id
    // Both counters are raised before use, so ids start at 1 and 0 is free to mean no query in
    // findQuery and a new frame in onQuery.
    qint64 lastQueryId = 0;
    qint64 lastFrameId = 0;

    // Any thread: the answer is carried to the Qt main thread and given to the page there.
    class Callback : public QueryCallback {
    public:
        Callback(std::weak_ptr<RouterCore> core, qint64 id) : core_(std::move(core)), id_(id) {}
        void success(const QString& response) override { post(true, 0, response); }
        void failure(int code, const QString& message) override { post(false, code, message); }

    private:
        void post(bool ok, int code, const QString& text) {
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) return;
            std::weak_ptr<RouterCore> core = core_;
            qint64 id = id_;
            // Queued even when the caller is on the main thread, so the reply waits for the event
            // loop instead of running inside the handler's call.
            QMetaObject::invokeMethod(
                app, [core, id, ok, code, text] {
                    if (auto c = core.lock()) c->answer(id, ok, code, text);
                },
                Qt::QueuedConnection);
        }
        std::weak_ptr<RouterCore> core_;
        qint64 id_;
    };

    void answer(qint64 id, bool ok, int code, const QString& text) {
        auto it = queries.find(id);
        if (it == queries.end()) return;  // ended: cancelled, answered, page gone
        // Copied because the erase destroys the entry. A persistent query that gets success,
        // success, failure sends three replies and is erased at the third; a one-shot query is
        // erased at its first answer.
        Query q = it.value();
        if (!ok || !q.persistent) queries.erase(it);
        if (q.page && q.page->context == q.context) emit q.page->reply(q.context, q.frameKey, q.jsId, ok, code, text);
    }

    void replyNow(PageBridge* page, const QString& context, const QString& frameKey, double jsId, int code,
                  const QString& text) {
        // Failures of the router itself still travel like any answer: never inside the
        // page's own call.
        QPointer<PageBridge> guarded(page);
        // The bridge is the receiver, so Qt drops the queued call if it dies first. The context is
        // compared at delivery since another document may have taken over by then.
        QMetaObject::invokeMethod(
            page, [guarded, context, frameKey, jsId, code, text] {
                if (guarded && guarded->context == context) emit guarded->reply(context, frameKey, jsId, false, code, text);
            },
            Qt::QueuedConnection);
    }

    // An id alone is not enough: the main frame and a sub-frame may both have an open query 1.
    qint64 findQuery(PageBridge* page, const QString& context, const QString& frameKey, double jsId) const {
        for (auto it = queries.constBegin(); it != queries.constEnd(); ++it) {
            const Query& q = it.value();
            if (q.page == page && q.context == context && q.frameKey == frameKey && q.jsId == jsId) return it.key();
        }
        return 0;
    }

    // Ends the queries `match` selects; their handlers learn of it.
    template <typename Match>
    void cancelWhere(Match match) {
        // Matches are erased first and handlers told afterwards, from copies. A handler may call
        // back into the router and change the table, which would invalidate the iterator.
        std::vector<std::pair<qint64, Query>> ended;
        for (auto it = queries.begin(); it != queries.end();) {
            if (match(it.value())) {
                ended.emplace_back(it.key(), it.value());
                it = queries.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& e : ended) e.second.handler->onQueryCanceled(e.second.browserId, e.second.frame, e.first);
    }

    void cancelOne(qint64 id) {
        auto it = queries.find(id);
        if (it == queries.end()) return;
        Query q = it.value();
        queries.erase(it);
        q.handler->onQueryCanceled(q.browserId, q.frame, id);
    }

    void cancelPage(const PageBridge* page) {
        cancelWhere([page](const Query& q) { return q.page == page || q.page.isNull(); });
    }

    void cancelBrowser(int browserId) {
        cancelWhere([browserId](const Query& q) { return q.browserId == browserId; });
    }

    void resetPage(PageBridge* page) {
        // The context goes first, so that no message or answer matches the page while its handlers
        // are being told.
        page->context.clear();
        page->frames.clear();
        cancelBrowser(page->browserId());
    }

    void onQuery(PageBridge* page, const QString& context, const QString& frameKey, const QString& origin,
                 double jsId, const QString& request, bool persistent) {
        if (!validToken(context, false) || !validToken(frameKey, true) || !validJsId(jsId)) return;
        if (context != page->context) return;  // a document that is gone, or not yet announced
        if (findQuery(page, context, frameKey, jsId)) return;  // the page side reuses no id

        // onAfterCreated makes the bridge a child of the channel and the channel a child of the
        // web page, hence two parents up.
        QWebEnginePage* webPage = qobject_cast<QWebEnginePage*>(page->parent() ? page->parent()->parent() : nullptr);
        Frame frame;
        frame.isMain = frameKey.isEmpty();
        frame.topUrl = webPage ? webPage->url() : QUrl();
        frame.url = frame.isMain ? frame.topUrl : QUrl(origin);
        // An unseen key is added as 0 and takes the next number. If lastFrameId is 4, a new frame
        // gets 5 and keeps it until frameGone or a reset removes the entry.
        qint64& frameId = page->frames[frameKey];
        if (frameId == 0) frameId = ++lastFrameId;
        frame.identifier = frameId;

        if (request.size() > config.maxRequestLength) {
            replyNow(page, context, frameKey, jsId, kQueryFailedCode, QStringLiteral("Request too long"));
            return;
        }
        qint64 id = ++lastQueryId;
        Query q{page, page->browserId(), context, frameKey, jsId, persistent, frame, nullptr};
        // Registered before the handlers run: one may answer at once.
        auto callback = std::make_shared<Callback>(weak_from_this(), id);
        // Iterating a copy lets a handler add or remove handlers from inside onQuery without
        // breaking the loop.
        std::vector<std::shared_ptr<QueryHandler>> current = handlers;
        for (const auto& handler : current) {
            // The entry names the handler being asked, so a cancel during the call reaches it. A
            // refusal takes the entry out, and the next handler is offered the same id.
            q.handler = handler;
            queries.insert(id, q);
            if (handler->onQuery(q.browserId, frame, id, request, persistent, callback)) return;
            queries.remove(id);
        }
        replyNow(page, context, frameKey, jsId, kQueryFailedCode, QStringLiteral("Unhandled query"));
    }
};

PageBridge::PageBridge(std::weak_ptr<RouterCore> core, int browserId, QObject* parent)
    : QObject(parent), core_(std::move(core)), browserId_(browserId) {}

// If the router is already gone, its destructor has ended the queries. A different live bridge
// registered under the same browser id keeps its place.
PageBridge::~PageBridge() {
    if (auto core = core_.lock()) {
        core->cancelPage(this);
        if (core->pages.value(browserId_) == this || core->pages.value(browserId_).isNull()) {
            core->pages.remove(browserId_);
        }
    }
}

void PageBridge::hello(const QString& newContext) {
    auto core = core_.lock();
    // A repeated hello with the current token must not end that document's open queries.
    if (!core || !validToken(newContext, false) || newContext == context) return;
    core->resetPage(this);
    context = newContext;
}

void PageBridge::query(const QString& ctx, const QString& frameKey, const QString& origin, double id,
                       const QString& request, bool persistent) {
    if (auto core = core_.lock()) core->onQuery(this, ctx, frameKey, origin, id, request, persistent);
}

void PageBridge::cancel(const QString& ctx, const QString& frameKey, double id) {
    auto core = core_.lock();
    if (!core || !validJsId(id) || ctx != context || ctx.isEmpty()) return;
    qint64 queryId = core->findQuery(this, ctx, frameKey, id);
    if (queryId) core->cancelOne(queryId);
}

void PageBridge::frameGone(const QString& ctx, const QString& frameKey) {
    auto core = core_.lock();
    // An empty key is the main frame, whose end is handled by hello and the router's resets
    // instead.
    if (!core || frameKey.isEmpty() || ctx != context || ctx.isEmpty()) return;
    frames.remove(frameKey);
    core->cancelWhere([this, &ctx, &frameKey](const RouterCore::Query& q) {
        return q.page == this && q.context == ctx && q.frameKey == frameKey;
    });
}

BrowserMessageRouter::BrowserMessageRouter(const MessageRouterConfig& config)
    : core_(std::make_shared<RouterCore>(config)) {}

BrowserMessageRouter::~BrowserMessageRouter() {
    // Pages outlive the router: detach them, ending their queries.
    QHash<int, QPointer<PageBridge>> pages = core_->pages;
    // Handlers hear of the cancels while the core still exists. Clearing the contexts afterwards
    // makes failures already queued by replyNow come to nothing.
    core_->cancelWhere([](const RouterCore::Query&) { return true; });
    core_->pages.clear();
    for (const QPointer<PageBridge>& page : pages) {
        if (page) page->context.clear();
    }
}

std::shared_ptr<BrowserMessageRouter> BrowserMessageRouter::create(const MessageRouterConfig& config) {
    return std::shared_ptr<BrowserMessageRouter>(new BrowserMessageRouter(config));
}

bool BrowserMessageRouter::addHandler(std::shared_ptr<QueryHandler> handler, bool first) {
    if (!handler) return false;
    auto& handlers = core_->handlers;
    for (const auto& h : handlers) {
        if (h == handler) return false;
    }
    if (first) handlers.insert(handlers.begin(), std::move(handler));
    else handlers.push_back(std::move(handler));
    return true;
}

bool BrowserMessageRouter::removeHandler(const std::shared_ptr<QueryHandler>& handler) {
    auto& handlers = core_->handlers;
    for (auto it = handlers.begin(); it != handlers.end(); ++it) {
        if (*it != handler) continue;
        // Removed before the cancels, so a query arriving during onQueryCanceled is no longer
        // offered to this handler.
        handlers.erase(it);
        core_->cancelWhere([&handler](const RouterCore::Query& q) { return q.handler == handler; });
        return true;
    }
    return false;
}

void BrowserMessageRouter::onAfterCreated(Browser* browser) {
    auto* view = browser ? qobject_cast<QWebEngineView*>(browser->view()) : nullptr;
    if (!view || core_->pages.value(browser->identifier())) return;
    QWebEnginePage* page = view->page();
    auto* channel = new QWebChannel(page);
    auto* bridge = new PageBridge(core_, browser->identifier(), channel);
    channel->registerObject(QLatin1String(kPageBridgeObjectName), bridge);
    page->setWebChannel(channel);
    core_->pages.insert(browser->identifier(), bridge);
    std::weak_ptr<RouterCore> weak = core_;
    // With the bridge as context object the connection ends when it dies, so the lambda never runs
    // with a dangling pointer to it.
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, bridge, [weak, bridge, page] {
        reinjectExtensions(page);
        if (auto core = weak.lock()) core->resetPage(bridge);
    });
}

void BrowserMessageRouter::onBeforeBrowse(Browser* browser, bool isMainFrame) {
    if (!browser || !isMainFrame) return;
    if (PageBridge* page = core_->pages.value(browser->identifier())) core_->resetPage(page);
}

void BrowserMessageRouter::onRenderProcessTerminated(Browser* browser) {
    if (!browser) return;
    // Without a live bridge there is no context to clear, but queries may still be open under the
    // browser id.
    if (PageBridge* page = core_->pages.value(browser->identifier())) core_->resetPage(page);
    else core_->cancelBrowser(browser->identifier());
}

void BrowserMessageRouter::onBeforeClose(Browser* browser) {
    if (!browser) return;
    QPointer<PageBridge> page = core_->pages.take(browser->identifier());
    if (page) page->context.clear();
    core_->cancelBrowser(browser->identifier());
}

int BrowserMessageRouter::pendingQueryCount(int browserId) const {
    // 0 can stand for all because browser ids start at 1. With queries of browsers 1, 1 and 2
    // open, 0 gives 3 and 1 gives 2.
    if (browserId == 0) return core_->queries.size();
    int count = 0;
    for (const auto& q : core_->queries) count += q.browserId == browserId ? 1 : 0;
    return count;
}

}  // namespace qor::browser
