// The page bridge end to end in Qt WebEngine: devcloud's test pages call API objects
// through qorNimbo, listen to events, are cancelled by navigation, crash and close, relay
// from iframes, and are refused from foreign origins.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <memory>

#include "platform/browser/browser_host.h"
#include "platform/browser/message_router.h"
#include "platform/browser/renderer.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/api/kinvokequeryhandler.h"
#include "qorwork/src/api/klistenerqueryhandler.h"
#include "qorwork/src/browser/kquerybridge.h"
#include "qorwork/src/browser/krendererapp.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::waitFor;

// "test.echo" answers {"echo": args}; "test.timeout" answers 1002 with a "msg" of its own;
// "test.slow" keeps its query until the test answers it.
class KTestApi : public KApiImpl {
public:
    explicit KTestApi(const QString& name) : KApiImpl(name) {}
    // Echo and timeout queries are answered before Call returns; any other name, here "test.slow",
    // is parked in held with its browser and query ids. The calls counter goes up before the name
    // is looked at, so a test can tell a refusal ahead of dispatch (0 calls) from an error the API
    // itself returned.
    void Call(const QString& name, const QJsonObject& args, int browserId, qint64 queryId) override {
        ++calls;
        args_ = args;
        if (name == "test.echo") CallbackResult(browserId, queryId, 0, {{"echo", args}});
        else if (name == "test.timeout") CallbackResult(browserId, queryId, 1002, {{"msg", "mine"}});
        else held.push_back({browserId, queryId});
    }
    // Answers the parked queries in the order they came, then forgets them. The cancellation tests
    // call it after the page or browser behind those ids has gone, so the results arrive for
    // queries that nobody awaits any more.
    void AnswerHeld() {
        for (auto& h : held) CallbackResult(h.first, h.second, 0, {{"late", true}});
        held.clear();
    }
    QJsonObject lastArgs() const { return args_; }
    int calls = 0;
    QJsonObject args_;
    std::vector<std::pair<int, qint64>> held;
};

// Forwards the browser's creation and closing to the router and keeps the state the fixture polls:
// the live browser, the number of finished loads and whether the close has completed.
class TestClient : public qor::browser::Client {
public:
    // Must be set before a browser is created, because onAfterCreated uses it without a check;
    // SetUp assigns it.
    std::shared_ptr<qor::browser::BrowserMessageRouter> router;
    qor::browser::Browser* browser = nullptr;
    int loads = 0;
    bool closed = false;
    void onAfterCreated(qor::browser::Browser* b) override {
        browser = b;
        router->onAfterCreated(b);
    }
    void onBeforeClose(qor::browser::Browser* b) override {
        // The router goes first: it ends the browser's queries while the browser still exists. By
        // the time closed turns true that work has been done, which
        // ClosingTheBrowserEndsItsQueries relies on when it checks the counts without waiting.
        router->onBeforeClose(b);
        browser = nullptr;
        closed = true;
    }
    void onLoadStart(qor::browser::Browser*) override {}
    void onLoadEnd(qor::browser::Browser*) override { ++loads; }
    // A failed load counts as well, so open() stops waiting at once and its check for the page's
    // functions reports the failure.
    void onLoadError(qor::browser::Browser*, int, const QString&, const QString&) override { ++loads; }
    void onTitleChange(qor::browser::Browser*, const QString&) override {}
};

class BridgeE2E : public ::testing::Test {
protected:
    // The engine starts once for the whole suite. Its environment and the render process handler
    // are function statics, so they outlive the single tests, and the handler is registered before
    // a test creates the first browser.
    static void SetUpTestSuite() {
        static qor::testing::ScopedTestEnv* env = new qor::testing::ScopedTestEnv;
        ASSERT_TRUE(qorwork::testing::startEngine(env->home()));
        static auto renderer = std::make_shared<KRendererApp>();
        ASSERT_TRUE(qor::browser::registerRenderProcessHandler(renderer));
    }

    void SetUp() override {
        devcloud::testing::DevCloud::Options options;
        options.http = true;
        cloud_ = std::make_unique<devcloud::testing::DevCloud>(options);
        ASSERT_TRUE(cloud_->start()) << cloud_->error();
        base_ = q(cloud_->url());
        foreign_ = QString(base_).replace("127.0.0.1", "localhost");
        for (const char* name : {"test.echo", "test.timeout", "test.slow"}) {
            auto* api = new KTestApi(name);
            // The map and the proxy get the same object, so a test reads the counters of the very
            // API that was called.
            apis_[name] = api;
            proxy_.Register(api);
        }
        invoke_ = std::make_shared<KInvokeQueryHandler>(&proxy_);
        listener_ = std::make_shared<KListenerQueryHandler>();
        QUrl service(base_);
        // Captures the service address by value, since the handlers go on calling the filter after
        // SetUp has returned and its local is gone.
        auto filter = [service](const QUrl& url) { return KConfigs::IsServiceOrigin(url, service, {}); };
        invoke_->SetOriginFilter(filter);
        listener_->SetOriginFilter(filter);
        client_.router = KQueryBridge::CreateBrowserRouter(nullptr);
        client_.router->addHandler(invoke_);
        client_.router->addHandler(listener_);
        host_ = std::make_unique<QWidget>();
        host_->setLayout(new QVBoxLayout);
        host_->resize(800, 600);
        host_->show();
    }

    void TearDown() override {
        // Null when the test closed the browser itself or never opened one. Otherwise the close
        // finishes through the event loop, so the host widget is dropped after onBeforeClose has
        // been seen.
        if (client_.browser) {
            client_.browser->closeBrowser(true);
            waitFor([&] { return client_.closed; });
        }
        host_.reset();
    }

    // Opens `path` of the service (or a full URL) and waits for its load.
    void open(const QString& url) {
        // Read before the load starts, so that exactly a later load end satisfies the wait and an
        // earlier page's does not.
        int before = client_.loads;
        if (!client_.browser) {
            ASSERT_TRUE(qor::browser::createBrowser(host_.get(), &client_, QUrl(url), {}));
        } else {
            client_.browser->loadUrl(QUrl(url));
        }
        ASSERT_TRUE(waitFor([&] { return client_.loads > before; }, 60000)) << url.toStdString();
        // A finished load does not yet mean a usable bridge; the tests call the page's invoke
        // right after open(), so both names have to exist first.
        ASSERT_TRUE(waitJs("typeof qorNimbo === 'object' && typeof invoke === 'function'"));
    }

    QWebEnginePage* page() { return qobject_cast<QWebEngineView*>(client_.browser->view())->page(); }

    // Makes the asynchronous runJavaScript look like a plain call by running the event loop until
    // the callback has delivered. Without an answer in 30 seconds the result is an invalid
    // QVariant, which converts to 0, false or an empty string.
    QVariant js(const QString& script) {
        bool done = false;
        QVariant result;
        page()->runJavaScript(script, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        waitFor([&] { return done; }, 30000);
        return result;
    }

    bool waitJs(const QString& condition, int ms = 30000) {
        // The double negation turns any script value into a boolean: a non-empty string or an
        // object counts as true, undefined as false. The parentheses keep an expression with
        // operators of its own together.
        return waitFor([&] { return js("!!(" + condition + ")").toBool(); }, ms);
    }

    // The JSON of a page expression.
    QJsonValue jsonOf(const QString& expression) {
        // QJsonDocument takes an array or object at the top level, so the text is wrapped in
        // brackets and unwrapped again: 5 is parsed as [5] and gives 5. An expression that is
        // undefined has no JSON text, leaves [] and gives an undefined value.
        QString text = js("JSON.stringify(" + expression + ")").toString();
        return QJsonDocument::fromJson(("[" + text + "]").toUtf8()).array().at(0);
    }

    // The slot is the number the page's invoke returned, an index into its results array. A
    // timeout is recorded as a failure but does not stop the test; a reply that is no object comes
    // back empty.
    QJsonObject replyOf(int slot) {
        EXPECT_TRUE(waitJs(QStringLiteral("results[%1].done").arg(slot))) << "slot " << slot;
        return jsonOf(QStringLiteral("results[%1].reply").arg(slot)).toObject();
    }

    // Declared first and so destroyed last, after the cloud and the handlers. The order below
    // matters too: invoke_ holds a pointer to proxy_, which is declared before it and therefore
    // outlives it.
    qor::testing::ScopedTestEnv env_;
    std::unique_ptr<devcloud::testing::DevCloud> cloud_;
    QString base_, foreign_;
    KApiHandlerProxy proxy_;
    std::map<QString, KTestApi*> apis_;
    std::shared_ptr<KInvokeQueryHandler> invoke_;
    std::shared_ptr<KListenerQueryHandler> listener_;
    TestClient client_;
    std::unique_ptr<QWidget> host_;
};

// Sends four queries before reading any reply. Each has its own slot, so the checks do not depend
// on the order in which the answers arrive.
TEST_F(BridgeE2E, APageInvokesAnApiAndGetsErrAndMsg) {
    open(base_ + "/bridge-test/");
    int echo = js(R"(invoke("test.echo", {"a": [1, "x"]}))").toInt();
    int timeout = js(R"(invoke("test.timeout", null))").toInt();
    int missing = js(R"(invoke("no.such", {}))").toInt();
    // Sends cut-off JSON past the invoke helper. It names no API that could reply, so the outcome
    // is read further down from the slot's raw answers: ok false with code -1.
    int malformed = js(R"(rawQuery('{"query":', false))").toInt();
    EXPECT_EQ(replyOf(echo), QJsonObject({{"err", 0}, {"echo", QJsonObject{{"a", QJsonArray{1, "x"}}}}}));
    // The API's own "msg" of "mine" is replaced by the name that belongs to code 1002.
    EXPECT_EQ(replyOf(timeout), QJsonObject({{"err", 1002}, {"msg", "E_API_SYNC_ServiceTimeout"}}));
    EXPECT_EQ(replyOf(missing), QJsonObject({{"err", -1}, {"msg", "Invalid args: Api not found : no.such"}}));
    ASSERT_TRUE(waitJs(QStringLiteral("results[%1].done").arg(malformed)));
    QJsonObject answer = jsonOf(QStringLiteral("results[%1].answers[0]").arg(malformed)).toObject();
    // The default of true makes a missing "ok" field fail the check instead of passing as false.
    EXPECT_EQ(answer.value("ok").toBool(true), false);
    EXPECT_EQ(answer.value("code").toInt(), -1);
    // The page passed null as arguments; the API receives an empty object.
    EXPECT_EQ(apis_["test.timeout"]->lastArgs(), QJsonObject());
    EXPECT_EQ(client_.router->pendingQueryCount(), 0);
}

TEST_F(BridgeE2E, AListenerReceivesPushedEventsUntilRemoved) {
    open(base_ + "/bridge-test/");
    js(R"(listen("TrayActivate"))");
    ASSERT_TRUE(waitFor([&] { return listener_->ListenerCount() == 1; }));
    int id = client_.browser->identifier();
    QJsonObject doc{{"n", 1}};
    // Three ways to address an event: the browser's own id reaches its listener, -1 reaches it
    // without naming a browser, and an id no browser has finds nobody and returns false. A null
    // document arrives in the page as null.
    EXPECT_TRUE(listener_->EmitEvent("TrayActivate", id, &doc));
    EXPECT_TRUE(listener_->EmitEvent("TrayActivate", -1, nullptr));
    EXPECT_FALSE(listener_->EmitEvent("TrayActivate", id + 100, &doc));
    ASSERT_TRUE(waitJs("events.length === 2"));
    EXPECT_EQ(jsonOf("events"), QJsonArray({QJsonObject{{"name", "TrayActivate"}, {"data", doc}},
                                            QJsonObject{{"name", "TrayActivate"}, {"data", QJsonValue::Null}}}));
    EXPECT_TRUE(js(R"(unlisten("TrayActivate"))").toBool());
    EXPECT_TRUE(waitFor([&] { return listener_->ListenerCount() == 0; })) << "the cancel reaches the handler";
    EXPECT_FALSE(listener_->EmitEvent("TrayActivate", -1, nullptr));
}

TEST_F(BridgeE2E, NavigationCancelsQueriesAndTheirLateAnswersReachNoPage) {
    open(base_ + "/bridge-test/");
    js(R"(invoke("test.slow", {}); listen("DownloadUpdated"))");
    // Both queries must have reached their handlers before the navigation; otherwise there would
    // be nothing to cancel and the later zero counts would prove nothing.
    ASSERT_TRUE(waitFor([&] { return apis_["test.slow"]->held.size() == 1 && listener_->ListenerCount() == 1; }));
    EXPECT_EQ(invoke_->PendingCount(), 1);
    open(base_ + "/bridge-test/?second");
    EXPECT_TRUE(waitFor([&] { return invoke_->PendingCount() == 0 && listener_->ListenerCount() == 0; }));
    EXPECT_EQ(client_.router->pendingQueryCount(), 0);
    // The API still holds the old ids and answers them after the cancellation. The checks below
    // show that the new document received none of it.
    apis_["test.slow"]->AnswerHeld();
    EXPECT_FALSE(listener_->EmitEvent("DownloadUpdated", -1, nullptr));
    // The new page works and has seen nothing of the old one's answers.
    int echo = js(R"(invoke("test.echo", {}))").toInt();
    // Slot 0 shows that the new document started with an empty results array.
    EXPECT_EQ(echo, 0);
    // The default of -5 keeps a reply without "err" from passing as 0.
    EXPECT_EQ(replyOf(echo).value("err").toInt(-5), 0);
    EXPECT_EQ(js("results.length").toInt(), 1);
    EXPECT_EQ(js("events.length").toInt(), 0);
}

TEST_F(BridgeE2E, AnIframesQueriesAreRelayedThroughTheTopFrame) {
    open(base_ + "/bridge-test/");
    js(QStringLiteral(R"(addFrame("%1/bridge-test/frame?api=test.echo&listen=NotificationEvent"))").arg(base_));
    // The frame posts a ready message and later one with the API reply. Waiting for the second
    // guarantees that the first is already at index 0.
    ASSERT_TRUE(waitJs("frameResults.some(function (r) { return r.data.api; })"));
    QJsonArray results = jsonOf("frameResults").toArray();
    EXPECT_EQ(results.at(0).toObject().value("data").toObject(),
              QJsonObject({{"ready", true}, {"channel", false}, {"nimbo", true}}))
        << "a sub-frame has no channel of its own";
    EXPECT_EQ(jsonOf("frameResults.filter(function (r) { return r.data.api; })[0].data.reply").toObject(),
              QJsonObject({{"err", 0}, {"echo", QJsonObject{{"from", "frame"}}}}));
    ASSERT_TRUE(waitFor([&] { return listener_->ListenerCount() == 1; }));
    QJsonObject doc{{"id", 0}, {"type", "show"}};
    // Addressed by the top browser's id: the frame's listener is registered under that browser,
    // and the relay passes the event down to the frame.
    EXPECT_TRUE(listener_->EmitEvent("NotificationEvent", client_.browser->identifier(), &doc));
    ASSERT_TRUE(waitJs("frameResults.some(function (r) { return r.data.event; })"));
    EXPECT_EQ(jsonOf("frameResults.filter(function (r) { return r.data.event; })[0].data.data").toObject(), doc);
    // Removing the frame ends its listener.
    js("removeFrames()");
    EXPECT_TRUE(waitFor([&] { return listener_->ListenerCount() == 0; }));
}

TEST_F(BridgeE2E, AForeignOriginIsRefusedAndReachesNoApi) {
    open(base_ + "/bridge-test/");
    js(QStringLiteral(R"(addFrame("%1/bridge-test/frame?api=test.echo&listen=TrayActivate"))").arg(foreign_));
    ASSERT_TRUE(waitJs("frameResults.some(function (r) { return r.data.api; })"));
    EXPECT_EQ(jsonOf("frameResults.filter(function (r) { return r.data.api; })[0].data.reply").toObject(),
              QJsonObject({{"err", -1}, {"msg", "Origin not allowed"}}));
    // The origin noted with the message confirms that the frame really ran under the foreign host,
    // so the refusal above is the case meant here.
    EXPECT_EQ(jsonOf("frameResults[0].origin").toString(), foreign_);
    // A foreign page in the main frame is refused as well.
    open(foreign_ + "/bridge-test/");
    int slot = js(R"(invoke("test.echo", {}))").toInt();
    EXPECT_EQ(replyOf(slot), QJsonObject({{"err", -1}, {"msg", "Origin not allowed"}}));
    // Zero calls show that the refusal happened before dispatch, for the frame as well as for the
    // main frame.
    EXPECT_EQ(apis_["test.echo"]->calls, 0);
    EXPECT_EQ(listener_->ListenerCount(), 0);
}

// A foreign main frame reaches the page channel itself (it runs in the page's world): the
// origin it claims for a relayed frame vouches for nothing.
TEST_F(BridgeE2E, AForeignMainFrameCannotClaimAServiceFrame) {
    open(foreign_ + "/bridge-test/");
    // Qt carries the web channel's client library as a resource. Its text is put in front of the
    // script so that the page itself can construct a QWebChannel.
    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    ASSERT_TRUE(channelScript.open(QIODevice::ReadOnly));
    // The arg call applies to the second literal alone, so the library's text is not searched for
    // place markers. The query claims base_ as its frame's origin although the page was loaded
    // from foreign_.
    QString forge = QString::fromUtf8(channelScript.readAll()) + QStringLiteral(R"JS(
window.forged = null;
new QWebChannel(qt.webChannelTransport, function (channel) {
  var b = channel.objects.qorRouter, ctx = 'f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0';
  b.reply.connect(function (c, key, id, ok, code, text) { window.forged = {ok: ok, code: code}; });
  b.hello(ctx);
  b.query(ctx, '0123456789abcdef0123456789abcdef', '%1', 1,
          JSON.stringify({query: 'invoke', args: ['test.echo', {}]}), false);
});
)JS").arg(base_);
    js(forge);
    // The channel connects after the script has returned, so the answer is polled from a window
    // variable that starts as null.
    ASSERT_TRUE(waitJs("window.forged !== null"));
    EXPECT_EQ(jsonOf("window.forged").toObject(), QJsonObject({{"ok", false}, {"code", -1}}));
    EXPECT_EQ(apis_["test.echo"]->calls, 0);
}

TEST_F(BridgeE2E, ARendererCrashEndsThePagesQueries) {
    open(base_ + "/bridge-test/");
    js(R"(invoke("test.slow", {}); listen("HandleExit"))");
    ASSERT_TRUE(waitFor([&] { return apis_["test.slow"]->held.size() == 1 && listener_->ListenerCount() == 1; }));
    bool terminated = false;
    // Connected before the crash is triggered, so the signal cannot be missed.
    QObject::connect(page(), &QWebEnginePage::renderProcessTerminated, [&] { terminated = true; });
    // Chromium's debug address that brings down the renderer process.
    page()->load(QUrl("chrome://crash"));
    ASSERT_TRUE(waitFor([&] { return terminated; }, 60000));
    EXPECT_TRUE(waitFor([&] { return invoke_->PendingCount() == 0 && listener_->ListenerCount() == 0; }));
    apis_["test.slow"]->AnswerHeld();  // dropped: nothing to deliver to
    open(base_ + "/bridge-test/");
    int echo = js(R"(invoke("test.echo", {}))").toInt();
    EXPECT_EQ(replyOf(echo).value("err").toInt(-5), 0) << "the reloaded page has a working bridge";
}

TEST_F(BridgeE2E, ClosingTheBrowserEndsItsQueries) {
    open(base_ + "/bridge-test/");
    js(R"(invoke("test.slow", {}); listen("HandleExit"))");
    ASSERT_TRUE(waitFor([&] { return apis_["test.slow"]->held.size() == 1 && listener_->ListenerCount() == 1; }));
    client_.browser->closeBrowser(true);
    ASSERT_TRUE(waitFor([&] { return client_.closed; }));
    // Checked without waiting: the client sets closed after the router has handled the close, so
    // the queries must already be gone.
    EXPECT_EQ(invoke_->PendingCount(), 0);
    EXPECT_EQ(listener_->ListenerCount(), 0);
    apis_["test.slow"]->AnswerHeld();
    // Runs whatever the late answers may have queued, so that a delivery to the closed browser
    // would show up inside this test.
    QCoreApplication::processEvents();
}

}  // namespace
