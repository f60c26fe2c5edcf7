// Page bridge round trip: a page invokes an API through qorNimbo and waits for the reply,
// against a raw QWebChannel method call (with its return value) on the same page URL.
// Both loops run in the page and time sequential round trips with performance.now().
//
//   build/bin/bridge_bench [round trips]     (default 2000; headless unless a display is set)

#include <QApplication>
#include <QFile>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWidget>

#include <cstdio>
#include <memory>

#include "platform/browser/browser.h"
#include "platform/browser/browser_host.h"
#include "platform/browser/message_router.h"
#include "platform/browser/renderer.h"
#include "platform/browser/testing/headless.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process_events.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/api/kinvokequeryhandler.h"
#include "qorwork/src/api/klistenerqueryhandler.h"
#include "qorwork/src/browser/kquerybridge.h"
#include "qorwork/src/browser/krendererapp.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using namespace std::chrono_literals;
using qor::testing::eventually;
using qor::testing::processEvents;

// Hosts two web views on one devcloud page and times, inside each page, a chain of calls in which
// the next call starts from the reply to the last. On the bridged page a call goes from qorNimbo
// through the message router and the query handlers to the proxy, where the handler below answers
// with its own arguments. On the other page a QWebChannel call reaches a plain QObject method. The
// C++ side pumps events whenever it waits, since the replies need this thread's event loop. The
// loops start only once both page-side objects exist.
class KBenchEcho : public KApiImpl {
public:
    KBenchEcho() : KApiImpl(QStringLiteral("bench.echo")) {}
    // Answers before returning, with result 0 and the arguments unchanged, so the handler adds
    // next to no work to the round trip.
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        CallbackResult(browserId, queryId, 0, args);
    }
};

// Serves both views: `router` decides which transport a view gets. `router` or `rawObject` must be
// set before createBrowser, because onAfterCreated reads them.
class Client : public qor::browser::Client {
public:
    std::shared_ptr<qor::browser::BrowserMessageRouter> router;  // null: a raw channel instead
    QObject* rawObject = nullptr;
    // Null until onAfterCreated; main uses it only after its wait for the loads.
    qor::browser::Browser* browser = nullptr;
    // Raised by finished and failed loads alike, so a count above 0 means loading is over, not
    // that it went well.
    int loads = 0;
    void onAfterCreated(qor::browser::Browser* b) override {
        browser = b;
        if (router) {
            router->onAfterCreated(b);
            return;
        }
        // The raw channel lives in an isolated world, out of the router page script's way.
        QWebEnginePage* page = qobject_cast<QWebEngineView*>(b->view())->page();
        // The page is the channel's parent and deletes it. The registered object stays owned by
        // the caller.
        auto* channel = new QWebChannel(page);
        channel->registerObject(QStringLiteral("echo"), rawObject);
        // The scripts that use this channel must run in the same world, as qt.webChannelTransport
        // exists only there.
        page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    }
    void onBeforeClose(qor::browser::Browser*) override {}
    void onLoadStart(qor::browser::Browser*) override {}
    void onLoadEnd(qor::browser::Browser*) override { ++loads; }
    void onLoadError(qor::browser::Browser*, int, const QString&, const QString&) override { ++loads; }
    void onTitleChange(qor::browser::Browser*, const QString&) override {}
};

// Turns the asynchronous runJavaScript into a blocking call that returns the value of the script's
// last expression.
QVariant runJs(QWebEnginePage* page, const QString& script, quint32 world) {
    bool done = false;
    QVariant result;
    page->runJavaScript(script, world, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    // The callback is delivered through this thread's event loop, so waiting without pumping
    // events would never see `done`.
    eventually([&] { return done; }, 600s, processEvents);
    return result;
}

// Runs `loop` (a script that sets window.benchResult = ms per round trip) and waits for it.
double timeLoop(QWebEnginePage* page, const QString& loop, quint32 world) {
    // Each page is timed several times, so the old result is cleared in the same script that
    // starts the loop; otherwise the first poll could return the previous run's time.
    runJs(page, QStringLiteral("window.benchResult = undefined;") + loop, world);
    double ms = -1;
    // The starting script returns while its calls are still under way, hence the polling. An
    // undefined result arrives as an invalid or null QVariant and leaves `ms` at -1, which no real
    // time can equal.
    eventually([&] {
        QVariant v = runJs(page, QStringLiteral("window.benchResult"), world);
        if (v.isValid() && !v.isNull()) ms = v.toDouble();
        return ms >= 0;
    }, 600s, processEvents);
    return ms;
}

}  // namespace

// Q_OBJECT in a .cpp file is why bridge_bench.moc is included at the end.
class RawEcho : public QObject {
    Q_OBJECT
public:
    // Q_INVOKABLE puts the method in the meta-object, from which QWebChannel learns what a page
    // may call.
    Q_INVOKABLE QString echo(const QString& text) { return text; }
};

int main(int argc, char** argv) {
    // At least 10 rounds: "3" gives 10, and so does text that is not a number, which atoi reads as
    // 0.
    int rounds = argc > 1 ? std::max(10, atoi(argv[1])) : 2000;
    qor::testing::ScopedTestEnv env;
    qor::browser::testing::useHeadlessEngine();
    // A value already in the environment wins. The folder comes from argv[0] because there is no
    // QApplication yet to ask for it.
    if (qEnvironmentVariableIsEmpty("QOR_TEST_BIN")) {
        qputenv("QOR_TEST_BIN", QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath().toLocal8Bit());
    }
    QApplication app(argc, argv);
    devcloud::testing::DevCloud::Options options;
    options.http = true;
    devcloud::testing::DevCloud cloud(options);
    if (!cloud.start()) {
        fprintf(stderr, "devcloud: %s\n", cloud.error().c_str());
        return 1;
    }
    qor::browser::Settings settings;
    settings.noSandbox = true;
    settings.cachePath = QString::fromStdString(env.home()) + "/User Data";
    settings.logSeverity = 99;
    if (!qor::browser::initialize({argc, argv}, settings, nullptr)) return 1;
    auto renderer = std::make_shared<KRendererApp>();
    if (!qor::browser::registerRenderProcessHandler(renderer)) return 1;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});  // no per-call log lines

    KApiHandlerProxy proxy;
    proxy.Register(new KBenchEcho);
    auto invoke = std::make_shared<KInvokeQueryHandler>(&proxy);
    auto listener = std::make_shared<KListenerQueryHandler>();
    auto any = [](const QUrl&) { return true; };
    invoke->SetOriginFilter(any);
    listener->SetOriginFilter(any);

    QWidget host;
    host.setLayout(new QVBoxLayout);
    host.resize(800, 600);
    host.show();
    QUrl url(QString::fromStdString(cloud.url()) + "/bridge-test/");

    Client bridged;
    bridged.router = KQueryBridge::CreateBrowserRouter(nullptr);
    bridged.router->addHandler(invoke);
    bridged.router->addHandler(listener);
    RawEcho rawEcho;
    Client raw;
    raw.rawObject = &rawEcho;
    // Both views are created before the wait, so their pages load side by side.
    if (!qor::browser::createBrowser(&host, &bridged, url, {}) || !qor::browser::createBrowser(&host, &raw, url, {}) ||
        !eventually([&] { return bridged.loads > 0 && raw.loads > 0; }, 60s, processEvents)) {
        fprintf(stderr, "pages did not load\n");
        return 1;
    }
    QWebEnginePage* bridgedPage = qobject_cast<QWebEngineView*>(bridged.browser->view())->page();
    QWebEnginePage* rawPage = qobject_cast<QWebEngineView*>(raw.browser->view())->page();

    QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channelJs.open(QIODevice::ReadOnly);
    // The library text and its first use go in as one script, so QWebChannel is defined when the
    // constructor runs. `rawEcho` appears later, once the channel's handshake is done, hence the
    // poll that follows.
    runJs(rawPage, QString::fromUtf8(channelJs.readAll()) +
                       QStringLiteral("\nnew QWebChannel(qt.webChannelTransport, function (c) { window.rawEcho = c.objects.echo; });"),
          QWebEngineScript::ApplicationWorld);
    if (!eventually([&] { return runJs(rawPage, "!!window.rawEcho", QWebEngineScript::ApplicationWorld).toBool(); },
                    30s, processEvents)) {
        fprintf(stderr, "raw channel not ready\n");
        return 1;
    }
    // typeof yields 'undefined' for a missing name instead of throwing, so polling can begin
    // before qorNimbo exists.
    if (!eventually(
            [&] { return runJs(bridgedPage, "typeof qorNimbo === 'object'", QWebEngineScript::MainWorld).toBool(); },
            30s, processEvents)) {
        fprintf(stderr, "qorNimbo missing\n");
        return 1;
    }

    // `rounds` calls one after another (after 50 to warm up); `call` makes one and runs
    // next() from its reply. The mean time of a call lands in window.benchResult.
    const auto loopOf = [rounds](const QString& call) {
        // With n = 10, calls 1 to 50 are the warm-up, the clock starts just before call 51 and
        // stops at the reply to call 60, and the elapsed time is divided by 10. The first arg()
        // fills %1 with the count, the second fills %2 with the call.
        return QStringLiteral(R"(
(function () {
  var n = %1, i = 0, warm = 50, start = 0;
  function next() {
    if (i === warm) start = performance.now();
    if (i === warm + n) { window.benchResult = (performance.now() - start) / n; return; }
    ++i;
    %2
  }
  next();
})();)").arg(rounds).arg(call);
    };
    // An error reply throws instead of calling next(), so a failed call cannot pass as a fast one.
    const QString bridgeLoop = loopOf(QStringLiteral(
        "qorNimbo.invoke('bench.echo', {text: 'hello'}, function (r) { if (r.err !== 0) throw new Error('bad'); next(); });"));
    // Encodes and decodes JSON in the page, so the raw side also pays for turning the object into
    // text and back.
    const QString rawLoop = loopOf(QStringLiteral(
        "window.rawEcho.echo(JSON.stringify({text: 'hello'}), function (r) { JSON.parse(r); next(); });"));

    // Alternate, three times each, and take the best of each.
    double bestBridge = 1e9, bestRaw = 1e9;
    // Alternating spreads a slow drift of the machine over both sides, and the minimum drops runs
    // disturbed by other load.
    for (int run = 0; run < 3; ++run) {
        bestRaw = std::min(bestRaw, timeLoop(rawPage, rawLoop, QWebEngineScript::ApplicationWorld));
        bestBridge = std::min(bestBridge, timeLoop(bridgedPage, bridgeLoop, QWebEngineScript::MainWorld));
    }
    printf("round trips per run:          %d\n", rounds);
    printf("raw QWebChannel call:         %.3f ms\n", bestRaw);
    printf("bridge invoke -> reply:       %.3f ms\n", bestBridge);
    // Divides the two best means, which may come from different runs: 0.45 ms over 0.30 ms prints
    // 1.50.
    printf("ratio bridge / raw:           %.2f (aim: within 2)\n", bestBridge / bestRaw);
    return 0;
}

#include "bridge_bench.moc"
