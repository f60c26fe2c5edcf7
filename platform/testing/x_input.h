#pragma once
// Another X client for tests on a private X server (xvfb.h): it types and points as a
// user would, through XTest, and grabs keys as another program would. Link X11::X11 and
// X11::Xtst.
//
//   qor::testing::XClient user;                      // connects to $DISPLAY
//   user.press({XK_Control_L, XK_Alt_L}, XK_k);
//   EXPECT_FALSE(user.canGrab(XK_k, ControlMask | Mod1Mask));   // someone holds it

#include <QPoint>

#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qor::testing {

class XClient {
public:
    // Connects to $DISPLAY; errors on this connection are recorded (lastError), not fatal.
    XClient() : display_(XOpenDisplay(nullptr)) {
        if (display_) {
            current() = this;
            XSetErrorHandler(&recordError);
        }
    }
    ~XClient() {
        if (current() == this) current() = nullptr;
        if (display_) XCloseDisplay(display_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return display_ != nullptr; }
    Display* display() const { return display_; }
    KeyCode code(KeySym sym) const { return XKeysymToKeycode(display_, sym); }

    void movePointer(int x, int y) {
        XTestFakeMotionEvent(display_, 0, x, y, CurrentTime);
        XSync(display_, False);
    }
    void button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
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
    // Presses and releases `key` while holding `modifiers`.
    void press(const std::vector<KeySym>& modifiers, KeySym key) {
        for (KeySym m : modifiers) XTestFakeKeyEvent(display_, code(m), True, CurrentTime);
        XTestFakeKeyEvent(display_, code(key), True, CurrentTime);
        XTestFakeKeyEvent(display_, code(key), False, CurrentTime);
        for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
            XTestFakeKeyEvent(display_, code(*m), False, CurrentTime);
        }
        XSync(display_, False);
    }
    void pressKey(KeySym key) { press({}, key); }

    // Grabs the combination on the root window as another program would; true when the
    // server granted it (it is held until ungrab).
    [[nodiscard]] bool grab(KeySym key, unsigned modifiers) {
        error_ = 0;
        XGrabKey(display_, code(key), modifiers, DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        return error_ == 0;
    }
    void ungrab(KeySym key, unsigned modifiers) {
        XUngrabKey(display_, code(key), modifiers, DefaultRootWindow(display_));
        XSync(display_, False);
    }
    // Whether the combination is free: grabbed and given back at once.
    bool canGrab(KeySym key, unsigned modifiers) {
        const bool granted = grab(key, modifiers);
        if (granted) ungrab(key, modifiers);
        return granted;
    }

private:
    static XClient*& current() {
        static XClient* client = nullptr;
        return client;
    }
    static int recordError(Display* display, XErrorEvent* error) {
        if (current() && display == current()->display_) current()->error_ = error->error_code;
        return 0;
    }

    Display* display_;
    int error_ = 0;
};

}  // namespace qor::testing
