// Signing in and out as a user does, against devcloud's pages, in a client with a separate
// login window: the pages' calls turn the tray blue, the tray's Logout signs out, and the
// login window hands over to the main window after signing in there.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <utility>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxsystemtray.h"
#include "qorwork/src/shell/kxwindowmanager.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::waitFor;

// Drives a complete client inside the test process against a local devcloud server and follows the
// signed-in state through pages, tray and windows. SetUp prepares the server, the certificate
// trust, the registry and the client folder before it creates the context, which then starts the
// browser engine. The tests act by running JavaScript in the pages and then wait, since each
// effect arrives later through the event loop. TearDown closes the windows before the engine, and
// the engine before the context.
class SignInFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        // Account 1001 is the one that signIn types into the form.
        ASSERT_EQ(cloud_.seed(R"({"users": [{"id": 1001, "name": "Demo User"}]})")["result"], "ok");
        // An empty text means success; otherwise it holds the reason, which the next line prints.
        const QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud_.caPath()));
        ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
        // Written before the context exists, because enable_debug is read once and later changes
        // would not count.
        ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        const QString app = q(env_.root()) + "/app";
        ASSERT_TRUE(QDir().mkpath(app));
        // The override file sends the client to the local server and switches on the separate
        // login window, which the second half of the test needs.
        ASSERT_TRUE(qorwork::testing::writeFile(
            app + "/qorwork.json", QStringLiteral(R"({"main": "%1", "loginwindow": true})").arg(q(cloud_.url())).toUtf8()));
        context_ = std::make_unique<KContext>(app);
        qor::browser::Settings settings;
        context_->FillCefSettings(settings);
        // Static, so that the argument array is still valid after SetUp returns, while the client
        // goes on running.
        static char program[] = "qorwork_core_test";
        static char* argv[] = {program, nullptr};
        ASSERT_TRUE(context_->Init({1, argv}, settings, nullptr));
    }
    void TearDown() override {
        // SetUp can stop early at a failed assertion, so neither the context nor its window
        // manager can be taken for granted.
        if (context_ && context_->WindowManager()) {
            context_->WindowManager()->ForceCloseAll();
            // Waits for the main window to be gone before the engine is shut down below.
            waitFor([&] { return !context_->WindowManager()->MainWindow(); });
        }
        if (context_) context_->ShutdownCef();
        context_.reset();
    }

    // The value of a page expression in `window`; invalid when the page does not answer.
    static QVariant js(KxBrowserWindow* window, const QString& script) {
        auto* view = window->GetBrowser() ? qobject_cast<QWebEngineView*>(window->GetBrowser()->view()) : nullptr;
        if (!view) return QVariant();
        // The answer is shared with the callback because the page may reply after the wait has
        // given up; a plain local variable would no longer exist by then.
        auto answer = std::make_shared<std::pair<bool, QVariant>>();
        view->page()->runJavaScript(script, [answer](const QVariant& v) { *answer = {true, v}; });
        waitFor([&] { return answer->first; });
        // Without a reply this is still the default, invalid QVariant, which toBool() turns into
        // false.
        return answer->second;
    }

    // Fills in and sends the sign-in form once `window` shows it.
    static bool signIn(KxBrowserWindow* window) {
        // The button is awaited first, since the form's page may still be loading. The script ends
        // in "true" so that its result shows it ran to the end; an element that is not there would
        // stop it earlier and give false.
        return waitFor([&] { return js(window, "!!document.getElementById('signin-button')").toBool(); }) &&
               js(window, "document.getElementById('account').value = '1001';"
                          "document.getElementById('password').value = 'pw';"
                          "document.getElementById('signin-button').click(); true")
                   .toBool();
    }

    // Context and tray must agree. The two checks are not opposites: while only one side has
    // changed, or when there is no tray, both return false.
    bool signedIn() const { return context_->IsLoggedIn() && context_->Tray() && context_->Tray()->IsLoggedIn(); }
    bool signedOut() const { return !context_->IsLoggedIn() && context_->Tray() && !context_->Tray()->IsLoggedIn(); }

    static KxBrowserWindow* visibleLoginWindow() {
        // The login window is opened by the client itself, so the test has no pointer to it and
        // searches the top-level widgets by kind.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<KxBrowserWindow*>(w);
            if (window && window->Kind() == KxBrowserWindow::LoginKind && window->isVisible()) return window;
        }
        return nullptr;
    }

    // Members are destroyed in reverse order, so the server and the test environment outlive the
    // context.
    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    std::unique_ptr<KContext> context_;
};

TEST_F(SignInFlowTest, ThePagesSignInAndOutThroughTheClient) {
    KxBrowserWindow* main = context_->WindowManager()->CreateWindow(
        context_->Configs()->MainWindowSize(), KContext::StartUrl(context_->Configs()->MainUrl(), 1),
        KxBrowserWindow::MainKind);
    ASSERT_TRUE(waitFor([&] { return main->isVisible(); })) << "the client starts assuming a session";
    EXPECT_FALSE(context_->Tray()->IsLoggedIn()) << "the tray is grey until a page signs in";

    // This button leads to the sign-in form, which signIn then waits for. If the click fails, the
    // message shows the address and text of the page that was there instead.
    ASSERT_TRUE(js(main, "document.getElementById('signin').click(); true").toBool())
        << js(main, "location.href + ' ' + document.body.innerText").toString().toStdString();
    ASSERT_TRUE(signIn(main));
    ASSERT_TRUE(waitFor([&] { return signedIn(); })) << "the signed-in page calls session.login";
    EXPECT_TRUE(main->isVisible());

    context_->Tray()->logout();
    ASSERT_TRUE(waitFor([&] { return signedOut(); })) << "the page signs out on the tray's Logout";
    // The condition below stores the window it finds, so login is set once the wait succeeds.
    KxBrowserWindow* login = nullptr;
    ASSERT_TRUE(waitFor([&] { return (login = visibleLoginWindow()) != nullptr; }));
    EXPECT_TRUE(waitFor([&] { return !main->isVisible(); })) << "the login window hides the main window";

    // A QPointer becomes null when its window is destroyed, whereas the plain pointer would
    // dangle. It is set before signing in because the window may go away at any time after that.
    QPointer<KxBrowserWindow> watched = login;
    ASSERT_TRUE(signIn(login));
    EXPECT_TRUE(waitFor([&] { return watched.isNull(); })) << "the login window hands over to the main window";
    // Both must hold at the same moment: the session is back and the main window is shown again.
    EXPECT_TRUE(waitFor([&] { return signedIn() && main->isVisible(); }));
}

}  // namespace
