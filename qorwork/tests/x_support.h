#pragma once
// Helpers of the tests that run on the private X server of xtest_main.cpp: a real XEmbed
// tray host (Debian's trayer), X screen grabs and pointer clicks through XTest.

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "qorwork/tests/test_support.h"

namespace qorwork::testing {

// A tray host docked at the bottom-right corner of the screen, ended with the object.
class TrayHost {
public:
    TrayHost() {
        process_.setProgram(QStringLiteral("/usr/bin/trayer"));
        process_.setArguments({"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "120",
                               "--heighttype", "pixel", "--height", "32"});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        started_ = process_.waitForStarted(30000) &&
                   waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30000);
    }
    ~TrayHost() {
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    bool running() const { return started_; }

private:
    QProcess process_;
    bool started_ = false;
};

// The widget that Qt embeds into the tray host for a QSystemTrayIcon, once it is shown
// and docked; null otherwise.
inline QWidget* trayIconWidget() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0 && w->isVisible()) return w;
    }
    return nullptr;
}

// What the X server shows in the widget's rectangle (the real, composed screen).
inline QImage grabScreen(QWidget* w) {
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), w->width(), w->height()).toImage();
}

inline QImage grabScreen(const QRect& rect) {
    return QGuiApplication::primaryScreen()->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).toImage();
}

// Pixels within `tolerance` of `colour` in each channel.
inline int countColour(const QImage& image, QColor colour, int tolerance = 40) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance) {
                ++n;
            }
        }
    }
    return n;
}

// A real click (press and release) of `button` (1 left, 3 right) at a global position.
inline void xClick(const QPoint& global, unsigned button) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XTestFakeMotionEvent(display, -1, global.x(), global.y(), CurrentTime);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

}  // namespace qorwork::testing
