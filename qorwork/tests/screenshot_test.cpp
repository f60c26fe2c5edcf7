// The screenshot service on a private X server: the dialog it opens is driven with
// XTest (a region dragged out, or Escape), the picture is checked on the clipboard pixel
// by pixel, and the main window is minimised for the shot and restored after it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>

#include "platform/clipshot/clipshot_dialog.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/addons/screenshot/kscreenshot.h"
#include "qorwork/src/api/kapiscreenshot.h"
#include "qorwork/src/api/testing/kapitestbench.h"
#include "qorwork/src/shell/kxbrowserwindow.h"

// X11 last: its macros (True, False, None) clash with Qt names.
#include "platform/testing/x_screen.h"

#include <X11/keysym.h>

namespace {

// Takes screenshots of a 640 by 480 test pattern and checks both the clipboard picture and the
// state of the main window. A test starts a shot directly or through the page API, waits in
// openDialog() until the dialog can take input, then ends it with a drag or Escape. The outcome
// comes back as the Finished signal or as the page's answer. The screen is shared by the whole
// suite, while the window and the service are new for each test, so a disabled service does not
// carry over.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

using qor::testing::PatternWindow;

class ScreenshotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The environment is made before the screen and deleted after it.
        env_ = new qor::testing::ScopedTestEnv;
        screen_ = new qor::testing::PatternScreen(kWidth, kHeight);
        ASSERT_TRUE(screen_->ready());
    }

    static void TearDownTestSuite() {
        delete screen_;
        delete env_;
    }

    void SetUp() override {
        mainWindow_ = new KxBrowserWindow;
        // Covers x 500 to 599 and y 400 to 459: inside the screen, but clear of the regions the
        // tests drag out, so it never hides pattern pixels that are compared.
        mainWindow_->setGeometry(500, 400, 100, 60);
        mainWindow_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow_));
        screenshot_ = new KScreenshot([this] { return mainWindow_; });
    }

    void TearDown() override {
        // The service goes first, since its callback hands out mainWindow_.
        delete screenshot_;
        delete mainWindow_;
    }

    // The screenshot dialog once it covers the screen and has the keyboard.
    static KClipshotDialog* openDialog() {
        // The 20 seconds are checked only between rounds, and the waits inside a round may run
        // past them. A null result means no dialog became ready.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<KClipshotDialog*>(widget);
                // Being visible is not enough: without the active window's keyboard focus, an
                // Escape sent by a test could miss the dialog.
                if (dialog && dialog->isVisible() && QTest::qWaitForWindowExposed(dialog) &&
                    QTest::qWaitForWindowActive(dialog)) {
                    return dialog;
                }
            }
            // Runs the event loop, without which the dialog could not be created or shown.
            QTest::qWait(20);
        }
        return nullptr;
    }

    static qor::testing::ScopedTestEnv* env_;
    static qor::testing::PatternScreen* screen_;
    KxBrowserWindow* mainWindow_ = nullptr;
    KScreenshot* screenshot_ = nullptr;
};

qor::testing::ScopedTestEnv* ScreenshotTest::env_ = nullptr;
qor::testing::PatternScreen* ScreenshotTest::screen_ = nullptr;

TEST_F(ScreenshotTest, TheSelectedRegionGoesToTheClipboard) {
    // Connected before the shot starts, so no Finished can be missed.
    QSignalSpy finished(screenshot_, &KScreenshot::Finished);
    ASSERT_TRUE(screenshot_->Shot(false));
    KClipshotDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // One screenshot at a time.
    EXPECT_FALSE(screenshot_->Shot(false));
    // Both corners belong to the region: 239 - 40 + 1 = 200 wide and 129 - 30 + 1 = 100 high.
    screen_->user().drag({40, 30}, {239, 129});
    // wait() sees only signals that come after it is called, so one that arrived during the drag
    // has to be found by the count.
    ASSERT_TRUE(finished.count() > 0 || finished.wait(20000));
    // Taking the entry out empties the spy, so the count below is about the second shot alone.
    EXPECT_TRUE(finished.takeFirst().at(0).toBool());
    const QImage image = QGuiApplication::clipboard()->image();
    ASSERT_EQ(image.size(), QSize(200, 100));
    EXPECT_EQ(PatternWindow::mismatches(image, {40, 30}), 0);
    EXPECT_FALSE(mainWindow_->isMinimized());
    // The next screenshot may start once the dialog is gone.
    ASSERT_TRUE(screenshot_->Shot(false));
    ASSERT_NE(openDialog(), nullptr);
    screen_->user().pressKey(XK_Escape);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(20000));
    EXPECT_FALSE(finished.takeFirst().at(0).toBool());
}

TEST_F(ScreenshotTest, HiddenMainWindowIsRestoredAfterACancelledShot) {
    // A known text makes it visible if a cancelled shot writes to the clipboard.
    QGuiApplication::clipboard()->setText("before");
    QSignalSpy finished(screenshot_, &KScreenshot::Finished);
    ASSERT_TRUE(screenshot_->Shot(true));
    // Read straight after Shot() returns, so the window is minimised within the call and not when
    // the dialog opens.
    EXPECT_TRUE(mainWindow_->windowState() & Qt::WindowMinimized);
    // Within the wait before the dialog: still one screenshot at a time.
    EXPECT_FALSE(screenshot_->Shot(true));
    ASSERT_NE(openDialog(), nullptr);
    screen_->user().pressKey(XK_Escape);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(20000));
    EXPECT_FALSE(finished.takeFirst().at(0).toBool());
    EXPECT_FALSE(mainWindow_->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(mainWindow_->isVisible());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("before"));
}

TEST_F(ScreenshotTest, DisabledScreenshotsDoNotStart) {
    EXPECT_TRUE(screenshot_->IsEnabled());
    screenshot_->SetEnabled(false);
    EXPECT_FALSE(screenshot_->Shot(false));
    // With hiding asked for, the refusal has to come before the window is minimised, which the
    // next check shows.
    EXPECT_FALSE(screenshot_->Shot(true));
    EXPECT_FALSE(mainWindow_->isMinimized());
    screenshot_->SetEnabled(true);
    EXPECT_TRUE(screenshot_->IsEnabled());
}

TEST_F(ScreenshotTest, ThePageGetsTheOutcomeOfItsShot) {
    KApiTestBench bench;
    KApiScreenshot::Register(&bench.Proxy(), [this] { return screenshot_; });
    // Sent without waiting: the answer comes only when the dialog ends, so a blocking call would
    // stop the test from driving it.
    auto shot = bench.SendInvoke("screenshot.shot", {{"hideCurWin", false}});
    ASSERT_NE(openDialog(), nullptr);
    EXPECT_EQ(shot->Count(), 0);
    // A second shot while the first runs answers at once.
    KApiTestBench::Reply busy = bench.Invoke("screenshot.shot", {{"hideCurWin", true}});
    ASSERT_TRUE(busy.answered);
    // A refused shot is not an API error: ok is false while err stays 0.
    EXPECT_EQ(busy.json, (QJsonObject{{"ok", false}, {"err", 0}}));
    EXPECT_FALSE(mainWindow_->isMinimized());
    // 309 - 300 + 1 = 10 wide and 204 - 200 + 1 = 5 high.
    screen_->user().drag({300, 200}, {309, 204});
    ASSERT_TRUE(KApiTestBench::WaitFor(*shot));
    EXPECT_EQ(QJsonDocument::fromJson(shot->Answers().first().text.toUtf8()).object(),
              (QJsonObject{{"ok", true}, {"err", 0}}));
    const QImage image = QGuiApplication::clipboard()->image();
    ASSERT_EQ(image.size(), QSize(10, 5));
    EXPECT_EQ(PatternWindow::mismatches(image, {300, 200}), 0);

    // The next shot, cancelled, answers false.
    shot = bench.SendInvoke("screenshot.shot", {{"hideCurWin", true}});
    ASSERT_NE(openDialog(), nullptr);
    screen_->user().pressKey(XK_Escape);
    ASSERT_TRUE(KApiTestBench::WaitFor(*shot));
    EXPECT_EQ(QJsonDocument::fromJson(shot->Answers().first().text.toUtf8()).object(),
              (QJsonObject{{"ok", false}, {"err", 0}}));
    EXPECT_EQ(shot->Count(), 1);
}

TEST_F(ScreenshotTest, EnableThroughThePage) {
    KApiTestBench bench;
    KApiScreenshot::Register(&bench.Proxy(), [this] { return screenshot_; });
    struct Case {
        const char* api;
        QJsonObject args;
        QJsonObject answer;
    };
    // The order matters, as each row works on the state left by the one before. The setEnable
    // without arguments is rejected, and the getEnable after it shows that the service is still
    // disabled.
    const Case cases[] = {
        {"screenshot.getEnable", {}, {{"enable", true}, {"err", 0}}},
        {"screenshot.setEnable", {{"enable", false}}, {{"enable", false}, {"err", 0}}},
        {"screenshot.getEnable", {}, {{"enable", false}, {"err", 0}}},
        {"screenshot.shot", {{"hideCurWin", true}}, {{"ok", false}, {"err", 0}}},
        {"screenshot.setEnable", {}, {{"err", -2}, {"msg", "E_API_INVALIDARGS"}}},
        {"screenshot.getEnable", {}, {{"enable", false}, {"err", 0}}},
        {"screenshot.setEnable", {{"enable", true}}, {{"enable", true}, {"err", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.api);
        const KApiTestBench::Reply reply = bench.Invoke(c.api, c.args);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(reply.json, c.answer);
    }
    EXPECT_FALSE(mainWindow_->isMinimized());
}

}  // namespace
