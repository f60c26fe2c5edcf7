// The start page, the window manager and the main window against devcloud's pages, and
// the exit path that closes them and ends the event loop; the context's end after its
// pool tasks.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <memory>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcookies.h"
#include "qorwork/src/context/knetwork.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxwindowmanager.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::waitFor;

// The value joins with ? when the URL has no query and with & when it has one; a path and its
// trailing slash stay as they are.
TEST(StartUrl, FreshValueAfterTheRightSeparator) {
    EXPECT_EQ(KContext::StartUrl("https://work.example", 1700000000), "https://work.example?_=1700000000");
    EXPECT_EQ(KContext::StartUrl("https://work.example/app/", 5), "https://work.example/app/?_=5");
    EXPECT_EQ(KContext::StartUrl("https://work.example/?team=1", 5), "https://work.example/?team=1&_=5")
        << "a main URL with a query gets the value after &";
}

// Builds a context on a configuration that points at devcloud but does not initialise it. Each
// test calls init() itself, which leaves room to change the context first, as SetAutoRun and
// useConfig do.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        // An empty string means success; anything else is the error text.
        QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud_.caPath()));
        ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
        app_ = q(env_.root()) + "/app";
        QDir().mkpath(app_);
        ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        ASSERT_TRUE(qorwork::testing::writeFile(app_ + "/qorwork.json",
                                                QStringLiteral(R"({"main": "%1"})").arg(q(cloud_.url())).toUtf8()));
        // The context is built on app_, so the configuration file has to be written before this
        // line.
        context_ = std::make_unique<KContext>(app_);
    }
    // ShutdownCef must come before the context is deleted. The pointer is null when SetUp failed
    // early or a test has already ended the context itself.
    void TearDown() override {
        if (context_) context_->ShutdownCef();
        context_.reset();
    }
    bool init() {
        qor::browser::Settings settings;
        context_->FillCefSettings(settings);
        // Static storage keeps the argument strings valid after init() returns, for anything Init
        // starts that holds on to them. The array ends in a null pointer, as argv must, and the
        // count of 1 leaves it out.
        static char program[] = "qorwork_core_test";
        static char* argv[] = {program, nullptr};
        return context_->Init({1, argv}, settings, nullptr);
    }
    // Needs a successful init() first. The fixed value 1 makes the address predictable: the main
    // URL followed by ?_=1.
    KxBrowserWindow* openMain() {
        return context_->WindowManager()->CreateWindow(context_->Configs()->MainWindowSize(),
                                                       KContext::StartUrl(context_->Configs()->MainUrl(), 1), 0);
    }

    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    QString app_;
    std::unique_ptr<KContext> context_;
};

TEST_F(WindowTest, MainWindowShowsAtItsFirstLoadEndAndExitClosesEverything) {
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openMain();
    EXPECT_EQ(context_->WindowManager()->MainWindow(), main) << "the first window is the main window";
    EXPECT_FALSE(main->isVisible()) << "hidden until its page has loaded";
    ASSERT_TRUE(waitFor([&] { return main->isVisible(); }));
    EXPECT_EQ(cloud_.count("startPage"), 1);
    ASSERT_NE(main->GetBrowser(), nullptr);
    EXPECT_EQ(context_->WindowManager()->FindWindowByBrowser(main->GetBrowser()->identifier()), main);
    // An identifier no browser has yields null and not the main window.
    EXPECT_EQ(context_->WindowManager()->FindWindowByBrowser(-1), nullptr);

    main->close();
    EXPECT_FALSE(main->isVisible()) << "closing the main window only hides it";
    // Closing leaves the window registered with its browser, so only the exit path below really
    // ends it.
    EXPECT_EQ(context_->WindowManager()->MainWindow(), main);

    // The last window's end quits the application, which ends every running loop.
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    // OnExit is posted so that it runs inside the loop. A quit issued before exec() would be lost,
    // and the loop would then run until the guard timer fires.
    QTimer::singleShot(0, [&] { context_->OnExit(); });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_LT(timer.elapsed(), 30000) << "the loop ended when the last window closed";
    EXPECT_TRUE(context_->IsExiting());
    // The browser may finish closing after the loop has ended, so this waits instead of checking
    // once.
    EXPECT_TRUE(waitFor([&] { return context_->WindowManager()->MainWindow() == nullptr; }))
        << "the exit path closes the main window's browser";
}

TEST_F(WindowTest, ExitDoesNotWaitForeverOnAPageThatNeverUnloads) {
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openMain();
    ASSERT_TRUE(waitFor([&] { return main->isVisible(); }));
    bool loaded = false;
    // The window became visible at its first load end, which is therefore over by now; the next
    // signal belongs to the page loaded below.
    QObject::connect(main, &KxBrowserWindow::browserLoadEnd, [&] { loaded = true; });
    // The page's beforeunload handler loops forever, so it can never agree to be closed. The exit
    // path has to give up on it after a while.
    main->Load("data:text/html,<script>window.onbeforeunload = function () { for (;;) {} };</script>hung");
    ASSERT_TRUE(waitFor([&] { return loaded; }));

    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    QTimer::singleShot(0, [&] { context_->OnExit(); });
    // The guard is set to twice the allowed 30 seconds, so an exit that is merely too slow still
    // ends by itself and is caught by the time check.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_LT(timer.elapsed(), 30000);
    EXPECT_TRUE(waitFor([&] { return context_->WindowManager()->MainWindow() == nullptr; }));
}

// An API whose pool task runs until the network's requests are aborted, as a conversion's
// service calls would, then answers; it notes whether its object was still there.
class KApiPoolProbe : public KApiImpl {
public:
    // Shared by the test, the API object and the pool task, so it can still be read after the
    // object is deleted. The flags are atomic because the pool thread writes them while the test's
    // thread reads them.
    struct Record {
        std::atomic<bool> started{false};
        std::atomic<bool> objectGone{false};
        std::atomic<bool> answered{false};
        std::atomic<bool> answeredAfterObjectGone{false};
    };

    KApiPoolProbe(std::shared_ptr<Record> record, KNetwork* network)
        : KApiImpl(QStringLiteral("test.poolProbe")), record_(std::move(record)), network_(network) {}
    // The destructor's only job is to leave a trace: the task and the test learn from this flag
    // that the object is gone.
    ~KApiPoolProbe() override { record_->objectGone = true; }

    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        // The connection and the task each hold the semaphore, so neither depends on the other's
        // lifetime.
        auto aborted = std::make_shared<QSemaphore>();
        // Connected before the task starts, so no abort can slip by; one that comes early is kept
        // as a count, and tryAcquire then returns at once. With no context object the lambda runs
        // directly in the emitting thread and needs no event loop.
        QObject::connect(network_, &KNetwork::onAbort, [aborted] { aborted->release(); });
        // The task keeps its own reference to the record but only a raw this, which is valid just
        // as long as the context waits for its pool tasks before deleting the API objects.
        QThreadPool::globalInstance()->start([this, record = record_, aborted, browserId, queryId] {
            record->started = true;
            // The 30-second limit keeps a missing abort from blocking the pool for good.
            aborted->tryAcquire(1, 30000);
            // Checked through the record and not through this, since CallbackResult is a member
            // call and must not run on a deleted object.
            if (record->objectGone) {
                record->answeredAfterObjectGone = true;
                return;
            }
            CallbackResult(browserId, queryId, 0);
            record->answered = true;
        });
    }

private:
    std::shared_ptr<Record> record_;
    KNetwork* network_;
};

TEST_F(WindowTest, TheContextsEndLetsPoolTasksFinishBeforeTheApiObjectsGo) {
    ASSERT_TRUE(init());
    auto record = std::make_shared<KApiPoolProbe::Record>();
    ASSERT_TRUE(context_->ApiProxy()->Register(new KApiPoolProbe(record, context_->Network())));
    context_->ApiProxy()->InvokeApi(QStringLiteral("test.poolProbe"), QJsonObject(), 1, 1);
    // Ending the context before the task has begun would prove nothing, so the test first waits
    // until it is running.
    ASSERT_TRUE(waitFor([&] { return record->started.load(); }));
    context_->ShutdownCef();
    context_.reset();
    // The three flags together fix the order: the abort released the task, it answered while its
    // object was alive, and the object was deleted afterwards.
    EXPECT_TRUE(record->answered);
    EXPECT_FALSE(record->answeredAfterObjectGone);
    EXPECT_TRUE(record->objectGone);
}

TEST_F(WindowTest, SilentStartKeepsTheMainWindowHiddenUntilReopened) {
    // Has to be set before init() and before the window is created.
    context_->SetAutoRun(true);
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openMain();
    bool loaded = false;
    QObject::connect(main, &KxBrowserWindow::browserLoadEnd, [&] { loaded = true; });
    // Load end is the moment at which a normal start shows the window, so only after it does
    // staying hidden mean anything.
    ASSERT_TRUE(waitFor([&] { return loaded; }));
    EXPECT_FALSE(main->isVisible()) << "a silent start shows no window";
    // The slot is called by name, so renaming it or changing its parameter breaks this at run time
    // and not at compile time. Both sides are on one thread, so the call is done before the next
    // line.
    QMetaObject::invokeMethod(main, "onAppReopen", Q_ARG(QString, "qorwork"));
    EXPECT_TRUE(main->isVisible()) << "a second instance shows it";
    context_->WindowManager()->CloseAll();
    EXPECT_TRUE(waitFor([&] { return context_->WindowManager()->MainWindow() == nullptr; }));
}

}  // namespace

namespace {

// Adds a log capture, because an ignored second call to OnLogout or OnLoginFromLanding shows only
// in the log.
class SignOutTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        messages_ = std::make_unique<qorwork::testing::LogCapture>();
    }
    // Windows are closed, and their end awaited, before the base class shuts the context down. The
    // window manager is checked too, since a test can fail before init(). The capture goes last
    // and so still covers the shutdown.
    void TearDown() override {
        if (context_ && context_->WindowManager()) {
            context_->WindowManager()->CloseAll();
            waitFor([&] { return context_->WindowManager()->MainWindow() == nullptr; });
        }
        WindowTest::TearDown();
        messages_.reset();
    }
    // A new context whose configuration adds `members` to the main URL.
    void useConfig(const QString& members) {
        // members is raw JSON without braces: "loginwindow": true gives {"main": "<url>",
        // "loginwindow": true}. Both placeholders are filled in one pass, so a percent sign in the
        // URL is not taken for one.
        ASSERT_TRUE(qorwork::testing::writeFile(
            app_ + "/qorwork.json", QStringLiteral(R"({"main": "%1", %2})").arg(q(cloud_.url()), members).toUtf8()));
        // The old context is deleted before the new one is built, so two never exist at once. Call
        // this before init(), because the new context starts uninitialised.
        context_.reset();
        context_ = std::make_unique<KContext>(app_);
    }
    void useLoginWindow() { useConfig(R"("loginwindow": true)"); }
    KxBrowserWindow* openMainAndWait() {
        KxBrowserWindow* main = openMain();
        // The result of the wait is dropped; callers assert isVisible() themselves.
        waitFor([&] { return main->isVisible(); });
        return main;
    }
    std::unique_ptr<qorwork::testing::LogCapture> messages_;
};

TEST_F(SignOutTest, WithoutLoginWindowTheMainWindowStaysAndASecondLogoutIsIgnored) {
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openMainAndWait();
    ASSERT_TRUE(main->isVisible());
    // Hidden first, so that the visibility checked below can only come from OnLogout.
    main->hide();
    context_->OnLogout(QString());
    EXPECT_FALSE(context_->IsLoggedIn());
    EXPECT_FALSE(context_->IsOnline());
    EXPECT_TRUE(main->isVisible()) << "shown again, restored and active";
    // The first logout must be acted on although the test has not signed in before; only the
    // repeat is ignored.
    EXPECT_FALSE(messages_->contains("Already logout, Ignore this call"));
    context_->OnLogout(QString());
    EXPECT_TRUE(messages_->contains("Already logout, Ignore this call"));
    EXPECT_EQ(context_->WindowManager()->MainWindow(), main);
    context_->OnLoginFromLanding("https://elsewhere.example/");
    EXPECT_TRUE(context_->IsLoggedIn());
    // A repeated sign-in is ignored even though its argument differs from the first.
    context_->OnLoginFromLanding(QString());
    EXPECT_TRUE(messages_->contains("Already login, Ignore this call"));
}

TEST_F(SignOutTest, LoginWindowOpensOnTheLoginPageAndEndsAfterSignIn) {
    useLoginWindow();
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openMainAndWait();
    ASSERT_TRUE(main->isVisible());
    context_->OnLogout(QString());
    ASSERT_TRUE(waitFor([&] { return cloud_.count("signInPage") == 1; })) << "the login window loads main URL + /cts";
    KxBrowserWindow* login = nullptr;
    ASSERT_TRUE(waitFor([&] {
        // MainWindow() still means the main window, so the login window is searched for among all
        // top-level widgets. The cast gives null for widgets of other types.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* b = qobject_cast<KxBrowserWindow*>(w);
            if (b && b->Kind() == KxBrowserWindow::LoginKind && b->isVisible()) login = b;
        }
        return login != nullptr;
    }));
    // The expected size goes through the same WindowSize helper, so any adjustment it makes
    // applies to both sides.
    EXPECT_EQ(login->size(), KxBrowserWindow::WindowSize(QSize(420, 400)));
    EXPECT_FALSE(main->isVisible()) << "the login window hides the main window";

    // A QPointer turns null when its window is deleted, whereas the raw login pointer would be
    // left dangling.
    QPointer<KxBrowserWindow> watched = login;
    context_->OnLogin();
    // OnLogin alone does not end the login window; the main window's next load does. The value 2
    // gives an address different from the one first opened with 1.
    main->Load(KContext::StartUrl(context_->Configs()->MainUrl(), 2));
    EXPECT_TRUE(waitFor([&] { return watched.isNull(); })) << "the login window ends once the main window has loaded";
    EXPECT_TRUE(main->isVisible());
}

// A client of channel 3, signed in on its main page: the connectivity probe runs while
// the page shows, also after a link the client refused; when the service stops
// answering, the client goes offline (and the session's cookies go), and once it answers
// again the start page is loaded anew.
TEST_F(SignOutTest, ChannelThreeGoesOfflineWhileSignedInAndReloadsOnceTheServiceIsBack) {
    // The probe trusts this test's server by the configuration (the CA goes to Qt once
    // per process).
    useConfig(R"("channel": "orla", "ignorecertificateerrors": true)");
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openMainAndWait();
    ASSERT_TRUE(main->isVisible());
    context_->OnLogin();
    ASSERT_TRUE(qorwork::testing::setEngineCookie(QUrl(q(cloud_.url())), "qor_sid", "sid-ann"));
    qorwork::testing::releaseEnginePage();
    // Confirms that the session is there to begin with; otherwise the empty one expected after
    // going offline would prove nothing.
    ASSERT_EQ(context_->Cookies()->GetSid(), "sid-ann");

    // A link the client refuses (a scheme nothing opens) leaves the page as it was.
    auto* view = qobject_cast<QWebEngineView*>(main->GetBrowser()->view());
    ASSERT_NE(view, nullptr);
    bool started = false;
    // Connected before the script runs, so the start of the refused navigation cannot be missed.
    QObject::connect(view->page(), &QWebEnginePage::loadStarted, [&] { started = true; });
    view->page()->runJavaScript(QStringLiteral("location.href = 'qor-nothing:open';"));
    ASSERT_TRUE(waitFor([&] { return started; }));

    // The probe requests the same route as the page itself, so the count so far is the baseline.
    // Two more requests show that the probe repeats: from 3, the count must reach 5.
    const int64_t probed = cloud_.count("startPage");
    EXPECT_TRUE(waitFor([&] { return cloud_.count("startPage") >= probed + 2; })) << "the probe runs while signed in";
    // From here on requests for the start page are reset, so the probe fails until the faults are
    // cleared.
    ASSERT_GE(cloud_.addFault(devcloud::testing::callFault("startPage", "reset", 0)), 0);
    EXPECT_TRUE(waitFor([&] { return !context_->IsOnline(); }, 60000));
    EXPECT_TRUE(messages_->contains("offline"));
    EXPECT_TRUE(context_->Cookies()->GetSid().isEmpty()) << "an offline client of channel 3 keeps no session";

    bool reloaded = false;
    // Connected only once the client is offline and before the service returns, so the flag can be
    // set neither by the first load nor too late for the reload.
    QObject::connect(main, &KxBrowserWindow::browserLoadEnd, [&] { reloaded = true; });
    ASSERT_TRUE(cloud_.clearFaults());
    EXPECT_TRUE(waitFor([&] { return reloaded; }, 60000)) << "back online, the start page loads again";
    EXPECT_TRUE(messages_->contains("online"));
    EXPECT_TRUE(context_->IsSilentLogin());
}

}  // namespace
