// The screenshot dialog on a private X server: a window paints a pattern whose every pixel
// names its own position, the dialog is driven with pointer and key events through XTest,
// and the clipboard's image is checked pixel by pixel.

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/clipshot/clipshot_dialog.h"
#include "platform/testing/x_screen.h"

#include <X11/keysym.h>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

using qor::testing::patternAt;
using qor::testing::PatternWindow;

class ClipshotDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        screen_ = new qor::testing::PatternScreen(kWidth, kHeight);
        ASSERT_TRUE(screen_->ready());
    }

    static void TearDownTestSuite() { delete screen_; }

    // Waits (bounded) until the screen shows the pattern again, e.g. after a dialog went.
    static bool patternOnScreen() {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            if (shot.pixel(5, 7) == patternAt(5, 7) && shot.pixel(kWidth - 3, kHeight - 2) == patternAt(kWidth - 3, kHeight - 2)) {
                return true;
            }
            QTest::qWait(20);
        }
        return false;
    }

    // Shows a dialog and waits until it covers the screen and has the keyboard.
    static void showDialog(KClipshotDialog& dialog) {
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        EXPECT_EQ(dialog.geometry(), QRect(0, 0, kWidth, kHeight));
    }

    static qor::testing::PatternScreen* screen_;
};

qor::testing::PatternScreen* ClipshotDialogTest::screen_ = nullptr;

TEST_F(ClipshotDialogTest, DraggedRegionGoesToTheClipboard) {
    struct Case {
        QPoint from, to;
        QRect region;
    };
    const Case cases[] = {
        {{100, 50}, {300, 200}, QRect(100, 50, 201, 151)},
        {{400, 300}, {250, 120}, QRect(250, 120, 151, 181)},  // dragged up and left
        {{0, 0}, {kWidth - 1, kHeight - 1}, QRect(0, 0, kWidth, kHeight)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region.x());
        ASSERT_TRUE(patternOnScreen());
        KClipshotDialog dialog;
        QSignalSpy finished(&dialog, &QDialog::finished);
        showDialog(dialog);
        screen_->user().drag(c.from, c.to);
        ASSERT_TRUE(finished.count() > 0 || finished.wait(20000));
        EXPECT_EQ(finished.takeFirst().at(0).toInt(), 1);
        const QImage image = QGuiApplication::clipboard()->image();
        ASSERT_EQ(image.size(), c.region.size());
        EXPECT_EQ(PatternWindow::mismatches(image, c.region.topLeft()), 0);
        EXPECT_FALSE(dialog.isVisible());
    }
}

TEST_F(ClipshotDialogTest, EscapeCancelsAndAClickIsNoRegion) {
    QGuiApplication::clipboard()->setText("before");
    KClipshotDialog dialog;
    QSignalSpy finished(&dialog, &QDialog::finished);
    showDialog(dialog);
    screen_->user().movePointer(200, 200);
    screen_->user().button(true);
    screen_->user().button(false);
    screen_->user().pressKey(XK_Escape);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(20000));
    QCoreApplication::processEvents();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.takeFirst().at(0).toInt(), 0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("before"));
    EXPECT_TRUE(QGuiApplication::clipboard()->image().isNull());
}

}  // namespace
