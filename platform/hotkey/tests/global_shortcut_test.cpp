// Global shortcuts against a private X server: keys pressed through XTest, rival grabs
// made by a second X client.

#include <QCoreApplication>
#include <QSignalSpy>

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hotkey/global_shortcut.h"
#include "platform/testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qor {
namespace {

// Errors of the test's own X connection, recorded instead of ending the program.
Display* gTester = nullptr;
int gTesterError = 0;

int recordError(Display* display, XErrorEvent* error) {
    if (display == gTester) gTesterError = error->error_code;
    return 0;
}

class GlobalShortcutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new testing::PrivateXServer;
        ASSERT_TRUE(server_->running());
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        XSetErrorHandler(recordError);
        gTester = XOpenDisplay(nullptr);
        ASSERT_NE(gTester, nullptr);
        static int argc = 1;
        static char name[] = "hotkey_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }

    static void TearDownTestSuite() {
        delete app_;
        if (gTester) XCloseDisplay(gTester);
        gTester = nullptr;
        delete server_;
    }

    static KeyCode code(KeySym sym) { return XKeysymToKeycode(gTester, sym); }

    // Presses and releases `key` while holding `modifiers`, as a user would.
    static void press(const std::vector<KeySym>& modifiers, KeySym key) {
        for (KeySym m : modifiers) XTestFakeKeyEvent(gTester, code(m), True, CurrentTime);
        XTestFakeKeyEvent(gTester, code(key), True, CurrentTime);
        XTestFakeKeyEvent(gTester, code(key), False, CurrentTime);
        for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
            XTestFakeKeyEvent(gTester, code(*m), False, CurrentTime);
        }
        XSync(gTester, False);
    }

    // Whether the test's own client can grab the combination (released again at once).
    static bool otherClientCanGrab(KeySym key, unsigned modifiers) {
        gTesterError = 0;
        const Window root = DefaultRootWindow(gTester);
        XGrabKey(gTester, code(key), modifiers, root, True, GrabModeAsync, GrabModeAsync);
        XSync(gTester, False);
        const bool granted = gTesterError == 0;
        if (granted) XUngrabKey(gTester, code(key), modifiers, root);
        XSync(gTester, False);
        return granted;
    }

    // Presses the key and waits (bounded) for one activation; then checks that exactly
    // one came (events are ordered, so an earlier stray activation would show here).
    static void expectFires(GlobalShortcut& shortcut, const std::vector<KeySym>& modifiers, KeySym key) {
        QSignalSpy spy(&shortcut, &GlobalShortcut::activated);
        press(modifiers, key);
        EXPECT_TRUE(spy.count() > 0 || spy.wait(10000));
        QCoreApplication::processEvents();
        EXPECT_EQ(spy.count(), 1);
    }

    static testing::PrivateXServer* server_;
    static QCoreApplication* app_;
};

testing::PrivateXServer* GlobalShortcutTest::server_ = nullptr;
QCoreApplication* GlobalShortcutTest::app_ = nullptr;

TEST_F(GlobalShortcutTest, KeysFireWhenPressedAnywhere) {
    struct Case {
        const char* sequence;
        std::vector<KeySym> modifiers;
        KeySym key;
    };
    const Case cases[] = {
        {"Ctrl+Alt+K", {XK_Control_L, XK_Alt_L}, XK_k},
        {"Ctrl+Shift+F5", {XK_Control_L, XK_Shift_L}, XK_F5},
        {"Meta+Home", {XK_Super_L}, XK_Home},
        {"Alt+1", {XK_Alt_L}, XK_1},
        {"Ctrl+Alt+Return", {XK_Control_L, XK_Alt_L}, XK_Return},
        {"Ctrl+Alt+/", {XK_Control_L, XK_Alt_L}, XK_slash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sequence);
        GlobalShortcut shortcut;
        ASSERT_TRUE(shortcut.setShortcut(QKeySequence(c.sequence)));
        EXPECT_EQ(shortcut.shortcut(), QKeySequence(c.sequence));
        // The key without its modifiers is not the shortcut.
        press({}, c.key);
        expectFires(shortcut, c.modifiers, c.key);
    }
}

TEST_F(GlobalShortcutTest, CapsLockAndNumLockDoNotMatter) {
    GlobalShortcut shortcut;
    ASSERT_TRUE(shortcut.setShortcut(QKeySequence("Ctrl+Alt+K")));
    for (KeySym lock : {XK_Caps_Lock, XK_Num_Lock}) {
        press({}, lock);  // on: stays on for the next rounds
        expectFires(shortcut, {XK_Control_L, XK_Alt_L}, XK_k);
    }
    press({}, XK_Caps_Lock);
    press({}, XK_Num_Lock);
    expectFires(shortcut, {XK_Control_L, XK_Alt_L}, XK_k);
}

TEST_F(GlobalShortcutTest, KeyHeldByAnotherClientIsRefused) {
    const Window root = DefaultRootWindow(gTester);
    // Held with Caps Lock only: every lock state of the key must be ours.
    for (unsigned rivalModifiers : {ControlMask | Mod1Mask, ControlMask | Mod1Mask | LockMask}) {
        SCOPED_TRACE(rivalModifiers);
        gTesterError = 0;
        XGrabKey(gTester, code(XK_j), rivalModifiers, root, True, GrabModeAsync, GrabModeAsync);
        XSync(gTester, False);
        ASSERT_EQ(gTesterError, 0);
        GlobalShortcut shortcut;
        EXPECT_FALSE(shortcut.setShortcut(QKeySequence("Ctrl+Alt+J")));
        EXPECT_TRUE(shortcut.shortcut().isEmpty());
        XUngrabKey(gTester, code(XK_j), rivalModifiers, root);
        XSync(gTester, False);
        // The lock states granted before the refusal were given back.
        EXPECT_TRUE(otherClientCanGrab(XK_j, ControlMask | Mod1Mask));
        EXPECT_TRUE(otherClientCanGrab(XK_j, ControlMask | Mod1Mask | LockMask));
        EXPECT_TRUE(shortcut.setShortcut(QKeySequence("Ctrl+Alt+J")));
    }
}

TEST_F(GlobalShortcutTest, UnsetAndDeleteReleaseTheKey) {
    auto shortcut = std::make_unique<GlobalShortcut>();
    ASSERT_TRUE(shortcut->setShortcut(QKeySequence("Ctrl+Alt+L")));
    EXPECT_FALSE(otherClientCanGrab(XK_l, ControlMask | Mod1Mask));
    EXPECT_TRUE(shortcut->unsetShortcut());
    EXPECT_FALSE(shortcut->unsetShortcut());
    EXPECT_TRUE(otherClientCanGrab(XK_l, ControlMask | Mod1Mask));
    ASSERT_TRUE(shortcut->setShortcut(QKeySequence("Ctrl+Alt+L")));
    // Setting another key gives the first back.
    ASSERT_TRUE(shortcut->setShortcut(QKeySequence("Ctrl+Alt+M")));
    EXPECT_TRUE(otherClientCanGrab(XK_l, ControlMask | Mod1Mask));
    EXPECT_FALSE(otherClientCanGrab(XK_m, ControlMask | Mod1Mask));
    shortcut.reset();
    EXPECT_TRUE(otherClientCanGrab(XK_m, ControlMask | Mod1Mask));
}

TEST_F(GlobalShortcutTest, OneObjectPerKey) {
    GlobalShortcut first;
    GlobalShortcut second;
    ASSERT_TRUE(first.setShortcut(QKeySequence("Ctrl+Alt+N")));
    EXPECT_FALSE(second.setShortcut(QKeySequence("Ctrl+Alt+N")));
    QSignalSpy secondSpy(&second, &GlobalShortcut::activated);
    expectFires(first, {XK_Control_L, XK_Alt_L}, XK_n);
    EXPECT_EQ(secondSpy.count(), 0);
}

TEST_F(GlobalShortcutTest, KeysWithoutAnXFormAreRefused) {
    for (const QKeySequence& key : {QKeySequence(), QKeySequence(Qt::Key_MediaPlay), QKeySequence(Qt::CTRL)}) {
        SCOPED_TRACE(key.toString().toStdString());
        GlobalShortcut shortcut;
        EXPECT_FALSE(shortcut.setShortcut(key));
        EXPECT_TRUE(shortcut.shortcut().isEmpty());
    }
}

}  // namespace
}  // namespace qor
