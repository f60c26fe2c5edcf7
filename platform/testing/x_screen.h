#pragma once
// Screen tests on a private X server: a window covering the screen with a pattern whose
// every pixel names its own position, so a picture of any region can be checked pixel by
// pixel, and a user's pointer and keys through XTest (x_input.h). Link Qt5::Widgets, Qt5::Test,
// X11::X11 and X11::Xtst.
//
//   static qor::testing::PatternScreen* screen = new qor::testing::PatternScreen(640, 480);
//   ASSERT_TRUE(screen->ready());
//   screen->user().drag({10, 10}, {99, 49});

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QTest>
#include <QWidget>

#include <cstdlib>

#include "platform/testing/x_input.h"
#include "platform/testing/xvfb.h"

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

// One test program's screen: a private X server of width x height made the DISPLAY (Qt
// on its xcb platform), the test's own X connection, the program's QApplication, and the
// pattern window shown over the whole screen.
class PatternScreen {
public:
    PatternScreen(int width, int height) : server_(width, height) {
        if (!server_.running()) return;
        ::setenv("DISPLAY", server_.display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        user_ = new XClient;
        if (!user_->connected()) return;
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
        delete user_;
    }
    PatternScreen(const PatternScreen&) = delete;
    PatternScreen& operator=(const PatternScreen&) = delete;

    bool ready() const { return ready_; }
    // The user at the keyboard and the mouse.
    XClient& user() { return *user_; }

private:
    PrivateXServer server_;
    XClient* user_ = nullptr;
    QApplication* app_ = nullptr;
    PatternWindow* pattern_ = nullptr;
    bool ready_ = false;
};

}  // namespace qor::testing
