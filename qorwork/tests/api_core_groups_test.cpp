// The browserWindow, dialog, session, settings and systray API groups, called through the
// API proxy as a page's "invoke" reaches them, with their replies and result codes, and
// what each leaves behind: registry values, the autostart entry, the file-manager
// bookmark, the context's state, the tray and the windows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QTimer>

#include <memory>
#include <string>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/api/kapibrowserwindow.h"
#include "qorwork/src/api/kapidialog.h"
#include "qorwork/src/api/kapisession.h"
#include "qorwork/src/api/kapisettings.h"
#include "qorwork/src/api/kapisystray.h"
#include "qorwork/src/api/testing/kapitestbench.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/common/kdesktopentries.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxsystemtray.h"
#include "qorwork/src/shell/kxwindowmanager.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qor::reg::Hive;
using qorwork::testing::q;
using qorwork::testing::readFile;
using qorwork::testing::waitFor;

// The value "QorWork" under this key holds the command line for starting at sign-in.
const char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// The key exists while the computer-folder entry is on, and its default value holds the product
// name.
const char kNameSpaceEntry[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\"
    "{3622E852-C161-4449-BE07-7A24901DFE02}";

// Text that is not a JSON object gives an empty object, so a slip in a step's arguments sends {}
// instead of failing here.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

std::string runValue() {
    std::string value;
    return qor::reg::getString(Hive::CurrentUser, kRunKey, "QorWork", &value) == 0 ? value : "<none>";
}

// The exact text the API is expected to write, quotes included. For a test program at /build/t it
// is "/build/t" -autorun with the quotes around the path.
QString autoRunCommand() {
    return QStringLiteral("\"%1\" -autorun").arg(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
}

// One call and its expected reply (the whole JSON the page gets).
struct Step {
    // The three fields are plain pointers, so text built at run time must be kept in a named
    // variable for as long as the steps are used.
    const char* api;
    const char* args;
    // Compared as a whole object: a field missing from the reply or added to it fails the step,
    // while spacing and field order do not matter.
    const char* reply;
};

// Runs the API groups against a context that is built but not initialised, so these tests have no
// browser engine; the bench stands in for the calling page. Tests that need real windows use
// BrowserWindowApiTest.
class ApiGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = std::make_unique<KContext>(q(env_.root()));
        KApiDialog::Register(&bench_.Proxy());
        KApiSession::Register(&bench_.Proxy());
        KApiSettings::Register(&bench_.Proxy());
        KApiBrowserWindow::Register(&bench_.Proxy());
        KApiSystray::Register(&bench_.Proxy());
    }
    // A failed ASSERT leaves this helper but not the test, so the following steps still run; the
    // trace tells which call went wrong.
    void run(const Step& step) {
        SCOPED_TRACE(std::string(step.api) + " " + step.args);
        KApiTestBench::Reply reply = bench_.Invoke(step.api, json(step.args));
        ASSERT_TRUE(reply.answered);
        // A refused call still counts as a good answer here, because its code is in the JSON: a
        // reply with err -2 passes this line as well.
        ASSERT_TRUE(reply.answer.ok);
        EXPECT_EQ(reply.json, json(step.reply)) << reply.answer.text.toStdString();
    }

    // Members are destroyed in reverse order, so the bench goes first, then the context, and the
    // environment whose root folder the context was given goes last.
    qor::testing::ScopedTestEnv env_;
    std::unique_ptr<KContext> context_;
    KApiTestBench bench_;
};

// Looks up each expected name, so a lost or renamed API fails here, while an additional one goes
// unnoticed.
TEST_F(ApiGroupsTest, EveryApiOfTheGroupsIsRegistered) {
    const QStringList expected{
        "browserWindow.close", "browserWindow.getState", "browserWindow.hide", "browserWindow.show",
        "dialog.showSelectDirectoryDialog", "session.login", "session.loginFromLanding", "session.logout",
        "settings.cancelUpdate", "settings.checkUpdate", "settings.installUpdate",
        "settings.getAutoRun", "settings.getLanguage", "settings.getMyComputerNameSpace",
        "settings.getSupportedLanguages", "settings.setAutoRun", "settings.setLanguage",
        "settings.setMyComputerNameSpace", "systray.exit", "systray.setToolTip", "systray.startBlink",
        "systray.stopBlink"};
    for (const QString& name : expected) EXPECT_TRUE(bench_.Proxy().Find(name)) << name.toStdString();
    // The updater calls answer at once, also before the client's services exist.
    for (const char* name : {"settings.cancelUpdate", "settings.checkUpdate", "settings.installUpdate"}) {
        run({name, "{}", R"({"err": 0})"});
    }
}

// Auto-run: the registry value and the XDG autostart entry change together.
TEST_F(ApiGroupsTest, AutoRunKeepsTheRegistryValueAndTheAutostartEntryInStep) {
    const QString entry = KDesktopEntries::AutostartEntryPath();
    EXPECT_EQ(entry, q(env_.home()) + "/.config/autostart/qorwork.desktop");
    // The argument must be a JSON boolean: the text "true", the number 1 and a missing field all
    // give -2.
    const Step steps[] = {
        {"settings.getAutoRun", "{}", R"({"err": 0, "autoRun": false})"},
        {"settings.setAutoRun", R"({"autoRun": "true"})", R"({"err": -2, "msg": "E_API_INVALIDARGS"})"},
        {"settings.setAutoRun", R"({"autoRun": 1})", R"({"err": -2, "msg": "E_API_INVALIDARGS"})"},
        {"settings.setAutoRun", "{}", R"({"err": -2, "msg": "E_API_INVALIDARGS"})"},
    };
    for (const Step& s : steps) run(s);
    // Three places are checked, because a refused call must leave no trace in the registry, in the
    // autostart folder or in the settings store.
    EXPECT_EQ(runValue(), "<none>") << "refused calls change nothing";
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_FALSE(context_->Settings()->Store().contains("UnAutoRun"));

    run({"settings.setAutoRun", R"({"autoRun": true})", R"({"err": 0, "autoRun": true})"});
    // Both halves must start the same program with -autorun, but they quote the path by different
    // rules, hence the two separate expectations.
    EXPECT_EQ(q(runValue()), autoRunCommand());
    const QString text = readFile(entry);
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nExec=" + KDesktopEntries::ExecArgument(QCoreApplication::applicationFilePath()) +
                              " -autorun\n"))
        << text.toStdString();
    // The stored flag is the opposite of the switch and is kept as text: on gives "false", off
    // gives "true".
    EXPECT_EQ(context_->Settings()->Store().value("UnAutoRun").toString(), "false");
    run({"settings.getAutoRun", "{}", R"({"err": 0, "autoRun": true})"});

    run({"settings.setAutoRun", R"({"autoRun": false})", R"({"err": 0, "autoRun": false})"});
    EXPECT_EQ(runValue(), "<none>");
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_EQ(context_->Settings()->Store().value("UnAutoRun").toString(), "true");
    run({"settings.getAutoRun", "{}", R"({"err": 0, "autoRun": false})"});
    // Switching off what is already off succeeds, although neither the value nor the file is left
    // to remove.
    run({"settings.setAutoRun", R"({"autoRun": false})", R"({"err": 0, "autoRun": false})"});

    // A value another program wrote for another path, or in another case, is not ours.
    for (QString other : {QStringLiteral("\"/opt/other/qorwork\" -autorun"), autoRunCommand().toUpper(),
                          QString()}) {
        // The whole command is compared, case included, so another path, the same command in upper
        // case and an empty value each read as off.
        ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, kRunKey, "QorWork", other.toStdString()), 0);
        run({"settings.getAutoRun", "{}", R"({"err": 0, "autoRun": false})"});
    }
}

TEST_F(ApiGroupsTest, AutoRunThatCannotBeMadeEffectiveIsNotClaimed) {
    // The autostart folder cannot be created: a file stands in its place.
    ASSERT_TRUE(qorwork::testing::writeFile(q(env_.home()) + "/.config/autostart", "x"));
    // The call must report failure and leave no registry value behind, or the page would show
    // auto-run as on with no autostart entry to back it.
    run({"settings.setAutoRun", R"({"autoRun": true})", R"({"err": -9999, "msg": "E_API_UNKNOWN"})"});
    EXPECT_EQ(runValue(), "<none>");
    run({"settings.getAutoRun", "{}", R"({"err": 0, "autoRun": false})"});
}

// Two layers of escaping are expected. For /a"b/q the quoting puts one backslash before the quote,
// and writing the result as a desktop-entry string doubles that backslash. A backslash in the path
// itself therefore ends up as four, and a percent sign is doubled because a single one starts a
// field code.
TEST(DesktopEntries, ExecArgumentQuotesEveryReservedCharacter) {
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/qorwork", R"("/usr/bin/qorwork")"},
        {"/opt/Qor Work/qorwork", R"("/opt/Qor Work/qorwork")"},
        {"/a\"b/q", R"("/a\\"b/q")"},
        {"/a$HOME/`x`/q", R"("/a\\$HOME/\\`x\\`/q")"},
        {"/a\\b/q", R"("/a\\\\b/q")"},
        {"/100%/q", R"("/100%%/q")"},
    };
    for (const auto& c : cases) EXPECT_EQ(KDesktopEntries::ExecArgument(c.program), c.exec) << c.program;
}

TEST_F(ApiGroupsTest, LanguageCalls) {
    // The expected replies are built from the context's own settings, so the test does not depend
    // on the language of the machine it runs on.
    const QString locale = context_->Settings()->Locale();
    const QJsonArray langs = QJsonArray::fromStringList(context_->Settings()->SupportedLanguages());
    // The byte arrays are named because the steps keep pointers into them; a temporary would be
    // gone before the first step ran.
    const QByteArray current = QJsonDocument(QJsonObject{{"err", 0}, {"lang", locale}}).toJson();
    const QByteArray all = QJsonDocument(QJsonObject{{"err", 0}, {"langs", langs}}).toJson();
    const Step steps[] = {
        {"settings.getLanguage", "{}", current.constData()},
        {"settings.setLanguage", R"({"lang": "de-DE"})", R"({"err": 3001, "msg": "E_API_SETTINGS_UnsupportedLanguage"})"},
        {"settings.setLanguage", "{}", R"({"err": -2, "msg": "E_API_INVALIDARGS"})"},
        {"settings.getLanguage", "{}", current.constData()},
        {"settings.getSupportedLanguages", "{}", all.constData()},
    };
    // The second getLanguage step comes after both refusals and shows that neither the unsupported
    // language nor the missing argument changed anything.
    for (const Step& s : steps) run(s);
}

// The computer-folder entry: its registry key, and the sync folder's bookmark in the
// file manager, added once and removed again without touching the user's own bookmarks.
// No engine answers here, so the bookmark names the engine's default folder.
TEST_F(ApiGroupsTest, ComputerFolderEntryAndItsBookmark) {
    const QString bookmarks = KDesktopEntries::BookmarksPath();
    EXPECT_EQ(bookmarks, q(env_.home()) + "/.config/gtk-3.0/bookmarks");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(bookmarks).absolutePath()));
    // Two bookmarks of the user, one with a label and one without, must survive both switching on
    // and switching off.
    ASSERT_TRUE(qorwork::testing::writeFile(bookmarks, "file:///home/u/Music Music\nfile:///srv\n"));
    // A name outside ASCII, so the bookmark is right only when the path is percent-encoded: the
    // first character becomes %E5%90%8C.
    const std::string root = env_.home() + "/同步目录";

    const Step steps[] = {
        {"settings.getMyComputerNameSpace", "{}", R"({"err": 0, "enable": false})"},
        {"settings.setMyComputerNameSpace", R"({"enable": "yes"})", R"({"err": -2, "msg": "E_API_INVALIDARGS"})"},
        {"settings.setMyComputerNameSpace", "{}", R"({"err": -2, "msg": "E_API_INVALIDARGS"})"},
        {"settings.getMyComputerNameSpace", "{}", R"({"err": 0, "enable": false})"},
        {"settings.setMyComputerNameSpace", R"({"enable": true})", R"({"err": 0, "enable": true})"},
        {"settings.setMyComputerNameSpace", R"({"enable": true})", R"({"err": 0, "enable": true})"},
        {"settings.getMyComputerNameSpace", "{}", R"({"err": 0, "enable": true})"},
    };
    // Switching on is asked for twice on purpose; the second call must succeed without adding a
    // second bookmark line.
    for (const Step& s : steps) run(s);
    std::string name;
    ASSERT_EQ(qor::reg::getString(Hive::CurrentUser, kNameSpaceEntry, "", &name), 0);
    EXPECT_EQ(q(name), context_->Configs()->ProductName());
    // The format is the encoded URL, a space and the label. After encoding it is plain ASCII,
    // which is why fromLatin1 loses nothing.
    const QString line = QString::fromLatin1(QUrl::fromLocalFile(q(root)).toEncoded()) + " QorWork";
    EXPECT_EQ(readFile(bookmarks), "file:///home/u/Music Music\nfile:///srv\n" + line + "\n")
        << "one line for the sync folder, however often it is turned on";
    EXPECT_EQ(context_->Settings()->Store().value("UnShowMyComputerNamespace").toString(), "false");

    run({"settings.setMyComputerNameSpace", R"({"enable": false})", R"({"err": 0, "enable": false})"});
    // The key itself must be gone, not merely its default value.
    EXPECT_EQ(qor::reg::openKey(Hive::CurrentUser, kNameSpaceEntry), 2);
    // The file must match its first content byte for byte, the final line break included.
    EXPECT_EQ(readFile(bookmarks), "file:///home/u/Music Music\nfile:///srv\n");
    // Stored the other way round, like UnAutoRun: a hidden entry is "true".
    EXPECT_EQ(context_->Settings()->Store().value("UnShowMyComputerNamespace").toString(), "true");
    run({"settings.getMyComputerNameSpace", "{}", R"({"err": 0, "enable": false})"});
}

TEST_F(ApiGroupsTest, SessionCallsRunTheContextTransitionsAndTheTray) {
    // This local window is destroyed before the fixture's context, so the tray outlives its parent
    // window; it holds the window in a QPointer, which turns null by itself.
    QWidget window;
    context_->CreateTray(&window);
    KxSystemTray* tray = context_->Tray();
    const Step steps[] = {
        {"session.loginFromLanding", R"({"redirect": "https://x.example/"})", R"({"err": 0})"},
        {"session.logout", R"({"redirect": ""})", R"({"err": 0})"},
    };
    // The login from the landing page comes first, so the logout after it has a signed-in state to
    // end.
    for (const Step& s : steps) run(s);
    // The context and the tray each keep a sign-in flag of their own, so both are checked after
    // the transitions.
    EXPECT_FALSE(context_->IsLoggedIn());
    EXPECT_FALSE(tray->IsLoggedIn());
    run({"session.logout", "{}", R"({"err": 0})"});
    EXPECT_FALSE(context_->IsLoggedIn()) << "a second logout changes nothing";
    run({"session.login", "{}", R"({"err": 0})"});
    EXPECT_TRUE(context_->IsLoggedIn());
    EXPECT_TRUE(context_->IsOnline());
    EXPECT_TRUE(tray->IsLoggedIn());
    // Found by position, so adding or moving a menu entry ahead of it changes what this line
    // checks.
    EXPECT_TRUE(tray->contextMenu()->actions()[1]->isEnabled());
}

TEST_F(ApiGroupsTest, SystrayCallsReachTheTrayAndExitNeverAnswers) {
    QWidget window;
    context_->CreateTray(&window);
    KxSystemTray* tray = context_->Tray();
    const Step steps[] = {
        {"systray.setToolTip", R"({"tip": "3 new"})", R"({"err": 0})"},
        {"systray.startBlink", R"({"iconUrl": ""})", R"({"err": 0})"},
    };
    for (const Step& s : steps) run(s);
    // By default the product name is the first line and the tip the second. With showproductname
    // false, as in the next call, the tip stands alone.
    EXPECT_EQ(tray->toolTip(), "QorWork\n3 new");
    EXPECT_TRUE(tray->IsBlinking());
    run({"systray.setToolTip", R"({"tip": "x", "showproductname": false})", R"({"err": 0})"});
    EXPECT_EQ(tray->toolTip(), "x");
    run({"systray.stopBlink", "{}", R"({"err": 0})"});
    EXPECT_FALSE(tray->IsBlinking());

    // Sent without waiting for a reply, since none is to come; the query object is kept to see
    // whether the callback is called after all.
    std::shared_ptr<KApiTestBench::Query> exit = bench_.SendInvoke("systray.exit", QJsonObject());
    EXPECT_TRUE(waitFor([&] { return context_->IsExiting(); }));
    // Checked only after the exit has begun. A passing run waits out the full time, because the
    // absence of an answer cannot be seen any sooner.
    EXPECT_FALSE(KApiTestBench::WaitFor(*exit, 1, 500)) << "the page's callback is never called";
}

// The tray's page events reach listening pages; "Quit" leaves the exit to a listening page.
TEST_F(ApiGroupsTest, TrayActionsReachListeningPages) {
    QWidget window;
    context_->CreateTray(&window);
    KxSystemTray* tray = context_->Tray();
    // Listeners are added before the first tray action, so that no event is sent while nobody
    // listens.
    auto activate = bench_.AddListener("TrayActivate");
    auto about = bench_.AddListener("ShowAboutDialog");
    auto logout = bench_.AddListener("TrayLogout");
    tray->showMainWin();
    ASSERT_TRUE(KApiTestBench::WaitFor(*activate, 1));
    tray->showAboutDialog();
    // The counts are running totals: showMainWin gave the first TrayActivate, and the about action
    // must add a second one.
    ASSERT_TRUE(KApiTestBench::WaitFor(*activate, 2)) << "about shows the main window first";
    ASSERT_TRUE(KApiTestBench::WaitFor(*about, 1));
    tray->logout();
    ASSERT_TRUE(KApiTestBench::WaitFor(*logout, 1));
    // No login call is made in this test, so this relies on the context counting as signed in from
    // the start.
    EXPECT_TRUE(context_->IsLoggedIn()) << "the page signs out, not the tray";

    // Whether anybody listens to HandleExit decides what quit() does, so the same call is made
    // once with a listener and once without.
    auto exit = bench_.AddListener("HandleExit");
    tray->quit();
    ASSERT_TRUE(KApiTestBench::WaitFor(*exit, 1));
    EXPECT_FALSE(context_->IsExiting()) << "a listening page runs its own exit";
    // The listener must be gone before the second quit(), or that call would again leave the exit
    // to the page.
    bench_.Cancel(*exit);
    tray->quit();
    EXPECT_TRUE(context_->IsExiting()) << "with nobody listening the client exits at once";
}

TEST_F(ApiGroupsTest, FolderDialogAnswersThePathOrFalse) {
    // The chosen folder has a space in its name, and the reply must give it back unchanged.
    const QString start = q(env_.tmp()) + "/start";
    const QString chosen = start + "/chosen one";
    ASSERT_TRUE(QDir().mkpath(chosen));
    QString title, directory;
    // Answers the dialog from inside its own loop, as soon as it is open.
    QTimer poll;
    // Read by the timer's lambda through a reference, so it must be set before the dialog opens;
    // answer() does that.
    bool accept = false;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // Nothing is modal yet, or it is some other dialog: the timer keeps running and looks
        // again 20 ms later.
        if (!dialog) return;
        // Stopped before answering, so one opened dialog gets one answer.
        poll.stop();
        // Title and folder are copied now, because the dialog may no longer exist when the test
        // compares them.
        title = dialog->windowTitle();
        directory = dialog->directory().absolutePath();
        if (!accept) {
            dialog->reject();
            return;
        }
        dialog->setDirectory(chosen);
        dialog->selectFile(chosen);
        // QFileDialog declares accept() protected while QDialog has it public; the virtual call
        // still ends in QFileDialog's own version.
        static_cast<QDialog*>(dialog)->accept();
    });
    auto answer = [&](bool yes) {
        accept = yes;
        poll.start();
    };
    // The timer has to run before Invoke, which returns only after the dialog has been answered
    // from within its loop.
    answer(true);
    KApiTestBench::Reply reply = bench_.Invoke("dialog.showSelectDirectoryDialog",
                                               QJsonObject{{"title", "Pick a folder"}, {"defaultPath", start}});
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(reply.json, (QJsonObject{{"err", 0}, {"path", chosen}}));
    EXPECT_EQ(title, "Pick a folder");
    EXPECT_EQ(directory, start);

    answer(false);
    // A title that is not text and a missing default path are no argument errors: the dialog still
    // opens, and cancelling it gives err 1 rather than -2.
    reply = bench_.Invoke("dialog.showSelectDirectoryDialog", QJsonObject{{"title", 7}});
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(reply.json, json(R"({"err": 1, "msg": "S_API_FALSE"})"));
}

// browserWindow calls act on the window that hosts the calling page.
class BrowserWindowApiTest : public ::testing::Test {
protected:
    // Starts a local cloud and a real browser engine. The order matters: the trusted certificate,
    // the registry value and the configuration file must be in place before the context is built
    // and the engine initialised.
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud_.caPath()));
        ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
        const QString app = q(env_.root()) + "/app";
        QDir().mkpath(app);
        ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        // The configured main address is that of the local cloud, so the pages load from there.
        ASSERT_TRUE(qorwork::testing::writeFile(app + "/qorwork.json",
                                                QStringLiteral(R"({"main": "%1"})").arg(q(cloud_.url())).toUtf8()));
        context_ = std::make_unique<KContext>(app);
        qor::browser::Settings settings;
        context_->FillCefSettings(settings);
        // Static, so that the program name and the null-terminated argument list stay valid after
        // SetUp returns.
        static char program[] = "qorwork_api_groups_test";
        static char* argv[] = {program, nullptr};
        ASSERT_TRUE(context_->Init({1, argv}, settings, nullptr));
        bench_ = std::make_unique<KApiTestBench>();
        KApiBrowserWindow::Register(&bench_->Proxy());
    }
    // Also runs when an ASSERT has ended SetUp early, hence the test for a missing context. The
    // bench goes first, then the engine is shut down while the context still exists.
    void TearDown() override {
        bench_.reset();
        if (context_) context_->ShutdownCef();
        context_.reset();
    }

    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    std::unique_ptr<KContext> context_;
    // Held by pointer, unlike in ApiGroupsTest, so that it can be made after the engine has
    // started and dropped before it stops.
    std::unique_ptr<KApiTestBench> bench_;
};

TEST_F(BrowserWindowApiTest, StateShowHideAndClose) {
    KxBrowserWindow* main = context_->WindowManager()->CreateWindow(
        context_->Configs()->MainWindowSize(), KContext::StartUrl(context_->Configs()->MainUrl(), 1), 0);
    // The browser may arrive later than the window, and its identifier is needed for the calls
    // that follow.
    ASSERT_TRUE(waitFor([&] { return main->isVisible() && main->GetBrowser(); }));
    const int id = main->GetBrowser()->identifier();
    // The browser id tells the API which window hosts the calling page. The lambda returns a
    // value, so it can use EXPECT but not ASSERT.
    auto call = [&](const char* api, const char* args, int browserId) {
        KApiTestBench::Reply r = bench_->Invoke(api, json(args), browserId);
        EXPECT_TRUE(r.answered) << api;
        return r.json;
    };
    auto state = [](bool max, bool min, bool full, bool visible) {
        return QJsonObject{{"err", 0}, {"maximize", max}, {"minimize", min}, {"fullscreen", full}, {"visible", visible}};
    };
    EXPECT_EQ(call("browserWindow.getState", "{}", id), state(false, false, false, true));
    // An unknown browser is no error: the reply has err 0 and all four flags false, just like that
    // of a hidden window.
    EXPECT_EQ(call("browserWindow.getState", "{}", id + 1000), state(false, false, false, false))
        << "no window hosts that browser";
    EXPECT_EQ(call("browserWindow.show", R"({"mode": "maximize"})", id), json(R"({"err": 0})"));
    // The window system may apply a state change after the reply, so the tests wait for the state
    // instead of reading it at once.
    EXPECT_TRUE(waitFor([&] { return main->isMaximized(); }));
    EXPECT_EQ(call("browserWindow.getState", "{}", id), state(true, false, false, true));
    EXPECT_EQ(call("browserWindow.show", R"({"mode": "unmaximize"})", id), json(R"({"err": 0})"));
    EXPECT_TRUE(waitFor([&] { return !main->isMaximized(); }));
    // "restore", no mode at all and any other text all restore and activate.
    for (const char* restore : {R"({"mode": "restore"})", "{}", R"({"mode": "other"})"}) {
        EXPECT_EQ(call("browserWindow.show", R"({"mode": "minimize"})", id), json(R"({"err": 0})"));
        ASSERT_TRUE(waitFor([&] { return main->isMinimized(); }));
        // A minimized window still counts as visible, so "visible" turns false only through hide.
        EXPECT_EQ(call("browserWindow.getState", "{}", id), state(false, true, false, true));
        EXPECT_EQ(call("browserWindow.show", restore, id), json(R"({"err": 0})"));
        EXPECT_TRUE(waitFor([&] { return !main->isMinimized() && main->isVisible(); })) << restore;
    }

    EXPECT_EQ(call("browserWindow.hide", "{}", id), json(R"({"err": 0})"));
    // Checked without waiting, because hiding must have taken effect by the time the reply is
    // there.
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(call("browserWindow.getState", "{}", id), state(false, false, false, false));
    for (const char* api : {"browserWindow.close", "browserWindow.hide", "browserWindow.show"}) {
        EXPECT_EQ(call(api, "{}", id + 1000), json(R"({"err": 0})")) << api << ": no window, still an answer";
    }

    // close ends the calling page's own window.
    KxBrowserWindow* plain = context_->WindowManager()->CreateWindow(QSize(400, 300), context_->Configs()->MainUrl(), 2);
    ASSERT_TRUE(waitFor([&] { return plain->GetBrowser() != nullptr; }));
    const int plainId = plain->GetBrowser()->identifier();
    // The answer must still come although the call closes the window it was made for.
    EXPECT_EQ(call("browserWindow.close", "{}", plainId), json(R"({"err": 0})"));
    EXPECT_TRUE(waitFor([&] { return context_->WindowManager()->FindWindowByBrowser(plainId) == nullptr; }));
    // The second window was not the first one created, so closing it must leave the main window
    // registered.
    EXPECT_EQ(context_->WindowManager()->MainWindow(), main);

    context_->WindowManager()->CloseAll();
    // MainWindow() turns null in OnWindowClosed, so this waits for the close to finish before
    // TearDown shuts the engine down.
    EXPECT_TRUE(waitFor([&] { return context_->WindowManager()->MainWindow() == nullptr; }));
}

}  // namespace
