// The browser handler, browser windows, window manager and window chrome: the popup rules,
// the chrome widgets, the main window's update timing and its automatic check, and, in real Qt WebEngine pages
// served by devcloud, load errors, popups, a renderer crash, sign-in, developer tools,
// draggable regions and dragged files.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <signal.h>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/addons/autoupdater/kautoupdater.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/api/klistenerqueryhandler.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/browser/kbrowserhandler.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcookies.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kshadowborder.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxhittestevent.h"
#include "qorwork/src/shell/kxhoverbutton.h"
#include "qorwork/src/shell/kxloadingmovie.h"
#include "qorwork/src/shell/kxloadmoviewidget.h"
#include "qorwork/src/shell/kxmainwindow.h"
#include "qorwork/src/shell/kxwindowmanager.h"
#include "qorwork/src/shell/kxwindowtitlebar.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using namespace std::chrono_literals;
using qorwork::testing::q;
using qorwork::testing::waitFor;

// The service is work.example (any port of https, and http on 8080).
bool isService(const QUrl& url) {
    return url.host() == "work.example" && (url.scheme() == "https" || url.port() == 8080);
}

TEST(PopupRules, DecidedOnSchemeHostAndPath) {
    // The first pattern is not anchored. The cases with work.example/mservice/ in the query or
    // fragment of another host still expect the external browser, so those parts of an address
    // must not take part in the match.
    const QStringList whitelist = {R"(work\.example/mservice/)", R"(^https://partner\.example/)"};
    const struct {
        const char* url;
        KBrowserHandler::PopupAction action;
    } cases[] = {
        {"https://work.example/mservice/a", KBrowserHandler::PopupNewWindow},
        {"https://work.example/mservice/view/p/1", KBrowserHandler::PopupNewWindow},  // rule 1 wins
        {"https://partner.example/view/p/1", KBrowserHandler::PopupNewWindow},
        {"https://evil.example/x?next=https://work.example/mservice/", KBrowserHandler::PopupExternal},
        {"https://evil.example/x#work.example/mservice/", KBrowserHandler::PopupExternal},
        {"https://work.example/view/p/abc", KBrowserHandler::PopupInWindow},
        {"https://work.example/view/l/abc", KBrowserHandler::PopupInWindow},
        {"https://work.example/d/export/x.zip", KBrowserHandler::PopupInWindow},
        {"http://work.example:8080/s/export/y", KBrowserHandler::PopupInWindow},
        {"https://work.example/%76iew/p/abc", KBrowserHandler::PopupInWindow},  // the decoded path counts
        {"https://work.example/View/p/abc", KBrowserHandler::PopupExternal},
        // In-window paths of any other host are foreign pages: the system's browser.
        {"https://other.example/view/p/abc", KBrowserHandler::PopupExternal},
        {"https://cdn.example/d/export/x.zip", KBrowserHandler::PopupExternal},
        {"http://work.example/s/export/y", KBrowserHandler::PopupExternal},
        {"https://work.example.evil/view/p/abc", KBrowserHandler::PopupExternal},
        {"mailto:someone@work.example", KBrowserHandler::PopupExternal},
        {"ftp://work.example/view/p/x", KBrowserHandler::PopupRefused},
        {"javascript:alert(1)", KBrowserHandler::PopupRefused},
        {"file:///etc/passwd", KBrowserHandler::PopupRefused},
        {"qorbogus:thing", KBrowserHandler::PopupRefused},
        {"", KBrowserHandler::PopupRefused},
    };
    qor::testing::ScopedTestEnv env;
    for (const auto& c : cases) {
        // The service test is passed in as a function, so the rules are exercised without a
        // configured service. The address is streamed into the message because the rows share this
        // one check.
        EXPECT_EQ(KBrowserHandler::PopupRule(QUrl(c.url), whitelist, isService), c.action) << c.url;
    }
}

// Unlike popups, navigation has a plain yes or no. The about, data and blob rows have no host that
// isService could accept, yet they are allowed: such content is brought up by a page that is
// already shown.
TEST(NavigationRules, ClientWindowsShowTheServicesPagesOnly) {
    const QStringList whitelist = {R"(^https://partner\.example/)"};
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://work.example/", true},
        {"https://work.example:443/view/p/1", true},
        {"http://work.example:8080/cts", true},
        {"https://partner.example/page", true},
        {"https://other.example/view/p/abc", false},
        {"http://work.example/", false},  // another origin of the same host
        {"https://work.example.evil/", false},
        {"https://evil.example/?https://partner.example/", false},
        {"about:blank", true},
        {"data:text/html,x", true},
        {"blob:https://work.example/1f0c", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KBrowserHandler::NavigationAllowed(QUrl(c.url), whitelist, isService), c.allowed) << c.url;
    }
}

TEST(WindowChrome, ShadowZonesAndCursors) {
    QWidget target;
    // The shadow is 16 pixels larger than its target each way, which leaves a band of 8 on every
    // side. In the table, 2 lies in the left or top band, 213 in the right one (208 to 215) and
    // 113 in the bottom one (108 to 115); the point 100, 50 lies over the target and has no edge.
    target.resize(200, 100);
    KShadowBorder shadow(&target, &target, true);
    shadow.resize(216, 116);
    const struct {
        QPoint at;
        Qt::Edges edges;
        Qt::CursorShape cursor;
    } zones[] = {
        {{2, 2}, Qt::TopEdge | Qt::LeftEdge, Qt::SizeFDiagCursor},
        {{100, 2}, Qt::TopEdge, Qt::SizeVerCursor},
        {{213, 2}, Qt::TopEdge | Qt::RightEdge, Qt::SizeBDiagCursor},
        {{2, 50}, Qt::LeftEdge, Qt::SizeHorCursor},
        {{100, 50}, Qt::Edges(), Qt::ArrowCursor},
        {{213, 50}, Qt::RightEdge, Qt::SizeHorCursor},
        {{2, 113}, Qt::BottomEdge | Qt::LeftEdge, Qt::SizeBDiagCursor},
        {{100, 113}, Qt::BottomEdge, Qt::SizeVerCursor},
        {{213, 113}, Qt::BottomEdge | Qt::RightEdge, Qt::SizeFDiagCursor},
    };
    for (const auto& z : zones) {
        EXPECT_EQ(shadow.EdgesAt(z.at), z.edges) << z.at.x() << "," << z.at.y();
        // The cursor is derived from the edges alone. Opposite corners share a diagonal: top left
        // and bottom right use one shape, top right and bottom left the other.
        EXPECT_EQ(KShadowBorder::CursorFor(z.edges), z.cursor) << z.at.x() << "," << z.at.y();
    }
}

TEST(WindowChrome, SpinnerTurnsSevenDegreesEveryTwentyMilliseconds) {
    EXPECT_EQ(KxLoadingMovie::kStep, 7);
    EXPECT_EQ(KxLoadingMovie::kInterval, 20);
    KxLoadingMovie movie;
    // Steps the spinner by hand, so no time passes. 52 steps of 7 degrees make 364, just past a
    // full turn, and the angle must wrap round to 4.
    for (int i = 0; i < 52; ++i) movie.onUpdate();
    EXPECT_EQ(movie.StartAngle(), (52 * 7) % 360);
    EXPECT_FALSE(movie.IsRunning()) << "a hidden spinner does not turn";
}

TEST(WindowChrome, AClickCountsOnlyWhenReleasedInsideTheButton) {
    KxHoverButton button;
    button.resize(40, 26);
    QSignalSpy clicked(&button, &KxHoverButton::clicked);
    // The press is inside the 40 by 26 button, but the release at x 60 is past its right edge, so
    // the click is given up. The second pair releases at 30, 20, away from the press but still
    // inside, and counts.
    QTest::mousePress(&button, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(&button, Qt::LeftButton, Qt::NoModifier, QPoint(60, 5));
    EXPECT_EQ(clicked.count(), 0) << "released outside";
    QTest::mousePress(&button, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(&button, Qt::LeftButton, Qt::NoModifier, QPoint(30, 20));
    EXPECT_EQ(clicked.count(), 1);
}

// The main window's update timing with the stored next-check time.
TEST(MainWindowUpdateTiming, LongWaitsCannotOverflowTheTimer) {
    qor::testing::ScopedTestEnv env;
    QString app = q(env.root()) + "/app";
    QDir().mkpath(app);
    // Created before the window: the window takes no context argument, and the next-check time it
    // goes by is the one stored through this context's settings.
    KContext context(app);
    KxMainWindow window;
    QSignalSpy started(&window, &KxMainWindow::checkUpdateRequested);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const struct {
        const char* what;
        qint64 next;
        bool due;
        // Bounds rather than exact values, since time passes between storing the value and reading
        // the timer: the one-hour case allows 100 seconds. The long cases have to land between 23
        // hours and the largest single step.
        qint64 minMs, maxMs;  // the timer's remaining time when not due
    } cases[] = {
        {"one hour ahead", now + 3600, false, 3500 * 1000LL, 3600 * 1000LL},
        {"a hundred days ahead", now + 100LL * 86400, false, 23LL * 3600 * 1000, KxMainWindow::kMaxTimerStepMs},
        {"in the year 9000", QDateTime(QDate(9000, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch(), false,
         23LL * 3600 * 1000, KxMainWindow::kMaxTimerStepMs},
        {"passed", now - 10, true, 0, 0},
        {"unset", 0, true, 0, 0},
    };
    // A hundred days are 8,640,000,000 milliseconds, while a 32-bit timer interval ends at
    // 2,147,483,647, a little under 25 days. Long waits are therefore cut into steps, and the end
    // of a step must lead to a new look at the stored time rather than to a check.
    for (const auto& c : cases) {
        context.Settings()->SetAutoUpdateNextCheck(c.next);
        window.onCheckUpdateNextTime();
        EXPECT_EQ(window.IsUpdateCheckDue(), c.due) << c.what;
        if (!c.due) {
            EXPECT_GE(window.UpdateTimerRemaining(), c.minMs) << c.what;
            EXPECT_LE(window.UpdateTimerRemaining(), c.maxMs) << c.what;
            // A step of a long wait ends without making the check due.
            window.onCheckUpdateTimeout();
            EXPECT_FALSE(window.IsUpdateCheckDue()) << c.what;
        }
    }
    // The last row of the table has left the check due. The first call uses that up and emits the
    // request; the second finds nothing due and stays silent.
    window.onCheckUpdate();
    EXPECT_EQ(started.count(), 1) << "a due check starts once";
    window.onCheckUpdate();
    EXPECT_EQ(started.count(), 1);
}

// ---------------------------------------------------------------------------------------
// In real pages.

QWebEngineView* webView(KxBrowserWindow* window) {
    // Null while the window has no browser, before its creation or after its close, so callers
    // that poll can pass any window and test the result.
    qor::browser::Browser* browser = window ? window->GetBrowser() : nullptr;
    return browser ? qobject_cast<QWebEngineView*>(browser->view()) : nullptr;
}

// The page's text; empty when it does not answer in time. The engine may answer after
// that, so the answer goes to a shared slot, never to this frame.
QString pageText(KxBrowserWindow* window) {
    QWebEngineView* view = webView(window);
    if (!view) return QString();
    auto answer = std::make_shared<std::pair<bool, QString>>();
    view->page()->toPlainText([answer](const QString& t) { *answer = {true, t}; });
    waitFor([&] { return answer->first; }, 10000);
    return answer->second;
}

QList<KxBrowserWindow*> browserWindows() {
    QList<KxBrowserWindow*> out;
    // Taken from Qt's own list of top-level widgets, so hidden windows are included, and a window
    // stays in the result until it is deleted. The counts in the tests and the wait in TearDown
    // build on that.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* b = qobject_cast<KxBrowserWindow*>(w)) out << b;
    }
    return out;
}

// Runs the client against a devcloud server over https. SetUp prepares server, trust, settings and
// context but does not start the engine: a test first adjusts the configuration, with serveFrom if
// needed, then calls init() and opens windows through the context's window manager.
class BrowserWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        // The engine has to find the test CA in its home when it starts, so this comes before
        // init(). The function returns an empty string on success and the reason otherwise.
        QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud_.caPath()));
        ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
        // Gives the user a known session id, so that a test can sign in by setting the cookie
        // instead of going through the login page.
        cloud_.seed(R"({"users": [{"id": 7, "name": "Ada Demo", "sid": "sid-ada"}]})");
        app_ = q(env_.root()) + "/app";
        QDir().mkpath(app_);
        ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        // The configuration file must exist before the context that works from it is constructed.
        writeConfig(false);
        context_ = std::make_unique<KContext>(app_);
    }
    void TearDown() override {
        // The receiver is static and refers to locals of the test that installed it, so it is
        // removed before the event loop runs again below.
        KBrowserHandler::SetDragFilesReceiver(nullptr);
        if (context_ && context_->WindowManager()) {
            context_->WindowManager()->ForceCloseAll();
            // Windows are deleted through the event loop, after their browsers have closed. The
            // engine's page and the engine itself are shut down once the windows are gone, and the
            // context goes last.
            waitFor([&] { return browserWindows().isEmpty(); }, 30000);
        }
        qorwork::testing::releaseEnginePage();
        if (context_) context_->ShutdownCef();
        context_.reset();
    }
    // An empty main stands for the test's own server. The two values go through one arg call,
    // which fills both markers in a single pass, so a percent sequence inside the address is not
    // taken for a marker.
    void writeConfig(bool loginWindow, const QString& main = QString()) {
        ASSERT_TRUE(qorwork::testing::writeFile(
            app_ + "/qorwork.json", QStringLiteral(R"({"main": "%1", "loginwindow": %2})")
                                        .arg(main.isEmpty() ? q(cloud_.url()) : main, loginWindow ? "true" : "false")
                                        .toUtf8()));
    }
    // The service is at `main` (before init): windows show only its pages.
    void serveFrom(const QString& main) {
        writeConfig(false, main);
        context_.reset();  // one context at a time: each is the process's
        context_ = std::make_unique<KContext>(app_);
    }
    bool init() {
        qor::browser::Settings settings;
        context_->FillCefSettings(settings);
        // Static, because the pointers are handed to the engine's start-up and must stay valid
        // after this function has returned.
        static char program[] = "qorwork_window_test";
        static char* argv[] = {program, nullptr};
        return context_->Init({1, argv}, settings, nullptr);
    }
    KxBrowserWindow* open(const QString& url, int kind) {
        // Returns as soon as the window has been created. Its page is still loading, and
        // GetBrowser() may still be null.
        return context_->WindowManager()->CreateWindow(context_->Configs()->MainWindowSize(), url, kind);
    }
    // Opens a window and waits for its first load end.
    KxBrowserWindow* openLoaded(const QString& url, int kind) {
        KxBrowserWindow* window = open(url, kind);
        bool loaded = false;
        // Connecting after open() is early enough, since the load end comes through the event
        // loop, which first runs in the wait below. The lambda refers to a local, so it is
        // disconnected before this function ends. After a timeout the window is returned all the
        // same, with the failure recorded.
        auto connection = QObject::connect(window, &KxBrowserWindow::browserLoadEnd, [&loaded] { loaded = true; });
        EXPECT_TRUE(waitFor([&] { return loaded; })) << url.toStdString();
        QObject::disconnect(connection);
        return window;
    }
    bool runJs(KxBrowserWindow* window, const QString& script) {
        QWebEngineView* view = webView(window);
        if (!view) return false;
        auto done = std::make_shared<bool>(false);
        view->page()->runJavaScript(script, [done](const QVariant&) { *done = true; });
        // True means that the script has run, not that its effects are there: a navigation or
        // popup it started is still under way and needs a wait of its own.
        return waitFor([&] { return *done; }, 10000);
    }
    // The value of `script` (as JSON text), empty when the page does not answer in time.
    QString jsJson(KxBrowserWindow* window, const QString& script) {
        QWebEngineView* view = webView(window);
        if (!view) return QString();
        auto answer = std::make_shared<std::pair<bool, QString>>();
        // The answer is JSON text, so a string comes back with its quotes: typeof qorNimbo gives
        // "object" including them, and callers compare or search the text in that form.
        view->page()->runJavaScript("JSON.stringify(" + script + ")",
                                    [answer](const QVariant& v) { *answer = {true, v.toString()}; });
        waitFor([&] { return answer->first; }, 10000);
        return answer->second;
    }
    QString url(const char* path) { return q(cloud_.url()) + path; }
    // An http URL of `path` on a local port where nothing listens.
    static QString refusingUrl(const QString& path) {
        QTcpServer closed;
        // Listening on no particular port makes the system pick a free one. The server is
        // destroyed on return, so connections to the port it had are refused.
        EXPECT_TRUE(closed.listen(QHostAddress::LocalHost));
        return QStringLiteral("http://127.0.0.1:%1%2").arg(closed.serverPort()).arg(path);
    }
    // From now on the windows' load-error reports and the popups and schemes they refuse
    // are collected.
    void recordReports() {
        reports_.reset();  // one capture at a time
        reports_ = std::make_unique<qorwork::testing::LogCapture>([](const QString& message) {
            // Keeps two kinds of message: load errors, and the browser handler's refusals of
            // popups and schemes.
            return message.startsWith("OnBrowserLoadError:") ||
                   (message.startsWith("[browser] ") && message.contains(" refused: "));
        });
    }
    // Needs recordReports() first, because reports_ is null until then.
    QStringList loadErrorLines() const { return reports_->startingWith("OnBrowserLoadError:"); }
    QStringList refusalLines() const { return reports_->startingWith("[browser] "); }
    void expectErrorPage(const QString& url, const char* shows, const char* error);

    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    QString app_;
    std::unique_ptr<KContext> context_;
    std::unique_ptr<qorwork::testing::LogCapture> reports_;
};

TEST_F(BrowserWindowTest, AnUnreachableUrlShowsTheLoadErrorPageUnderItsOwnAddress) {
    // The angle brackets in the query make sure that an address with markup characters is shown
    // and kept correctly by the error page.
    const QString unreachable = refusingUrl("/home?a=<b>");
    // Strips path and query, leaving scheme, host and port. With that as the service, the failing
    // address belongs to it and the window is allowed to load it.
    serveFrom(QUrl(unreachable).adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString());
    ASSERT_TRUE(init());

    KxBrowserWindow* window = open(unreachable, KxBrowserWindow::PlainKind);
    // The mark is set when the failure is reported; the error page's text follows later, hence the
    // second wait.
    ASSERT_TRUE(waitFor([&] { return window->HasFirstShowFailedUrl(); }));
    ASSERT_TRUE(waitFor([&] { return pageText(window).contains("Can not reach server"); }));
    QString text = pageText(window);
    EXPECT_TRUE(text.contains("Check the network connection"));
    EXPECT_TRUE(text.contains("QorWork v2.5.8.4"));
    // Compared as parsed addresses, so a difference in how they are written out does not matter.
    EXPECT_EQ(QUrl(window->GetBrowser()->url()), QUrl(unreachable)) << "the error page keeps the failed address";
    EXPECT_TRUE(window->HasFirstShowFailedUrl()) << "its own load end keeps the mark";
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->LoadMovie()->isVisible()) << "the spinner goes at the load end";
}

// The error page names the page whose load failed: one a script of the page led to, and
// again after the error page's own Reload while the server is still down.
TEST_F(BrowserWindowTest, TheErrorPageNamesThePageWhoseLoadFailed) {
    const QString unreachable = refusingUrl("/next");
    const QString service = QUrl(unreachable).adjusted(QUrl::RemovePath).toString();
    serveFrom(service);
    ASSERT_TRUE(init());
    // The service is down: the first page is the error page of another of its pages.
    KxBrowserWindow* window = openLoaded(service + "/start", KxBrowserWindow::PlainKind);
    // Starts after the first failure, so that /start is not among the lines counted below.
    recordReports();
    int loadEnds = 0;
    QObject::connect(window, &KxBrowserWindow::browserLoadEnd, window, [&loadEnds] { ++loadEnds; });
    // The href property gives the absolute address of each link, so it can be searched for the
    // full failed address.
    const QString links = "Array.from(document.links).map(function (a) { return a.href; })";
    // The first script leads the page to /next and the second clicks the error page's first link,
    // its Reload. Both must fail under the same address.
    for (const QString& script : {"location.href = '" + unreachable + "';", QStringLiteral("document.links[0].click();")}) {
        SCOPED_TRACE(script.toStdString());
        // Both counts are taken before the script runs, so a report or load end left over from the
        // previous round cannot end the wait.
        const int errors = loadErrorLines().size();
        const int ends = loadEnds;
        ASSERT_TRUE(runJs(window, script));
        // The failure is reported, then the error page ends its load.
        ASSERT_TRUE(waitFor([&] { return loadErrorLines().size() > errors && loadEnds > ends; }));
        EXPECT_TRUE(loadErrorLines().last().endsWith("\"" + unreachable + "\"")) << loadErrorLines().last().toStdString();
        EXPECT_TRUE(jsJson(window, links).contains(unreachable)) << "Reload goes to the failed page";
        EXPECT_EQ(QUrl(window->GetBrowser()->url()), QUrl(unreachable));
    }
}

// Opens a plain window on `url` and expects the error page showing `shows` under that
// address, its failure reported once as `error`, and the failed address remembered.
void BrowserWindowTest::expectErrorPage(const QString& url, const char* shows, const char* error) {
    SCOPED_TRACE(url.toStdString());
    // Drops the lines of an earlier call, so the check for exactly one load error holds when a
    // test calls this twice.
    recordReports();
    // The page shown ends its load: the server's, or the error page after the report.
    KxBrowserWindow* window = openLoaded(url, KxBrowserWindow::PlainKind);
    ASSERT_TRUE(waitFor([&] { return pageText(window).contains(shows); })) << pageText(window).toStdString();
    const QString links = "Array.from(document.links).map(function (a) { return a.href; })";
    // The link's href is in encoded form, so the expected address is encoded in full before the
    // search.
    EXPECT_TRUE(jsJson(window, links).contains(QUrl(url).toString(QUrl::FullyEncoded))) << "Reload goes to the failed page";
    // An unreachable page's error page shows under its address; one that replaces a
    // server's answer has the engine's data: address (Qt WebEngine keeps no other there).
    if (QByteArray(error).startsWith('-')) {
        // Reached for the engine's network errors, which are negative, such as "-102". An HTTP
        // status such as "404" has no minus sign and skips the address check.
        EXPECT_EQ(QUrl(window->GetBrowser()->url()), QUrl(url));
    }
    // Waiting for a size of exactly one means that a failure reported twice does not pass.
    ASSERT_TRUE(waitFor([&] { return loadErrorLines().size() == 1; })) << loadErrorLines().join("\n").toStdString();
    EXPECT_TRUE(loadErrorLines()[0].startsWith(QStringLiteral("OnBrowserLoadError: %1 ").arg(error)))
        << loadErrorLines()[0].toStdString();
    EXPECT_TRUE(window->HasFirstShowFailedUrl());
    window->CloseBrowser(true);
}

// A service page the server answers with an HTTP error status shows the error page with the
// status instead of the server's bare answer.
TEST_F(BrowserWindowTest, HttpErrorStatusesShowTheErrorPageWithTheStatus) {
    ASSERT_TRUE(init());
    // Both addresses belong to the service, so the windows may load them, and the server does
    // answer. What turns the answer into the error page is its status: 404 for an unknown path,
    // 401 for a call without a session.
    expectErrorPage(url("/no/such/page"), "HTTP 404", "404");
    expectErrorPage(url("/api/v3/userinfo"), "HTTP 401", "401");
}

// A service the network cannot reach shows the error page with the reason.
TEST_F(BrowserWindowTest, ARefusedConnectionShowsTheErrorPageWithItsReason) {
    const QString refusing = refusingUrl("");
    serveFrom(refusing);
    ASSERT_TRUE(init());
    // The engine reports refused connections as -102. The slash is added because refusingUrl was
    // given an empty path.
    expectErrorPage(refusing + "/", "ERR_CONNECTION_REFUSED", "-102");
}

TEST_F(BrowserWindowTest, AnUnknownHostShowsTheErrorPageWithItsReason) {
    // The top-level domain invalid is reserved and never resolves, so the lookup fails on any
    // network.
    serveFrom("http://no-such-host.invalid");
    ASSERT_TRUE(init());
    expectErrorPage("http://no-such-host.invalid/", "ERR_NAME_NOT_RESOLVED", "-105");
}

TEST_F(BrowserWindowTest, AnUntrustedCertificateShowsTheErrorPageWithItsReason) {
    devcloud::testing::DevCloud untrusted;  // its own test CA, which the engine does not trust
    ASSERT_TRUE(untrusted.start()) << untrusted.error();
    // This server is made the service itself, so the page is allowed in the window and the
    // certificate is what stops it.
    serveFrom(q(untrusted.url()));
    ASSERT_TRUE(init());
    expectErrorPage(q(untrusted.url()) + "/", "ERR_CERT_AUTHORITY_INVALID", "-202");
}

// A start page the server answers with an error status leaves the user a way on: the
// error page with the status, whose Reload brings the start page once the server gives it.
TEST_F(BrowserWindowTest, AStartPageAnsweredWithAnErrorStatusShowsTheErrorPageAndItsReload) {
    ASSERT_TRUE(init());
    // The fault has to be in place before the window asks for the start page. A positive return
    // value means that it was accepted.
    ASSERT_GT(cloud_.addFault(devcloud::testing::callFault("startPage", "status", 0)), 0);
    KxBrowserWindow* main = open(KContext::StartUrl(url(""), 1), KxBrowserWindow::MainKind);
    ASSERT_TRUE(waitFor([&] { return pageText(main).contains("HTTP 500"); })) << pageText(main).toStdString();
    const QString text = pageText(main);
    EXPECT_TRUE(text.contains("Server error") && text.contains("Reload")) << text.toStdString();
    EXPECT_FALSE(text.contains("serverError")) << "the server's own answer is gone";
    EXPECT_TRUE(waitFor([&] { return main->isVisible(); }));
    EXPECT_TRUE(main->HasFirstShowFailedUrl());

    // Cleared before the click; otherwise the reload would run into the same fault again.
    ASSERT_TRUE(cloud_.clearFaults());
    ASSERT_TRUE(runJs(main, "document.querySelector('a.primary').click();"));
    // Both conditions are needed: the text of a page that gives no answer is empty, and so lacks
    // "HTTP 500" without the reload having worked.
    EXPECT_TRUE(waitFor([&] { return !main->HasFirstShowFailedUrl() && !pageText(main).contains("HTTP 500"); }))
        << pageText(main).toStdString();
    EXPECT_TRUE(pageText(main).contains("Sign in")) << pageText(main).toStdString();
}

// The main window's first load with a check due asks the portal once, as an automatic check.
TEST_F(BrowserWindowTest, TheMainWindowsFirstLoadStartsTheAutomaticUpdateCheck) {
    cloud_.exportCaBundle();
    ASSERT_TRUE(init());
    // The cookie must be in the engine's store before the first load, so that the start page opens
    // for the seeded user.
    ASSERT_TRUE(qorwork::testing::setEngineCookie(QUrl(url("/")), "qor_sid", "sid-ada"));
    QStringList statuses;
    // Connected before the window opens, because the check starts with that window's first load
    // and "checking" would otherwise be missed.
    QObject::connect(context_->Addons()->AutoUpdater(), &KAutoUpdater::CheckUpdateStatus, context_->Addons()->AutoUpdater(),
                     [&statuses](const QJsonObject& event) { statuses << event.value("status").toString(); });
    openLoaded(url("/"), KxBrowserWindow::MainKind);
    // Also ends on an error, so that a failed check shows its statuses at once instead of running
    // into the timeout.
    ASSERT_TRUE(waitFor([&] { return statuses.contains("noNewVersion") || statuses.contains("checkingError"); }))
        << statuses.join(",").toStdString();
    // The exact list shows that the check ran once: a second one would add another "checking".
    EXPECT_EQ(statuses, QStringList({"checking", "noNewVersion"}));
    const Json::Value queries = cloud_.updatePackageLog()["queries"];
    ASSERT_EQ(queries.size(), 1u);
    // The server's log has the query as it was sent; manual=0 marks a check that no user asked
    // for.
    EXPECT_NE(queries[0].asString().find("manual=0"), std::string::npos) << queries[0].asString();
}

TEST_F(BrowserWindowTest, PopupsOpenInAWindowOrNotAtAll) {
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openLoaded(url("/"), KxBrowserWindow::MainKind);
    // Taken with the main window already open, so the count at the end has to grow by just the one
    // allowed popup.
    const int before = browserWindows().size();
    recordReports();
    // Refused ones first: the allowed popup afterwards shows that they came to nothing.
    ASSERT_TRUE(runJs(main, "window.open('qorbogus:thing'); window.open('file:///etc/hostname');"
                            "window.open('javascript:1');"));
    // A navigation to a scheme nobody handles goes nowhere: the page stays.
    const QString address = main->GetBrowser()->url();
    // The script itself succeeds; it is the navigation that is refused. The address saved before
    // it is compared at the end.
    ASSERT_TRUE(runJs(main, "location.href = 'qorbogus:elsewhere';"));
    ASSERT_TRUE(runJs(main, QStringLiteral("window.open('%1')").arg(url("/view/p/doc-1"))));
    KxBrowserWindow* popup = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (KxBrowserWindow* w : browserWindows()) {
            // A new window can exist for a moment without a browser, so the pointer is tested
            // before isPopup.
            if (w != main && w->GetBrowser() && w->GetBrowser()->isPopup()) popup = w;
        }
        return popup != nullptr;
    }));
    EXPECT_EQ(popup->Kind(), KxBrowserWindow::PlainKind);
    EXPECT_TRUE(waitFor([&] { return popup->GetBrowser()->url().contains("/view/p/doc-1"); }));
    EXPECT_TRUE(waitFor([&] { return popup->isVisible(); }));
    EXPECT_NE(popup->TitleBar(), nullptr) << "a plain window has the client's title bar";
    EXPECT_EQ(context_->WindowManager()->FindWindowByBrowser(popup->GetBrowser()->identifier()), popup);
    // Zero means that the popup has been matched to its window and that the refused ones left no
    // entry behind.
    EXPECT_EQ(context_->WindowManager()->PendingPopupCount(), 0);
    // Refusals are reported when decided; the others never navigate, so never open.
    EXPECT_TRUE(waitFor([&] {
        return refusalLines().contains(R"([browser] popup refused: "qorbogus")") &&
               refusalLines().contains(R"([browser] scheme refused: "qorbogus")");
    })) << refusalLines().join('\n').toStdString();
    // Lets queued work run first, so a window that was opened late for a refused popup would be in
    // the count below.
    ASSERT_TRUE(qor::testing::postedEventsDelivered(30s)) << "what the decisions queued has run";
    EXPECT_EQ(browserWindows().size(), before + 1) << "only the in-window popup opened";
    EXPECT_EQ(main->GetBrowser()->url(), address);
    reports_.reset();

    // The window deletes itself when its browser has closed, and the guarded pointer turns null at
    // that moment.
    QPointer<KxBrowserWindow> watched = popup;
    popup->CloseBrowser(true);
    EXPECT_TRUE(waitFor([&] { return watched.isNull(); })) << "the window ends with its browser";
    EXPECT_EQ(context_->WindowManager()->MainWindow(), main);
}

// A client window shows only the service's pages. A foreign page that a popup, a popup's
// script on its opener or a link aimed at the top window would bring into a client window
// opens in the desktop's browser instead, and the window keeps its page.
TEST_F(BrowserWindowTest, ForeignPagesOpenInTheDesktopsBrowserNotInAClientWindow) {
    // The desktop's browser: a recording xdg-open first on PATH.
    const QString bin = q(env_.root()) + "/desktop";
    const QString opened = q(env_.tmp()) + "/opened";
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_TRUE(qorwork::testing::writeFile(bin + "/xdg-open",
                                            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(opened).toUtf8()));
    // Without the execute permission the script would be passed over in the search along PATH.
    ASSERT_TRUE(QFile::setPermissions(bin + "/xdg-open", QFile::ReadOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ":" + path);
    // The environment belongs to the whole process, so PATH is put back on each way out, including
    // the early return of a failed ASSERT.
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
    const auto wasOpened = [&](const QString& address) {
        // Polls, because the script runs in a process of its own. Whole lines are compared, so an
        // address that merely starts with the expected one does not count.
        return waitFor([&] { return qorwork::testing::readFile(opened).split('\n').contains(address); });
    };

    ASSERT_TRUE(init());
    KxBrowserWindow* main = openLoaded(url("/"), KxBrowserWindow::MainKind);
    const QString page = main->GetBrowser()->url();
    const int before = browserWindows().size();
    // The same server under another name is another origin.
    const QString foreign = q(cloud_.url()).replace("127.0.0.1", "localhost");

    // On the service's own host this path would open in a client window; under the foreign name
    // the same path must go to the desktop's browser.
    ASSERT_TRUE(runJs(main, QStringLiteral("window.open('%1/view/p/doc-1')").arg(foreign)));
    EXPECT_TRUE(wasOpened(foreign + "/view/p/doc-1")) << "a popup to a foreign in-window path";

    ASSERT_TRUE(runJs(main, QStringLiteral("var a = document.createElement('a'); a.href = '%1/top';"
                                           "a.target = '_top'; document.body.appendChild(a); a.click();")
                                .arg(foreign)));
    EXPECT_TRUE(wasOpened(foreign + "/top")) << "a link aimed at the top window";

    // The allowed counterpart: the same path on the service's origin opens a client window, which
    // is then used for the opener case.
    ASSERT_TRUE(runJs(main, QStringLiteral("window.open('%1')").arg(url("/view/p/doc-1"))));
    KxBrowserWindow* popup = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (KxBrowserWindow* w : browserWindows()) {
            if (w != main && w->GetBrowser() && w->GetBrowser()->url().contains("/view/p/doc-1")) popup = w;
        }
        return popup != nullptr;
    })) << "the service's own popup opens in a client window";
    // Here the navigation of the main window is started by a script in another window, which is a
    // different route from the link above and has to meet the same rule.
    ASSERT_TRUE(runJs(popup, QStringLiteral("opener.location = '%1/opener'").arg(foreign)));
    EXPECT_TRUE(wasOpened(foreign + "/opener")) << "a popup's script on its opener";

    ASSERT_TRUE(qor::testing::postedEventsDelivered(30s));
    EXPECT_EQ(browserWindows().size(), before + 1) << "only the service's popup opened";
    EXPECT_EQ(main->GetBrowser()->url(), page) << "the main window keeps the service's page";
    // A last pass over the open windows, the popup included. The foreign pages differ from the
    // service's by the host name localhost, so that name must not appear in an address.
    for (KxBrowserWindow* w : browserWindows()) {
        EXPECT_FALSE(w->GetBrowser() && w->GetBrowser()->url().contains("localhost")) << w->GetBrowser()->url().toStdString();
    }
}

TEST_F(BrowserWindowTest, ARendererCrashShowsTheCrashPageForTheSameAddress) {
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openLoaded(url("/"), KxBrowserWindow::MainKind);
    const QString address = main->GetBrowser()->url();
    qint64 pid = webView(main)->page()->renderProcessPid();
    // Required before the kill below: a pid of 0 or less would address a group of processes
    // instead of the renderer.
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the renderer ends without any clean-up, as in a real crash.
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return pageText(main).contains("Aw, Snap!"); }));
    QString text = pageText(main);
    EXPECT_TRUE(text.contains(address)) << text.toStdString();
    EXPECT_TRUE(text.contains("Try exit and reopen this application."));
    // The crash page takes the place of the content while the window still reports the address
    // that crashed.
    EXPECT_EQ(main->GetBrowser()->url(), address);
    EXPECT_NE(webView(main)->page()->renderProcessPid(), pid) << "a new renderer shows the page";
}

TEST_F(BrowserWindowTest, SignInOnTheLoginPageHandsOverToTheMainWindowWithTheSession) {
    // Switches the login window on in the configuration. The context from SetUp was built with the
    // old file, so it is destroyed and a new one made before init().
    writeConfig(true);
    context_.reset();
    context_ = std::make_unique<KContext>(app_);
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openLoaded(url("/"), KxBrowserWindow::MainKind);
    ASSERT_TRUE(waitFor([&] { return main->isVisible(); }));
    context_->OnLogout(QString());
    KxBrowserWindow* login = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (KxBrowserWindow* w : browserWindows()) {
            // Visibility is part of the condition, so a login window that exists but has not been
            // shown yet does not end the wait.
            if (w->Kind() == KxBrowserWindow::LoginKind && w->isVisible()) login = w;
        }
        return login != nullptr;
    }));
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(login->TitleBar(), nullptr) << "the login page brings its own chrome";
    // Signing out has removed the session, so an id found further down must come from the new
    // sign-in.
    EXPECT_TRUE(context_->Cookies()->GetSid().isEmpty());

    ASSERT_TRUE(runJs(login, "document.getElementById('account').value = '7';"
                             "document.getElementById('password').value = 'secret';"
                             "document.getElementById('signin').submit();"));
    QString sid;
    // The assignment inside the condition keeps the id from the poll that succeeded. Polling is
    // needed because the form's answer and its cookie arrive some time after the script has
    // returned.
    ASSERT_TRUE(waitFor([&] { return !(sid = context_->Cookies()->GetSid()).isEmpty(); }))
        << "devcloud's sign-in leaves qor_sid in the browser's store";
    EXPECT_TRUE(sid.startsWith("sid-"));

    // The page tells the client it has signed in; the main window loads and takes over.
    QPointer<KxBrowserWindow> watched = login;
    // The test makes this call in the page's place, after the cookie is there, since the main
    // window loads with that session.
    context_->OnLoginFromLanding(QString());
    EXPECT_TRUE(waitFor([&] { return watched.isNull(); })) << "the login window ends";
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(waitFor([&] { return pageText(main).contains("Ada Demo"); })) << "the main page is signed in";
}

TEST_F(BrowserWindowTest, CtrlShiftIOpensTheDeveloperToolsThatEndWithTheWindow) {
    ASSERT_TRUE(init());
    KxBrowserWindow* window = openLoaded(url("/"), KxBrowserWindow::PlainKind);
    QWebEngineView* view = webView(window);
    // The view hands its keyboard focus to an inner widget that exists once the page is being
    // rendered. Key events have to be sent to that widget to go the way real ones do.
    ASSERT_TRUE(waitFor([&] { return view->focusProxy() != nullptr; }));
    QWidget* keys = view->focusProxy();
    // Alt is held in addition to Ctrl and Shift, and the shortcut still has to work.
    QTest::keyPress(keys, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    QTest::keyRelease(keys, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    ASSERT_TRUE(waitFor([&] { return window->IsDevToolsOpen(); }));
    QWidget* tools = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // The tools' window is looked up by its title among the visible top-level widgets.
        if (w->windowTitle() == "Developer Tools - QorWork" && w->isVisible()) tools = w;
    }
    ASSERT_NE(tools, nullptr);

    // Closing may delete the window or just hide it, so it is watched through a guarded pointer
    // and either outcome is accepted below.
    QPointer<QWidget> toolsWindow = tools;
    tools->close();
    ASSERT_TRUE(waitFor([&] { return !window->IsDevToolsOpen(); })) << "closing the tools' window closes them";
    EXPECT_TRUE(toolsWindow.isNull() || !toolsWindow->isVisible());

    // Open again; closing the page's browser takes its tools along, and the window ends
    // once both have gone.
    QTest::keyRelease(keys, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    // This time a key release was sent without a press, and it opens the tools: the shortcut acts
    // on release.
    ASSERT_TRUE(waitFor([&] { return window->IsDevToolsOpen(); }));
    QPointer<KxBrowserWindow> watched = window;
    window->CloseBrowser(true);
    EXPECT_TRUE(waitFor([&] { return watched.isNull(); }));
}

TEST_F(BrowserWindowTest, DraggableRegionsOfThePageMoveTheWindow) {
    ASSERT_TRUE(init());
    KxBrowserWindow* window = openLoaded(
        "data:text/html,<body style='margin:0'><div style='-webkit-app-region:drag;height:50px'>"
        "<span style='-webkit-app-region:no-drag;display:inline-block;width:40px;height:20px'>x</span>"
        "</div><p>page</p></body>",
        KxBrowserWindow::MainKind);
    // The page reports its regions some time after the load, so the first non-empty one is
    // awaited.
    ASSERT_TRUE(waitFor([&] { return !window->DraggableRegion().isEmpty(); }));
    QRegion region = window->DraggableRegion();
    // The strip covers rows 0 to 49, so y 10 and y 49 are inside and y 60 is below it. The no-drag
    // span takes the top left 40 by 20 pixels, which makes 10, 10 a hole while 200, 10 lies to the
    // right of it.
    EXPECT_TRUE(region.contains(QPoint(200, 10)));
    EXPECT_TRUE(region.contains(QPoint(200, 49)));
    EXPECT_FALSE(region.contains(QPoint(200, 60))) << "below the strip the page is page";
    EXPECT_FALSE(region.contains(QPoint(10, 10))) << "a no-drag element inside is cut out";
}

TEST_F(BrowserWindowTest, FilesDraggedOntoTheMainWindowReplaceTheList) {
    ASSERT_TRUE(init());
    QStringList received;
    int deliveries = 0;
    // Counts deliveries besides keeping the files, so that a list that is replaced can be told
    // from one that grows.
    KBrowserHandler::SetDragFilesReceiver([&](const QStringList& files) {
        received = files;
        ++deliveries;
    });
    KxBrowserWindow* main = openLoaded(url("/"), KxBrowserWindow::MainKind);
    KxBrowserWindow* plain = openLoaded(url("/cts"), KxBrowserWindow::PlainKind);
    // Builds the drag-enter event a desktop would send. Event and mime data live on the stack,
    // which works because sendEvent returns after the event has been handled.
    auto drag = [](KxBrowserWindow* window, const QStringList& paths) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
        mime.setUrls(urls);
        QDragEnterEvent event(QPoint(20, 20), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(webView(window), &event);
    };
    // The plain window goes first: had its file been collected, it would appear in the first
    // delivery or as one of its own.
    drag(plain, {"/tmp/a.txt"});
    drag(main, {"/tmp/b.txt", "/tmp/c.txt"});
    ASSERT_TRUE(waitFor([&] { return deliveries == 1; }));
    EXPECT_EQ(received, QStringList({"/tmp/b.txt", "/tmp/c.txt"})) << "the plain window's files are not collected";
    drag(main, {"/tmp/d.txt"});
    ASSERT_TRUE(waitFor([&] { return deliveries == 2; }));
    // The second drag gives d.txt alone; b.txt and c.txt from the first are not carried over.
    EXPECT_EQ(received, QStringList({"/tmp/d.txt"}));
}

TEST_F(BrowserWindowTest, TheTitleBarDragsMaximizesAndClosesAPlainWindow) {
    ASSERT_TRUE(init());
    KxBrowserWindow* window = openLoaded(url("/"), KxBrowserWindow::PlainKind);
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    KxWindowTitleBar* bar = window->TitleBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->height(), 26);
    KxHitTestEvent hit;
    // The title bar writes its answer into the event while sendEvent runs, so the result can be
    // read right after.
    QCoreApplication::sendEvent(bar, &hit);
    EXPECT_EQ(hit.result, KxHitTestEvent::kCaption) << "empty title-bar space is caption";

    // The page hears of the window's state changes through its listeners.
    struct Events : qor::browser::QueryCallback {
        QStringList* seen;
        QString name;
        // Called once for each event pushed to the listener, so the list records both the order of
        // the state changes and any repetition.
        void success(const QString&) override { seen->append(name); }
        void failure(int, const QString&) override {}
    };
    QStringList seen;
    const int browserId = window->GetBrowser()->identifier();
    qor::browser::Frame frame;
    // The query goes straight to the handler without a page behind it, so the frame is given the
    // service's address to have an origin the handler accepts.
    frame.url = QUrl(url("/"));
    qint64 queryId = 1;
    for (const char* name : {"browserWindow.maximize", "browserWindow.unmaximize"}) {
        auto events = std::make_shared<Events>();
        events->seen = &seen;
        events->name = name;
        // Each listener has its own query id and its own callback object with the event's name,
        // but both write to the same list.
        ASSERT_TRUE(KListenerQueryHandler::Instance()->onQuery(
            browserId, frame, queryId++, QStringLiteral(R"({"query": "addListener", "args": ["%1"]})").arg(name), true,
            events));
    }

    bar->onMaximize();
    // The window system carries out the change later, so the state is awaited before the button
    // and the shadow are checked.
    ASSERT_TRUE(waitFor([&] { return window->isMaximized(); }));
    EXPECT_TRUE(bar->IsShowingRestore());
    EXPECT_FALSE(window->Shadow()->isVisible()) << "a maximized window has no shadow";
    // The same slot restores the window now, because it decides by the current state.
    bar->onMaximize();
    ASSERT_TRUE(waitFor([&] { return !window->isMaximized(); }));
    EXPECT_FALSE(bar->IsShowingRestore());
    // Exactly one event for each change, in order; a repeated notification would make the list
    // longer.
    EXPECT_EQ(seen, QStringList({"browserWindow.maximize", "browserWindow.unmaximize"}));

    QPointer<KxBrowserWindow> watched = window;
    bar->onClose();
    EXPECT_TRUE(waitFor([&] { return watched.isNull(); })) << "close runs the page's unload and ends the window";
}

}  // namespace

namespace {

TEST_F(BrowserWindowTest, AWindowsPageReachesTheNativeApiAndHearsItsWindowsEvents) {
    ASSERT_TRUE(init());
    // The bridge test page brings the helpers listen and invoke and the arrays results and events
    // that are used below.
    KxBrowserWindow* window = openLoaded(url("/bridge-test/"), KxBrowserWindow::PlainKind);
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    // The value is JSON text, hence the inner quotes.
    ASSERT_TRUE(waitFor([&] { return jsJson(window, "typeof qorNimbo") == "\"object\""; }));
    ASSERT_TRUE(runJs(window, "listen('browserWindow.maximize'); invoke('no.such.api', {});"));
    QString reply;
    // Keeps the last text polled in reply, so the failure message shows how far the slot had got.
    // Slot 0 is the page's first invoke.
    ASSERT_TRUE(waitFor([&] { return (reply = jsJson(window, "window.results[0]")).contains("\"done\":true"); }))
        << reply.toStdString();
    EXPECT_TRUE(reply.contains("\"err\"")) << "an answer with a result code: " << reply.toStdString();

    // Comes after the reply on purpose: the listen call was made before that invoke, so its
    // listener has had time to register. The value 3 asks for the maximized state, as the awaited
    // event shows.
    window->Show(3);
    EXPECT_TRUE(waitFor([&] { return jsJson(window, "window.events").contains("browserWindow.maximize"); }))
        << "the page hears that its window was maximized";
}

}  // namespace
