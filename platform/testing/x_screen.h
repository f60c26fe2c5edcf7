#pragma once
// Screen tests on a private X server: a window covering the screen with a pattern whose
// every pixel names its own position, so a picture of any region can be checked pixel by
// pixel, and a user's pointer and keys through XTest. Link Qt5::Widgets, Qt5::Test,
// X11::X11 and X11::Xtst.
//
//   static qor::testing::PatternScreen* screen = new qor::testing::PatternScreen(640, 480);
//   ASSERT_TRUE(screen->ready());
//   screen->input().drag({10, 10}, {99, 49});

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QTest>
#include <QWidget>

#include <cstdlib>

#include "platform/testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qor::testing {

inline QRgb patternAt(int x, int y) { return qRgb(x & 0xff, y & 0xff, ((x >> 8) << 4) | (y >> 8)); }

// A frameless window at (0, 0) painting patternAt over width x height.
class PatternWindow : public QWidget {
public:
    PatternWindow(int width, int height)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), image_(width, height, QImage::Format_RGB32) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) image_.setPixel(x, y, patternAt(x, y));
        }
        setGeometry(0, 0, width, height);
    }

    // The number of pixels of `image` that differ from the pattern at `origin`.
    static int mismatches(const QImage& image, QPoint origin) {
        int wrong = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixel(x, y) != patternAt(origin.x() + x, origin.y() + y)) ++wrong;
            }
        }
        return wrong;
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, image_); }

private:
    QImage image_;
};

// Pointer and keys as a user would use them, through a connection of the test's own.
class XTestInput {
public:
    explicit XTestInput(Display* display) : display_(display) {}

    void movePointer(int x, int y) {
        XTestFakeMotionEvent(display_, 0, x, y, CurrentTime);
        XSync(display_, False);
    }
    void button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void pressKey(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }
    // Left button down at `from`, moved through the middle to `to`, released there.
    void drag(QPoint from, QPoint to) {
        movePointer(from.x(), from.y());
        button(true);
        movePointer((from.x() + to.x()) / 2, (from.y() + to.y()) / 2);
        movePointer(to.x(), to.y());
        button(false);
    }

private:
    Display* display_;
};

// One test program's screen: a private X server of width x height made the DISPLAY (Qt
// on its xcb platform), the test's own X connection, the program's QApplication, and the
// pattern window shown over the whole screen.
class PatternScreen {
public:
    PatternScreen(int width, int height) : server_(width, height) {
        if (!server_.running()) return;
        ::setenv("DISPLAY", server_.display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        static int argc = 1;
        static char name[] = "screen_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        pattern_ = new PatternWindow(width, height);
        pattern_->show();
        ready_ = QTest::qWaitForWindowExposed(pattern_);
    }
    ~PatternScreen() {
        delete pattern_;
        delete app_;
        if (display_) XCloseDisplay(display_);
    }
    PatternScreen(const PatternScreen&) = delete;
    PatternScreen& operator=(const PatternScreen&) = delete;

    bool ready() const { return ready_; }
    XTestInput input() const { return XTestInput(display_); }

private:
    PrivateXServer server_;
    Display* display_ = nullptr;
    QApplication* app_ = nullptr;
    PatternWindow* pattern_ = nullptr;
    bool ready_ = false;
};

}  // namespace qor::testing
