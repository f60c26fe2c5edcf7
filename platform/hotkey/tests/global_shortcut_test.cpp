// Global shortcuts against a private X server: keys pressed through XTest, rival grabs
// made by a second X client.

#include <QCoreApplication>
#include <QSignalSpy>

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hotkey/global_shortcut.h"
#include "platform/testing/x_input.h"
#include "platform/testing/xvfb.h"

#include <X11/keysym.h>

namespace qor {
namespace {

// The tests share one X server, one application and so the one connection shortcuts use. A grab or
// lock state left behind would reach the next test, so shortcuts are locals or are reset, and lock
// keys are pressed back off.
class GlobalShortcutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new testing::PrivateXServer;
        ASSERT_TRUE(server_->running());
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        // DISPLAY is set by now and must be before the first setShortcut(), which opens the
        // shortcuts' connection to whatever display it names and then keeps it.
        user_ = new testing::XClient;
        ASSERT_TRUE(user_->connected());
        // QCoreApplication keeps a reference to argc and the argv pointer for its whole life, so
        // these must outlive this function.
        static int argc = 1;
        static char name[] = "hotkey_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }

    static void TearDownTestSuite() {
        // The application goes first: the shortcuts' connection is its child and closes with it,
        // while the server still runs. After a set-up that stopped early the remaining pointers
        // are null, which delete accepts.
        delete app_;
        delete user_;
        delete server_;
    }

    static void press(const std::vector<KeySym>& modifiers, KeySym key) { user_->press(modifiers, key); }
    static bool otherClientCanGrab(KeySym key, unsigned modifiers) { return user_->canGrab(key, modifiers); }

    // Presses the key and waits (bounded) for one activation; then checks that exactly
    // one came (events are ordered, so an earlier stray activation would show here).
    static void expectFires(GlobalShortcut& shortcut, const std::vector<KeySym>& modifiers, KeySym key) {
        QSignalSpy spy(&shortcut, &GlobalShortcut::activated);
        press(modifiers, key);
        // Activations come through the event loop, so wait() has to run it; it returns at the
        // first signal, and the processEvents() below lets a second one show up in the count.
        EXPECT_TRUE(spy.count() > 0 || spy.wait(10000));
        QCoreApplication::processEvents();
        EXPECT_EQ(spy.count(), 1);
    }

    static testing::PrivateXServer* server_;
    static QCoreApplication* app_;
    static testing::XClient* user_;  // the user, and another program grabbing keys
};

testing::PrivateXServer* GlobalShortcutTest::server_ = nullptr;
QCoreApplication* GlobalShortcutTest::app_ = nullptr;
testing::XClient* GlobalShortcutTest::user_ = nullptr;

TEST_F(GlobalShortcutTest, KeysFireWhenPressedAnywhere) {
    struct Case {
        const char* sequence;
        std::vector<KeySym> modifiers;
        KeySym key;
    };
    // The cases cover each way to a key symbol: K, 1 and / keep their Latin-1 code, F5 becomes
    // XK_F1 + 4, and Home and Return come from the table. Between them they use all four
    // modifiers.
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
    // A lock key toggles on each press, so the rounds run with Caps Lock on, then with both on.
    // The two presses after the loop turn them off for the last check and for later tests.
    for (KeySym lock : {XK_Caps_Lock, XK_Num_Lock}) {
        press({}, lock);  // on: stays on for the next rounds
        expectFires(shortcut, {XK_Control_L, XK_Alt_L}, XK_k);
    }
    press({}, XK_Caps_Lock);
    press({}, XK_Num_Lock);
    expectFires(shortcut, {XK_Control_L, XK_Alt_L}, XK_k);
}

TEST_F(GlobalShortcutTest, KeyHeldByAnotherClientIsRefused) {
    // Held with Caps Lock only: every lock state of the key must be ours.
    for (unsigned rivalModifiers : {ControlMask | Mod1Mask, ControlMask | Mod1Mask | LockMask}) {
        SCOPED_TRACE(rivalModifiers);
        // The rival must grab first. Its one grab makes a single lock variant fail, the plain one
        // in round one and the Caps Lock one in round two, and that has to refuse the whole
        // shortcut.
        ASSERT_TRUE(user_->grab(XK_j, rivalModifiers));
        GlobalShortcut shortcut;
        EXPECT_FALSE(shortcut.setShortcut(QKeySequence("Ctrl+Alt+J")));
        EXPECT_TRUE(shortcut.shortcut().isEmpty());
        user_->ungrab(XK_j, rivalModifiers);
        // The lock states granted before the refusal were given back.
        EXPECT_TRUE(otherClientCanGrab(XK_j, ControlMask | Mod1Mask));
        EXPECT_TRUE(otherClientCanGrab(XK_j, ControlMask | Mod1Mask | LockMask));
        // The same object can try again after a refusal. Its grab ends with the round, which frees
        // the key for the rival's next one.
        EXPECT_TRUE(shortcut.setShortcut(QKeySequence("Ctrl+Alt+J")));
    }
}

TEST_F(GlobalShortcutTest, UnsetAndDeleteReleaseTheKey) {
    auto shortcut = std::make_unique<GlobalShortcut>();
    ASSERT_TRUE(shortcut->setShortcut(QKeySequence("Ctrl+Alt+L")));
    EXPECT_FALSE(otherClientCanGrab(XK_l, ControlMask | Mod1Mask));
    EXPECT_TRUE(shortcut->unsetShortcut());
    EXPECT_FALSE(shortcut->unsetShortcut());
    // No wait is needed before asking from the other connection: releasing a key ends in an XSync,
    // so the server has handled it when unsetShortcut() returns.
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
    // The X server lets one client grab the same key twice, so this refusal comes from the
    // process's own table of held keys. The failed attempt must leave the first object's grab
    // working.
    EXPECT_FALSE(second.setShortcut(QKeySequence("Ctrl+Alt+N")));
    QSignalSpy secondSpy(&second, &GlobalShortcut::activated);
    expectFires(first, {XK_Control_L, XK_Alt_L}, XK_n);
    EXPECT_EQ(secondSpy.count(), 0);
}

TEST_F(GlobalShortcutTest, KeysWithoutAnXFormAreRefused) {
    // Each is refused before any grab is tried: the first as empty, the media key for having no
    // table entry, and the lone Ctrl because key code 0 remains once the modifier bits are masked
    // off.
    for (const QKeySequence& key : {QKeySequence(), QKeySequence(Qt::Key_MediaPlay), QKeySequence(Qt::CTRL)}) {
        SCOPED_TRACE(key.toString().toStdString());
        GlobalShortcut shortcut;
        EXPECT_FALSE(shortcut.setShortcut(key));
        EXPECT_TRUE(shortcut.shortcut().isEmpty());
    }
}

}  // namespace
}  // namespace qor
