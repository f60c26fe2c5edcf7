// First page shown: a client browser window (KxWindowManager::CreateWindow to its first
// load end, when the spinner gives way to the page) against a bare QWebEngineView loading
// the same URL to its loadFinished. Both run in one process on one engine, against
// devcloud's start page over plain HTTP on loopback; every iteration opens a new window
// and closes it untimed.
//
//   qorwork_first_page_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QWebEngineView>

#include <memory>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process_events.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxwindowmanager.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using namespace std::chrono_literals;
using qor::testing::eventually;
using qor::testing::processEvents;

// Benchmark functions receive nothing but their State, so main hands them the context and the
// address through these globals. The pointer does not own the context and is set before the
// benchmarks run.
KContext* gContext = nullptr;
QString gUrl;

void BM_ClientWindowFirstPage(benchmark::State& state) {
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        KxBrowserWindow* window =
            gContext->WindowManager()->CreateWindow(QSize(960, 600), gUrl, KxBrowserWindow::PlainKind);
        bool shown = false;
        QObject::connect(window, &KxBrowserWindow::browserLoadEnd, [&shown] { shown = true; });
        if (!eventually([&] { return shown && window->isVisible(); }, 60s, processEvents)) {
            state.SkipWithError("no page");
        }
        // Nanoseconds to seconds: 250000000 becomes 0.25. This is taken before the close, so
        // closing costs the result nothing.
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        QPointer<KxBrowserWindow> watched = window;
        window->CloseBrowser(true);
        // The QPointer turns null once the window object is destroyed. Waiting for that keeps
        // `shown` alive while the connected lambda could still write to it, and keeps old windows
        // out of the next iteration.
        eventually([&] { return watched.isNull(); }, 60s, processEvents);
    }
}
// With manual time, the reported figure and the 3 second minimum come from SetIterationTime, not
// from the loop's own clock.
BENCHMARK(BM_ClientWindowFirstPage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BareViewFirstPage(benchmark::State& state) {
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto view = std::make_unique<QWebEngineView>();
        view->resize(960, 600);
        bool finished = false;
        // A load that ends with ok == false leaves the flag unset, so it runs into the 60 second
        // limit and is reported as "no page".
        QObject::connect(view.get(), &QWebEngineView::loadFinished, [&finished](bool ok) { finished = ok; });
        view->show();
        view->load(QUrl(gUrl));
        if (!eventually([&] { return finished; }, 60s, processEvents)) state.SkipWithError("no page");
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        view.reset();
    }
}
BENCHMARK(BM_BareViewFirstPage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    // Removes the --benchmark flags from argc and argv before QApplication and the context see
    // them.
    benchmark::Initialize(&argc, argv);
    qor::testing::ScopedTestEnv env;
    qor::browser::testing::useHeadlessEngine();
    devcloud::testing::DevCloud::Options options;
    options.http = true;
    devcloud::testing::DevCloud cloud(options);
    if (!cloud.start()) {
        std::fprintf(stderr, "devcloud: %s\n", cloud.error().c_str());
        return 1;
    }
    gUrl = QString::fromStdString(cloud.url()) + QStringLiteral("/");
    QCoreApplication::setOrganizationName(QStringLiteral("Marbrook"));
    QCoreApplication::setApplicationName(QStringLiteral("QorWork"));
    QApplication app(argc, argv);
    QString folder = QString::fromStdString(env.root()) + QStringLiteral("/app");
    QDir().mkpath(folder);
    if (qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1") !=
        qor::reg::kErrorSuccess) {
        return 1;
    }
    QFile config(folder + QStringLiteral("/qorwork.json"));
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(QStringLiteral(R"({"main": "%1"})").arg(QString::fromStdString(cloud.url())).toUtf8()) < 0) {
        return 1;
    }
    // Closing flushes the buffered text, so the file is complete on disk before KContext is given
    // its folder.
    config.close();
    // Drops Qt's messages from here on, which keeps them out of the result table but also hides
    // warnings that could explain a failed start.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    auto context = std::make_unique<KContext>(folder);
    gContext = context.get();
    qor::browser::Settings settings;
    context->FillCefSettings(settings);
    if (!context->Init({argc, argv}, settings, nullptr)) return 1;
    // A main window first, as in the client: the measured windows are plain ones.
    KxBrowserWindow* main = context->WindowManager()->CreateWindow(QSize(960, 600), gUrl, KxBrowserWindow::MainKind);
    eventually([&] { return main->isVisible(); }, 60s, processEvents);
    benchmark::RunSpecifiedBenchmarks();
    // The order of the shutdown matters: close the windows, wait up to 15 seconds until the
    // manager has no main window, stop the engine, and then free the context that owned the calls
    // above. gContext dangles afterwards, so nothing may use it past this point.
    context->WindowManager()->CloseAll();
    eventually([&] { return context->WindowManager()->MainWindow() == nullptr; }, 15s, processEvents);
    context->ShutdownCef();
    context.reset();
    return 0;
}
