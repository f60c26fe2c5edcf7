// The start page, the window manager and the main window against devcloud's pages, and
// the exit path that closes them and ends the event loop.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/kconfigs.h"
#include "qorwork/src/kcontext.h"
#include "qorwork/src/kxbrowserwindow.h"
#include "qorwork/src/kxwindowmanager.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::waitFor;

TEST(StartUrl, FreshValueAfterTheRightSeparator) {
    EXPECT_EQ(KContext::StartUrl("https://work.example", 1700000000), "https://work.example?_=1700000000");
    EXPECT_EQ(KContext::StartUrl("https://work.example/app/", 5), "https://work.example/app/?_=5");
    EXPECT_EQ(KContext::StartUrl("https://work.example/?team=1", 5), "https://work.example/?team=1&_=5")
        << "a main URL with a query gets the value after &";
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud_.caPath()));
        ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
        app_ = q(env_.root()) + "/app";
        QDir().mkpath(app_);
        ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        ASSERT_TRUE(qorwork::testing::writeFile(app_ + "/qorwork.json",
                                                QStringLiteral(R"({"main": "%1"})").arg(q(cloud_.url())).toUtf8()));
        context_ = std::make_unique<KContext>(app_);
    }
    void TearDown() override {
        if (context_) context_->ShutdownCef();
        context_.reset();
    }
    bool init() {
        qor::browser::Settings settings;
        context_->FillCefSettings(settings);
        static char program[] = "qorwork_core_test";
        static char* argv[] = {program, nullptr};
        return context_->Init({1, argv}, settings, nullptr);
    }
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
    EXPECT_EQ(context_->WindowManager()->FindWindowByBrowser(-1), nullptr);

    main->close();
    EXPECT_FALSE(main->isVisible()) << "closing the main window only hides it";
    EXPECT_EQ(context_->WindowManager()->MainWindow(), main);

    // The last window's end quits the application, which ends every running loop.
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    QTimer::singleShot(0, [&] { context_->OnExit(); });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_LT(timer.elapsed(), 30000) << "the loop ended when the last window closed";
    EXPECT_TRUE(context_->IsExiting());
    EXPECT_TRUE(waitFor([&] { return context_->WindowManager()->MainWindow() == nullptr; }))
        << "the exit path closes the main window's browser";
}

TEST_F(WindowTest, SilentStartKeepsTheMainWindowHiddenUntilReopened) {
    context_->SetAutoRun(true);
    ASSERT_TRUE(init());
    KxBrowserWindow* main = openMain();
    bool loaded = false;
    QObject::connect(main, &KxBrowserWindow::browserLoadEnd, [&] { loaded = true; });
    ASSERT_TRUE(waitFor([&] { return loaded; }));
    EXPECT_FALSE(main->isVisible()) << "a silent start shows no window";
    QMetaObject::invokeMethod(main, "onAppReopen", Q_ARG(QString, "qorwork"));
    EXPECT_TRUE(main->isVisible()) << "a second instance shows it";
    context_->WindowManager()->CloseAll();
    EXPECT_TRUE(waitFor([&] { return context_->WindowManager()->MainWindow() == nullptr; }));
}

}  // namespace
