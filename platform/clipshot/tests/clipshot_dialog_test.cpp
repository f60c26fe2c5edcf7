// The screenshot dialog on a private X server: a window paints a pattern whose every pixel
// names its own position, the dialog is driven with pointer and key events through XTest,
// and the clipboard's image is checked pixel by pixel.

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/clipshot/clipshot_dialog.h"
#include "platform/testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

QRgb patternAt(int x, int y) { return qRgb(x & 0xff, y & 0xff, ((x >> 8) << 4) | (y >> 8)); }

// Covers the screen with the pattern.
class PatternWindow : public QWidget {
public:
    PatternWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), image_(kWidth, kHeight, QImage::Format_RGB32) {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) image_.setPixel(x, y, patternAt(x, y));
        }
        setGeometry(0, 0, kWidth, kHeight);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, image_); }

private:
    QImage image_;
};

class ClipshotDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new qor::testing::PrivateXServer(kWidth, kHeight);
        ASSERT_TRUE(server_->running());
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        tester_ = XOpenDisplay(nullptr);
        ASSERT_NE(tester_, nullptr);
        static int argc = 1;
        static char name[] = "clipshot_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        pattern_ = new PatternWindow;
        pattern_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pattern_));
    }

    static void TearDownTestSuite() {
        delete pattern_;
        delete app_;
        if (tester_) XCloseDisplay(tester_);
        delete server_;
    }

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

    static void movePointer(int x, int y) {
        XTestFakeMotionEvent(tester_, 0, x, y, CurrentTime);
        XSync(tester_, False);
    }
    static void button(bool down) {
        XTestFakeButtonEvent(tester_, 1, down ? True : False, CurrentTime);
        XSync(tester_, False);
    }
    static void pressKey(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(tester_, sym);
        XTestFakeKeyEvent(tester_, code, True, CurrentTime);
        XTestFakeKeyEvent(tester_, code, False, CurrentTime);
        XSync(tester_, False);
    }

    // Shows a dialog and waits until it covers the screen and has the keyboard.
    static void showDialog(KClipshotDialog& dialog) {
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        EXPECT_EQ(dialog.geometry(), QRect(0, 0, kWidth, kHeight));
    }

    static qor::testing::PrivateXServer* server_;
    static Display* tester_;
    static QApplication* app_;
    static PatternWindow* pattern_;
};

qor::testing::PrivateXServer* ClipshotDialogTest::server_ = nullptr;
Display* ClipshotDialogTest::tester_ = nullptr;
QApplication* ClipshotDialogTest::app_ = nullptr;
PatternWindow* ClipshotDialogTest::pattern_ = nullptr;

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
        movePointer(c.from.x(), c.from.y());
        button(true);
        movePointer((c.from.x() + c.to.x()) / 2, (c.from.y() + c.to.y()) / 2);
        movePointer(c.to.x(), c.to.y());
        button(false);
        ASSERT_TRUE(finished.count() > 0 || finished.wait(20000));
        EXPECT_EQ(finished.takeFirst().at(0).toInt(), 1);
        const QImage image = QGuiApplication::clipboard()->image();
        ASSERT_EQ(image.size(), c.region.size());
        int wrong = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixel(x, y) != patternAt(c.region.x() + x, c.region.y() + y)) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_FALSE(dialog.isVisible());
    }
}

TEST_F(ClipshotDialogTest, EscapeCancelsAndAClickIsNoRegion) {
    QGuiApplication::clipboard()->setText("before");
    KClipshotDialog dialog;
    QSignalSpy finished(&dialog, &QDialog::finished);
    showDialog(dialog);
    movePointer(200, 200);
    button(true);
    button(false);
    pressKey(XK_Escape);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(20000));
    QCoreApplication::processEvents();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.takeFirst().at(0).toInt(), 0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("before"));
    EXPECT_TRUE(QGuiApplication::clipboard()->image().isNull());
}

}  // namespace
