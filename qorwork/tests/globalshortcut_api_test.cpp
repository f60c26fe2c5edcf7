// Hot keys through the native API on a private X server: a key registered by a page and
// pressed through XTest reaches the pages as "GlobalShortcut.<key>"; keys another X
// client holds are refused and reported as held.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/testing/test_env.h"
#include "platform/testing/xvfb.h"
#include "qorwork/src/addons/globalshortcut/kglobalshortcut.h"
#include "qorwork/src/api/kapiglobalshortcut.h"
#include "qorwork/src/api/testing/kapitestbench.h"
#include "qorwork/src/app/kcontext.h"

// X11 last: its macros (True, False, None) clash with Qt names.
#include "platform/testing/x_input.h"

#include <X11/keysym.h>

namespace {

// Runs hot keys through the whole round: an API call on the bench reaches the shortcut service,
// which takes the key on a private X server, and a key press from a second X client comes back to
// the listeners as an event. The server, the application object and the context are shared by the
// suite, while the bench and the service are new for each test. The second client plays two parts,
// the person typing and a program that competes for keys.
class GlobalShortcutApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        env_ = new qor::testing::ScopedTestEnv;
        server_ = new qor::testing::PrivateXServer;
        ASSERT_TRUE(server_->running());
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        // Connects only after DISPLAY names the private server, so that presses and grabs stay off
        // the display of whoever runs the test. The application and the context are made after it
        // too.
        user_ = new qor::testing::XClient;
        ASSERT_TRUE(user_->connected());
        // QCoreApplication keeps references to argc and argv for as long as it lives, so they are
        // static and not locals of this method.
        static int argc = 1;
        static char name[] = "qorwork_globalshortcut_api_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
        context_ = new KContext(QString::fromStdString(env_->root()));
    }

    // Deletes in reverse order of creation; in particular, the X client goes before the server it
    // is connected to.
    static void TearDownTestSuite() {
        delete context_;
        delete app_;
        delete user_;
        delete server_;
        delete env_;
    }

    void SetUp() override {
        KApiGlobalShortcut::Register(&bench_.Proxy(), [this] { return &service_; });
    }

    QJsonObject invoke(const QString& name, const QJsonObject& args = QJsonObject()) {
        const KApiTestBench::Reply reply = bench_.Invoke(name, args);
        // EXPECT, because ASSERT cannot be used in a method that returns a value. A call without
        // an answer is recorded and the caller goes on with the reply as it is.
        EXPECT_TRUE(reply.answered) << name.toStdString();
        return reply.json;
    }

    static qor::testing::ScopedTestEnv* env_;
    static qor::testing::PrivateXServer* server_;
    static QCoreApplication* app_;
    static KContext* context_;
    static qor::testing::XClient* user_;  // the user, and another program grabbing keys
    KApiTestBench bench_;
    KGlobalShortcut service_;
};

qor::testing::ScopedTestEnv* GlobalShortcutApiTest::env_ = nullptr;
qor::testing::PrivateXServer* GlobalShortcutApiTest::server_ = nullptr;
QCoreApplication* GlobalShortcutApiTest::app_ = nullptr;
KContext* GlobalShortcutApiTest::context_ = nullptr;
qor::testing::XClient* GlobalShortcutApiTest::user_ = nullptr;

TEST_F(GlobalShortcutApiTest, ARegisteredKeyPressedAnywhereReachesThePages) {
    // Listeners are named by the normal form of the key. The registration below uses "ctrl+alt+k",
    // and its key_id comes back as "Ctrl+Alt+K", the form that events carry.
    auto listener = bench_.AddListener("GlobalShortcut.Ctrl+Alt+K");
    auto other = bench_.AddListener("GlobalShortcut.Ctrl+Alt+J");
    QJsonObject r = invoke("globalshortcut.register", {{"key", "ctrl+alt+k"}});
    EXPECT_EQ(r["err"].toInt(), 0);
    EXPECT_EQ(r["key_id"].toString(), QString("Ctrl+Alt+K"));
    EXPECT_TRUE(invoke("globalshortcut.isRegistered", {{"key", "Ctrl+Alt+K"}})["registered"].toBool());

    user_->press({XK_Control_L, XK_Alt_L}, XK_k);
    ASSERT_TRUE(KApiTestBench::WaitFor(*listener, 1));
    EXPECT_TRUE(listener->Answers().first().ok);
    // The same key once more, under another spelling: refused, and the first holds.
    r = invoke("globalshortcut.register", {{"key", "Alt+Ctrl+K"}});
    EXPECT_EQ(r["err"].toInt(), 1);
    EXPECT_EQ(r["key_id"].toString(), QString());
    user_->press({XK_Control_L, XK_Alt_L}, XK_k);
    // Two presses give two events, so the refused second registration neither replaced the first
    // nor made the key report twice.
    ASSERT_TRUE(KApiTestBench::WaitFor(*listener, 2));

    // Released: the key no longer fires, and the system is asked again.
    EXPECT_EQ(invoke("globalshortcut.unregister", {{"key", "Ctrl+Alt+K"}})["err"].toInt(), 0);
    EXPECT_FALSE(invoke("globalshortcut.isRegistered", {{"key", "Ctrl+Alt+K"}})["registered"].toBool());
    EXPECT_EQ(invoke("globalshortcut.register", {{"key", "Ctrl+Alt+J"}})["err"].toInt(), 0);
    // The released key is pressed before the one that still works. Once J has arrived, an event
    // for K would have been on its way earlier, so the count can be checked without a fixed delay.
    user_->press({XK_Control_L, XK_Alt_L}, XK_k);
    user_->press({XK_Control_L, XK_Alt_L}, XK_j);
    ASSERT_TRUE(KApiTestBench::WaitFor(*other, 1));
    QCoreApplication::processEvents();
    // Still the two presses from before the release.
    EXPECT_EQ(listener->Count(), 2);
}

TEST_F(GlobalShortcutApiTest, AKeyHeldElsewhereIsRefusedAndReportedAsHeld) {
    // On the usual X layout Mod1 is Alt, so this grab is the same Ctrl+Alt+M that the API calls
    // below name.
    ASSERT_TRUE(user_->grab(XK_m, ControlMask | Mod1Mask));
    // True although this service did not register the key: the answer tells whether the key is
    // taken, not by whom.
    EXPECT_TRUE(invoke("globalshortcut.isRegistered", {{"key", "Ctrl+Alt+M"}})["registered"].toBool());
    QJsonObject r = invoke("globalshortcut.register", {{"key", "Ctrl+Alt+M"}});
    EXPECT_EQ(r["err"].toInt(), 1);
    EXPECT_EQ(r["msg"].toString(), QString("S_API_FALSE"));
    EXPECT_EQ(r["key_id"].toString(), QString());
    user_->ungrab(XK_m, ControlMask | Mod1Mask);
    // The answer follows the display: once the other client lets go, the key is free and can be
    // registered.
    EXPECT_FALSE(invoke("globalshortcut.isRegistered", {{"key", "Ctrl+Alt+M"}})["registered"].toBool());
    EXPECT_EQ(invoke("globalshortcut.register", {{"key", "Ctrl+Alt+M"}})["err"].toInt(), 0);
    // Ours now: another program cannot take it.
    EXPECT_FALSE(user_->canGrab(XK_m, ControlMask | Mod1Mask));
}

TEST_F(GlobalShortcutApiTest, UnregisterAllReleasesEveryKey) {
    // A digit, a function key with Shift and a key with Meta, so that the release is checked over
    // different kinds of keys and modifiers.
    for (const char* key : {"Ctrl+Alt+1", "Ctrl+Shift+F5", "Meta+Home"}) {
        EXPECT_EQ(invoke("globalshortcut.register", {{"key", key}})["err"].toInt(), 0) << key;
    }
    EXPECT_EQ(invoke("globalshortcut.unregisterAll")["err"].toInt(), 0);
    for (const char* key : {"Ctrl+Alt+1", "Ctrl+Shift+F5", "Meta+Home"}) {
        EXPECT_FALSE(invoke("globalshortcut.isRegistered", {{"key", key}})["registered"].toBool()) << key;
        // Released on the display: the key can be taken again.
        EXPECT_EQ(invoke("globalshortcut.register", {{"key", key}})["err"].toInt(), 0) << key;
    }
}

TEST_F(GlobalShortcutApiTest, TextsThatAreNoKey) {
    // Empty, modifiers with no key after them, null and a number: none of them names a key.
    for (const QJsonValue& key : {QJsonValue(""), QJsonValue("Ctrl+Alt+"), QJsonValue(QJsonValue::Null),
                                  QJsonValue(7)}) {
        SCOPED_TRACE(QJsonDocument(QJsonObject{{"key", key}}).toJson().toStdString());
        QJsonObject r = invoke("globalshortcut.register", {{"key", key}});
        EXPECT_EQ(r["err"].toInt(), 1);
        EXPECT_EQ(r["key_id"].toString(), QString());
        r = invoke("globalshortcut.isRegistered", {{"key", key}});
        // Only registering counts these as a failure. Asking answers a plain "no" with err 0, and
        // unregistering something that is not held also gives 0.
        EXPECT_EQ(r["err"].toInt(), 0);
        EXPECT_FALSE(r["registered"].toBool());
        EXPECT_EQ(invoke("globalshortcut.unregister", {{"key", key}})["err"].toInt(), 0);
    }
}

}  // namespace
