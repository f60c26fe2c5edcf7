// Every native API called from a devcloud page in the client's main window, through the
// real page bridge, to the real services of the client's context and add-ons: the download
// manager and the cloud tasks against devcloud, the sync engine program over COM, the
// security-document service, hot keys on the private X server of test_main.cpp. A table per set of groups:
// the call, its arguments, its result code and the keys of its reply. The login hooks are
// a stand-in library in the program's folder; the desktop's handler is a recording
// xdg-open; file dialogs are answered as a user would.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QSet>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/nimbokit/knimbokit.h"
#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/browser/kbrowserloaderrorhandler.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxsystemtray.h"
#include "qorwork/src/shell/kxwindowmanager.h"
#include "qorwork/tests/test_support.h"
#include "qorworksync/engine/tests/engine_copy.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::processesOf;
using qorwork::testing::q;
using qorwork::testing::readFile;
using qorwork::testing::waitFor;
using qorwork::testing::writeFile;

// What a file dialog opened by the call is answered with: nothing, cancelled, the path of
// `choose` typed in, or accepted as it opened.
enum class Dialog { None, Cancel, Choose, Accept };

// One call from the page. `expect` is the reply's keys besides "err" and "msg" (the reply
// holds these and no others): a JSON object whose text values "*array", "*bool",
// "*string" and "*text" (a non-empty string) stand for any such value, or "=args" for the
// call's own arguments. `when` is a page condition awaited before the call. `retry`
// repeats the call (bounded) until the reply matches: for a state the service reaches
// on its own. $NAME in the texts stands for a value of the run (vars_).
struct Row {
    // The text up to and including the last dot is the group that uncalled() sorts by, so
    // "extensions.Qorgate.AfterLogin" belongs to "extensions.Qorgate.".
    const char* api;
    // Used twice after expansion: pasted into the page as the second argument of invoke(), and
    // parsed here as JSON for "=args". It must therefore be a JSON object, not just any script
    // expression.
    const char* args;
    // Zero demands a reply without "msg"; any other value demands the "msg" that
    // KApiImpl::ErrorName gives for it.
    int err;
    // The default accepts a reply with no keys beyond "err" and "msg"; a further key counts as a
    // mismatch.
    const char* expect = "{}";
    // Evaluated in the page again and again for up to 90 seconds. If it does not come true, the
    // remaining rows of the table are not run.
    const char* when = nullptr;
    // Any value but None also claims that the call opens a dialog; run() reports a failure when
    // none was seen.
    Dialog dialog = Dialog::None;
    const char* choose = nullptr;  // Dialog::Choose: the folder or file picked
    // Each repeat sends the call anew, so it suits queries such as getState or search. A repeated
    // download or upload would add tasks and shift the ids that later rows name.
    bool retry = false;
};

// Each test gets a fresh fixture, and with it its own environment, devcloud, client context and
// page. Within one test the rows share all of this state, so a row may depend on what earlier rows
// did.
class ApiPageTableTest : public ::testing::Test {
protected:
    // The order matters: the server must run before its address goes into the client's
    // configuration, the configuration must exist before the context reads its folder, and the
    // page comes last because it needs the window manager, the session cookie and the values in
    // vars_.
    void SetUp() override {
        root_ = q(env_.root());
        dir_ = root_ + "/work";
        ASSERT_TRUE(QDir().mkpath(dir_));
        installOpener();
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        // The content "alpha" is what the tests later look for in the downloaded copies, and
        // "sid-ann" is the session that both the cookie and the document service account use.
        ASSERT_EQ(cloud_.seed(R"({"users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}],
                                  "groups": [{"id": 100, "name": "Design", "members": [{"id": 1, "role": "owner"}]}],
                                  "files": [{"group": 100, "path": "docs/a.txt", "content": "alpha"}]})")["result"],
                  "ok");
        // 256 << 10 is 262144 bytes, large enough to be still in progress under the download speed
        // limit that the last test sets before it exits the client.
        ASSERT_GT(cloud_.putFile(100, "big.bin", std::string(256 << 10, 'b')), 0);
        seedSecurityDocService();
        cloud_.exportCaBundle();
        // The helper answers with an empty text on success and otherwise with the reason, which
        // becomes the failure message.
        const QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud_.caPath()));
        ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
        // TearDown looks for processes started from this same folder, so the two paths must stay
        // in step.
        ASSERT_TRUE(installEngineCopy(env_.root() + "/engine", cloud_.url()));
        const QString app = root_ + "/app";
        ASSERT_TRUE(QDir().mkpath(app));
        // The context is given this folder below and finds devcloud's address as "main" in it.
        ASSERT_TRUE(writeFile(app + "/qorwork.json", QStringLiteral(R"({"main": "%1"})").arg(q(cloud_.url())).toUtf8()));
        // Downloads without a chosen folder land here; the rows and checks know it as $DESKTOP.
        ASSERT_TRUE(QDir().mkpath(KContext::DefaultDownloadPath()));

        context_ = std::make_unique<KContext>(app);
        qor::browser::Settings settings;
        context_->FillCefSettings(settings);
        // Static, so that the argument array handed to Init stays valid after SetUp returns, for
        // as long as the client may read it.
        static char program[] = "qorwork_api_page_table_test";
        static char* argv[] = {program, nullptr};
        ASSERT_TRUE(context_->Init({1, argv}, settings, nullptr));
        // Signs the page in as Ann before it is opened; the name and value match the user seeded
        // above.
        ASSERT_TRUE(qorwork::testing::setEngineCookie(QUrl(q(cloud_.url())), "qor_sid", "sid-ann"));
        // The portal settings arrive some time after Init. Without this wait the sds rows could
        // run before the client knows which service to call.
        ASSERT_TRUE(waitFor([&] {
            return !context_->Configs()->ServerConfig(KConfigs::SecurityDocHostKey).isEmpty();
        })) << "the portal settings name the security-document service";

        // Asks devcloud directly, as Ann, for a real download address. It belongs to this run, so
        // the table can refer to it by a $NAME alone.
        const auto info = cloud_.call("GET", "/api/v3/groups/100/files/" +
                                                 std::to_string(cloud_.fileIdOf(100, "docs/a.txt")) + "/download",
                                      "sid-ann");
        // expand() replaces these names one after the other wherever they occur, so no name may be
        // the beginning of another: a "$FILE" beside "$FILEID" would leave a stray "ID" behind.
        vars_ = {{"$DIR", dir_},
                 {"$DESKTOP", KContext::DefaultDownloadPath()},
                 {"$FILEID", QString::number(cloud_.fileIdOf(100, "docs/a.txt"))},
                 {"$BIGID", QString::number(cloud_.fileIdOf(100, "big.bin"))},
                 {"$DOWNLOAD_URL", q(info.json["fileinfo"]["url"].asString())}};
        // An empty address would turn the download rows into confusing argument errors, so the
        // setup stops here and shows devcloud's answer.
        ASSERT_FALSE(vars_["$DOWNLOAD_URL"].isEmpty()) << info.body;
        // The file and the two folders must exist beforehand because the dialog answers type their
        // names, and a dialog accepts an existing file or folder for an upload or a folder choice.
        ASSERT_TRUE(writeFile(dir_ + "/up.txt", "up"));
        ASSERT_TRUE(QDir().mkpath(dir_ + "/picked"));
        ASSERT_TRUE(QDir().mkpath(dir_ + "/saved"));
        openPage();
    }

    // GoogleTest calls this even when SetUp stopped early, hence the checks for a missing context,
    // window manager and saved PATH. Windows go first, then the engine page, then the browser
    // engine, then the context, and the sync engine's processes are looked at once their client is
    // gone.
    void TearDown() override {
        if (context_ && context_->WindowManager()) {
            context_->WindowManager()->ForceCloseAll();
            // Closing goes on in the event loop, so the main window is given up to 30 seconds to
            // disappear before the browser engine is shut down beneath it.
            waitFor([&] { return !context_->WindowManager()->MainWindow(); }, 30000);
        }
        qorwork::testing::releaseEnginePage();
        if (context_) context_->ShutdownCef();
        // Destroyed here rather than with the fixture, so that the wait below sees the sync engine
        // after its client has let go of it.
        context_.reset();
        const std::string engine = env_.root() + "/engine/qorworksync";
        // The engine gets 15 seconds to leave by itself. Whatever remains is killed, so that it
        // does not outlive the test's folder and run on into the next test.
        if (!waitFor([&] { return processesOf(engine).empty(); }, 15000)) {
            for (pid_t pid : processesOf(engine)) ::kill(pid, SIGKILL);
        }
        // PATH belongs to the whole process. Left as it is, the next test would still find this
        // test's opener folder on it. An empty value means installOpener() had not changed PATH
        // yet.
        if (!savedPath_.empty()) ::setenv("PATH", savedPath_.c_str(), 1);
    }

    // The desktop's handler: an xdg-open first on PATH that notes each argument.
    void installOpener() {
        // The folder goes in front of the old PATH, so a lookup of xdg-open finds this script
        // before the one of a real desktop.
        const QString bin = root_ + "/bin";
        ASSERT_TRUE(QDir().mkpath(bin));
        opened_ = root_ + "/opened";
        // One line is appended per call and just the first argument is kept, which lets opened()
        // recover the order of the calls by splitting at line ends. The "%s" stays for the shell,
        // as arg() fills in "%1" alone.
        ASSERT_TRUE(writeFile(bin + "/xdg-open",
                              QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(opened_).toUtf8()));
        // A PATH lookup passes over a file without the execute bit.
        ASSERT_EQ(::chmod((bin + "/xdg-open").toLocal8Bit().constData(), 0755), 0);
        // Kept for TearDown. The fallback covers an environment without PATH, and since it is not
        // empty, TearDown still puts something usable back.
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (bin.toStdString() + ":" + savedPath_).c_str(), 1);
    }

    // The security-document service with Ann's account and the request-signing settings;
    // devcloud's portal settings name its document server.
    void seedSecurityDocService() {
        // The id and the secret go to both sides, the client's registry and the seeded service.
        // They must be equal there, or the service could not match the requests the client signs.
        const std::string accessId = "dGVzdC1hY2Nlc3MtaWQtMDE=";
        const std::string secret = "9f335ad925005cfedb565c111996a08b415ca016";
        const std::string key = "Software\\Marbrook\\QorWork\\SecurityDocument";
        using qor::reg::Hive;
        // Written before the context is created, so the values are in place whenever the client
        // comes to read them.
        ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, std::string_view(key), "AccessId", accessId), 0);
        ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, std::string_view(key), "SigningSecret", secret), 0);
        ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        devcloud::testing::HttpRequest request;
        request.method = "POST";
        // Uses devcloud's control address rather than the address the client talks to.
        request.url = cloud_.controlUrl() + "/control/securitydoc/seed";
        request.body = R"({"accessId": ")" + accessId + R"(", "signingSecret": ")" + secret +
                       R"(", "accounts": [{"account": "ann", "password": "pw-ann", "userid": 1, "sid": "sid-ann"}]})";
        const auto reply = devcloud::testing::httpRequest(request);
        // The reply's body goes into the message because a refused seed would otherwise show up
        // much later, in the sds rows.
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // The test page in the client's main window, with a helper that asks whether an event
    // with the given fields has arrived.
    void openPage() {
        // The window is created as the main kind because the browserWindow rows, the drop test and
        // TearDown all work on the main window.
        window_ = context_->WindowManager()->CreateWindow(context_->Configs()->MainWindowSize(),
                                                          q(cloud_.url()) + "/bridge-test/", KxBrowserWindow::MainKind);
        // Until the page's scripts have run, a call to invoke() would fail. An unanswered script
        // yields an invalid value, which reads as false here, so the wait simply goes on.
        ASSERT_TRUE(waitFor([&] { return js("typeof invoke === 'function' && typeof qorNimbo === 'object'").toBool(); },
                            60000));
        // Fields are compared with ===, so {id: 1} does not match an event whose id is "1", while
        // additional fields of the event are ignored. The search covers all recorded events, so
        // one that came before the wait began counts too. Rows can await just the five events
        // subscribed to here; a row for another event needs it added to this list.
        js(R"(window.seen = function (name, fields) {
                return events.some(function (e) {
                  return e.name === name && e.data &&
                         Object.keys(fields).every(function (k) { return e.data[k] === fields[k]; });
                });
              };
              ['DownloadUpdated', 'DownloadErased', 'UploadUpdated', 'NotificationEvent',
               'CheckUpdateStatus'].forEach(listen);)");
    }

    // The value of a page expression; invalid when the page does not answer in time.
    QVariant js(const QString& script) {
        // The view is looked up on each call and may be missing, for instance before the window
        // exists; the caller then gets an invalid value instead of a crash.
        auto* view = window_ && window_->GetBrowser() ? qobject_cast<QWebEngineView*>(window_->GetBrowser()->view())
                                                      : nullptr;
        if (!view) return QVariant();
        // Shared with the callback, which may still arrive after the wait below has given up. A
        // local variable captured by reference would be gone by then.
        auto answer = std::make_shared<std::pair<bool, QVariant>>();
        view->page()->runJavaScript(script, [answer](const QVariant& v) { *answer = {true, v}; });
        // The answer is delivered through the event loop, so the wait has to keep that loop
        // running. Other events of the client are handled meanwhile as well.
        waitFor([&] { return answer->first; }, 30000);
        return answer->second;
    }

    // Plain text replacement, used for arguments, expectations, page conditions and dialog paths
    // alike. A name that is not in vars_ stays in the text as it is.
    QString expand(QString text) const {
        for (auto it = vars_.begin(); it != vars_.end(); ++it) text.replace(it.key(), it.value());
        return text;
    }

    // Calls the API from the page and waits for its reply; null when none came.
    QJsonValue call(const QString& api, const QString& args) {
        // invoke() returns at once with an index into the page's results array, and the reply is
        // filled in there later. That is why the call is followed by polling instead of a returned
        // value.
        const int slot = js(QStringLiteral("invoke('%1', %2)").arg(api, args)).toInt();
        const QString done = QStringLiteral("results[%1].done").arg(slot);
        // 90 seconds, since a call may go through devcloud, the sync engine or a dialog first. The
        // null returned here is how run() recognises a missing reply.
        if (!waitFor([&] { return js(done).toBool(); }, 90000)) return QJsonValue();
        // The reply travels as JSON text, so that booleans, numbers and strings keep their own
        // types for the comparison in mismatch().
        const QString text = js(QStringLiteral("JSON.stringify(results[%1].reply)").arg(slot)).toString();
        // A reply that is not an object becomes an empty object, not null. It then fails in
        // mismatch() on "err" instead of being reported as a missing reply.
        return QJsonDocument::fromJson(text.toUtf8()).object();
    }

    // Why `reply` is not what `row` expects; empty when it is.
    QString mismatch(const Row& row, const QJsonObject& args, const QJsonObject& reply) const {
        // Collects the names of all wrong keys rather than stopping at the first, so one run shows
        // the whole difference, for example "err, msg, extra path".
        QStringList problems;
        if (reply.value("err") != QJsonValue(row.err)) problems << "err";
        const QJsonValue msg = reply.value("msg");
        // The message must be absent on success and exactly the error's name otherwise. For err
        // 4100 the reply must carry ErrorName(4100).
        if (row.err == 0 ? !msg.isUndefined() : msg != QJsonValue(KApiImpl::ErrorName(row.err))) problems << "msg";
        const QString expectText = expand(QString::fromUtf8(row.expect));
        // "=args" compares with the arguments after expansion, so a path given as $DIR/sync is
        // expected back as the real path.
        const QJsonObject expected = expectText == "=args" ? args : QJsonDocument::fromJson(expectText.toUtf8()).object();
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            const QJsonValue got = reply.value(it.key());
            // A number, boolean, array or object gives an empty text here, matches no placeholder
            // and falls through to the exact comparison. {"registered": false} thus accepts false
            // but neither 0 nor "false".
            const QString kind = it.value().toString();
            bool ok;
            if (kind == "*array") ok = got.isArray();
            else if (kind == "*bool") ok = got.isBool();
            else if (kind == "*string") ok = got.isString();
            else if (kind == "*text") ok = got.isString() && !got.toString().isEmpty();
            else ok = got == it.value();
            if (!ok) problems << it.key();
        }
        // The reverse direction: a key the row did not name is an error as well, so a reply that
        // grows a new key makes its row fail until the table is updated.
        for (const QString& key : reply.keys()) {
            if (key != "err" && key != "msg" && !expected.contains(key)) problems << "extra " + key;
        }
        return problems.join(", ");
    }

    // Answers the next file dialog, or the screenshot dialog, from inside its own loop.
    class DialogAnswer {
    public:
        // The call does not return to the test while a modal dialog is open, so the answer has to
        // come from a timer that ticks inside the dialog's loop. The object must live until the
        // call has replied; its timer ends with it, so it cannot answer a later row's dialog.
        DialogAnswer(Dialog dialog, const QString& choose) {
            // The timer is not started for rows without a dialog. If such a call opens one after
            // all, nobody answers it and the call runs into its time limit.
            if (dialog == Dialog::None) return;
            poll_.setInterval(20);
            QObject::connect(&poll_, &QTimer::timeout, [this, dialog, choose] {
                // Looked up on every tick, because the dialog appears at some point after the call
                // was sent.
                QDialog* open = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    // The screenshot dialog is recognised by its class name among the visible
                    // top-level windows, and just when no file dialog is active.
                    if (!open && w->isVisible() && w->inherits("KClipshotDialog")) open = qobject_cast<QDialog*>(w);
                }
                if (!open) return;
                // Stopped before the dialog is answered: accepting or rejecting can run further
                // events, and another tick would then answer the same dialog twice. One object
                // therefore answers one dialog.
                poll_.stop();
                seen_ = true;
                auto* files = qobject_cast<QFileDialog*>(open);
                if (dialog == Dialog::Choose && files) {
                    // Typed, as a user would: a selection waits for the folder's listing.
                    files->setDirectory(QFileInfo(choose).path());
                    // The name field of Qt's own file dialog, found by its object name. For
                    // $DIR/picked the dialog is moved to $DIR and "picked" is typed in.
                    if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                        name->setText(QFileInfo(choose).fileName());
                    }
                    open->accept();
                } else if (dialog == Dialog::Accept) {
                    // Folder and name stay as the client proposed them, so the file that appears
                    // afterwards shows what the proposal was.
                    open->accept();
                } else {
                    // Serves Cancel, and also Choose when the open dialog is not a file dialog and
                    // has no name to type into.
                    open->reject();
                }
            });
            poll_.start();
        }
        // Tells run() whether a dialog really appeared; a call that fails early with the same
        // result code would otherwise pass as cancelled.
        bool seen() const { return seen_; }

    private:
        QTimer poll_;
        bool seen_ = false;
    };

    // Works through the rows in order. A missing reply or an unmet condition ends this table,
    // while a wrong reply is reported and the next row still runs. A fatal failure leaves run()
    // alone, so the calling test goes on to its own checks.
    void run(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            const QString argsText = expand(QString::fromUtf8(row.args));
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(row.api, argsText).toStdString());
            if (row.when) {
                ASSERT_TRUE(waitFor([&] { return js(expand(row.when)).toBool(); }, 90000))
                    << "awaited " << row.when << "\nevents: "
                    << js("JSON.stringify(events)").toString().toStdString();
            }
            // Noted before the reply is known: uncalled() measures which APIs have a row, not
            // which ones succeeded.
            called_ << row.api;
            const QJsonObject args = QJsonDocument::fromJson(argsText.toUtf8()).object();
            QJsonValue reply;
            QString problem;
            // Limits the repeats together. It is read between attempts, so an attempt already
            // under way may finish later than this.
            QDeadlineTimer deadline(90000);
            // The body runs once for ordinary rows. The condition's waitFor with a constant false
            // is a pause of 200 ms that keeps the event loop running; it returns false, the
            // negation makes it true, and the next attempt starts.
            do {
                // Made anew for each attempt, because an answerer is used up once it has handled
                // its dialog.
                DialogAnswer answer(row.dialog, expand(row.choose ? row.choose : ""));
                reply = call(row.api, argsText);
                ASSERT_TRUE(reply.isObject()) << "no reply";
                if (row.dialog != Dialog::None) {
                    EXPECT_TRUE(answer.seen()) << "the call opens a dialog";
                }
                problem = mismatch(row, args, reply.toObject());
            } while (row.retry && !problem.isEmpty() && !deadline.hasExpired() &&
                     !waitFor([] { return false; }, 200));
            // For a repeated row this judges the last attempt alone, and the full reply is printed
            // next to the names of the wrong keys.
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString() << " in "
                                           << QJsonDocument(reply.toObject()).toJson(QJsonDocument::Compact).toStdString();
        }
    }

    // The registered APIs of `groups` that no row called.
    QStringList uncalled(const QStringList& groups) const {
        // Compares the client's own list of registered names with the rows, so an API newly added
        // to one of the groups fails the test until it has a row.
        QStringList missing;
        for (const QString& name : context_->ApiProxy()->Names()) {
            // The trailing dot is part of the group, and the match is exact: "extensions." in the
            // list would not cover "extensions.Qorgate.".
            const QString group = name.left(name.lastIndexOf('.') + 1);
            if (groups.contains(group) && !called_.contains(name)) missing << name;
        }
        return missing;
    }

    // What the desktop's handler was asked to open, in order.
    QStringList opened() const { return readFile(opened_).split('\n', Qt::SkipEmptyParts); }

    // Declared first and so destroyed last, after the server, the context and the other members
    // that were set up inside this environment.
    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    QString root_, dir_, opened_;
    // Empty until installOpener() has read PATH; TearDown takes that as nothing to restore.
    std::string savedPath_;
    QMap<QString, QString> vars_;
    // Grows over all run() calls of one test and starts empty in the next, so a group must be
    // covered within the test that checks it.
    QSet<QString> called_;
    std::unique_ptr<KContext> context_;
    // Not owned here: the window manager closes it, and the pointer stays null until openPage()
    // has run.
    KxBrowserWindow* window_ = nullptr;
};

// The rows form one script and cannot be reordered freely. The first two need a client whose cloud
// session has not started, and later ones name ids that earlier ones produced: browser download 1,
// batch 1, then cloud tasks -1 (download), -2 (upload) and -3 to -5 (downloads through the save
// dialog). Calls that were cancelled or refused in between take no id, so a new successful
// download or upload shifts all ids after it.
TEST_F(ApiPageTableTest, ServiceGroups) {
    const Row rows[] = {
        // Cloud tasks answer only once session.login has started the SDK session.
        {"nimbokit.search", "{}", E_API_NIMBOKIT_InitFailed, R"({"tasks": []})"},
        {"downloads.pause", R"({"id": 0})", E_API_NIMBOKIT_InitFailed},
        {"session.login", "{}", 0},
        {"nimbokit.search", "{}", 0, R"({"tasks": []})", nullptr, Dialog::None, nullptr, true},

        // The stand-in hooks: AfterLogin answers the length of the text it was given,
        // BeforeLogin 3 leaving the text, ReadTokenInfo fills its buffer with no JSON;
        // the others are missing.
        {"extensions.Qorgate.AfterLogin", R"({"user_id": 1})", 0, R"({"seen": 21})"},
        {"extensions.Qorgate.AfterLogout", R"({"user_id": 1})", 4100, "=args"},
        {"extensions.Qorgate.AutoLogin", "{}", 4100},
        {"extensions.Qorgate.AutoLoginFailed", "{}", 4100},
        {"extensions.Qorgate.BeforeLogin", R"({"a": [1, "b"]})", 3, "=args"},
        {"extensions.Qorgate.BeforeLogout", "{}", 4100},
        {"extensions.Qorgate.GetLoginInfo", R"({"a": 1})", 0},

        {"globalshortcut.isRegistered", R"({"key": "Ctrl+Alt+F9"})", 0, R"({"registered": false})"},
        {"globalshortcut.register", R"({"key": "Ctrl+Alt+F9"})", 0, R"({"key_id": "Ctrl+Alt+F9"})"},
        {"globalshortcut.isRegistered", R"({"key": "ctrl+alt+f9"})", 0, R"({"registered": true})"},
        {"globalshortcut.register", R"({"key": "Alt+Ctrl+F9"})", 1, R"({"key_id": ""})"},
        {"globalshortcut.register", R"({"key": "no such key"})", 1, R"({"key_id": ""})"},
        {"globalshortcut.register", "{}", 1, R"({"key_id": ""})"},
        {"globalshortcut.unregister", R"({"key": "Ctrl+Alt+F9"})", 0},
        {"globalshortcut.isRegistered", R"({"key": "Ctrl+Alt+F9"})", 0, R"({"registered": false})"},
        {"globalshortcut.register", R"({"key": "Ctrl+Shift+F10"})", 0, R"({"key_id": "Ctrl+Shift+F10"})"},
        {"globalshortcut.unregisterAll", "{}", 0},
        {"globalshortcut.isRegistered", R"({"key": "Ctrl+Shift+F10"})", 0, R"({"registered": false})"},

        {"notification.show", R"({"id": 5, "tag": "t", "title": "Hello", "body": "From the table", "icon": ""})", 0},
        {"notification.close", R"({"id": 5})", 0, "{}", "seen('NotificationEvent', {id: 5, type: 'show'})"},
        {"notification.close", R"({"id": 404})", 0, "{}", "seen('NotificationEvent', {id: 5, type: 'close'})"},

        {"screenshot.getEnable", "{}", 0, R"({"enable": true})"},
        {"screenshot.setEnable", "{}", E_API_INVALIDARGS},
        {"screenshot.setEnable", R"({"enable": false})", 0, R"({"enable": false})"},
        {"screenshot.getEnable", "{}", 0, R"({"enable": false})"},
        {"screenshot.shot", R"({"hideCurWin": false})", 0, R"({"ok": false})"},
        {"screenshot.setEnable", R"({"enable": true})", 0, R"({"enable": true})"},
        {"screenshot.shot", R"({"hideCurWin": false})", 0, R"({"ok": false})", nullptr, Dialog::Cancel},

        {"shell.openExternal", "{}", E_API_INVALIDARGS},
        {"shell.openExternal", R"({"url": 7})", E_API_INVALIDARGS},
        {"shell.openExternal", R"({"url": "file:///etc/passwd"})", 1},
        {"shell.openExternal", R"({"url": "https://example.com/page?q=1"})", 0},

        // The engine was handed Ann's session by session.login; the page gets the
        // arguments of a set back, and a malformed request answers the engine's 2.
        {"sync.getSync", "{}", 0, R"({"sync": "*bool"})"},
        {"sync.setSync", R"({"sync": false})", 0, "=args"},
        {"sync.getSync", "{}", 0, R"({"sync": false})"},
        {"sync.setSync", R"({"sync": "no"})", 2},
        {"sync.setSyncLocation", R"({"path": "$DIR/sync"})", 0, "=args"},
        {"sync.getSyncLocation", "{}", 0, R"({"path": "*text", "default": "*bool"})"},
        {"sync.addSyncGroup", R"({"groupid": 100})", 0, "=args"},
        {"sync.addSyncGroup", R"({"groupid": "x"})", 2},
        {"sync.getSyncGroups", "{}", 0, R"({"groupids": "*array"})"},
        {"sync.removeSyncGroup", R"({"groupid": 100})", 0, "=args"},

        {"sds.convert",
         R"({"name": "memo.doc", "server": "https://elsewhere.invalid",
             "data": "data:application/msword;base64,aGVsbG8gd29ybGQ="})",
         0, R"({"name": "memo.doc", "data": "*text", "guid": "*text", "macaddress": "*string"})"},
        {"sds.convert", R"({"name": "../memo.doc", "data": "aGVsbG8="})", 2},

        // Browser downloads have ids from 1 up; 0 and below name cloud tasks.
        {"downloads.search", "{}", E_API_NOTIMPL},
        {"downloads.download", R"({"filename": "x.txt"})", E_API_INVALIDARGS},
        {"downloads.download", R"({"url": "$DOWNLOAD_URL", "filename": "../fetched.txt", "saveAs": false})", 0},
        {"downloads.open", R"({"id": 1})", 0, "{}", "seen('DownloadUpdated', {id: 1, state: 'complete'})"},
        {"downloads.show", R"({"id": 1})", 0},
        {"downloads.removeFile", R"({"id": 1})", 0},
        {"downloads.pause", R"({"id": 1})", 0},
        {"downloads.resume", R"({"id": 1})", 0},
        {"downloads.cancel", R"({"id": 1})", 0},
        {"downloads.erase", R"({"id": 1})", 0},
        {"downloads.open", R"({"id": 1})", E_API_DOWNLOADS_IDNotExist, "{}", "seen('DownloadErased', {id: 1})"},
        {"downloads.show", R"({"id": 9999})", E_API_DOWNLOADS_IDNotExist},
        {"downloads.pause", R"({"id": 9999})", E_API_DOWNLOADS_IDNotExist},
        {"downloads.resume", R"({"id": 9999})", E_API_DOWNLOADS_IDNotExist},
        {"downloads.cancel", R"({"id": 9999})", E_API_DOWNLOADS_IDNotExist},
        {"downloads.removeFile", R"({"id": 9999})", E_API_DOWNLOADS_IDNotExist},
        {"downloads.pause", R"({"id": -99})", E_API_NIMBOKIT_InvalidTaskId},
        {"downloads.open", R"({"id": -99})", E_API_NIMBOKIT_InvalidTaskId},
        {"downloads.cancel", R"({"id": -99})", 0},
        {"downloads.showDefaultFolder", "{}", 0},
        {"downloads.batchDownload", R"({"download_path": "$DIR/batch", "tasks": []})", E_API_INVALIDARGS},
        {"downloads.batchDownload",
         R"({"download_path": "$DIR/batch", "tasks": [{"path": "/docs/", "fname": "a.txt", "groupid": 100,
             "fileid": $FILEID}]})",
         0, R"({"batch_id": 1})"},
        {"downloads.erase", R"({"state": "complete"})", 0, "{}",
         "seen('DownloadUpdated', {batch_id: 1, state: 'complete'})"},

        {"nimbokit.setConfig", R"({"downloadthread": 2, "uploadthread": 2})", 0},
        {"nimbokit.clearDragFiles", "{}", 0},
        {"nimbokit.download", R"({"filepath": "$DIR/cloud/a.txt", "fileid": "$FILEID", "groupid": 100})", 0},
        {"nimbokit.download", R"({"fname": "a.txt", "fileid": "$FILEID", "groupid": 100})", 1, "{}", nullptr,
         Dialog::Cancel},
        {"nimbokit.download", R"({"fileid": "$FILEID"})", 1},
        {"nimbokit.open", R"({"id": -1})", 0, "{}", "seen('DownloadUpdated', {id: -1, state: 'complete'})"},
        {"nimbokit.show", R"({"id": -1})", 0},
        {"nimbokit.removeFile", R"({"id": -1})", 0},
        {"nimbokit.pause", R"({"id": -99})", E_API_NIMBOKIT_InvalidTaskId},
        {"nimbokit.resume", R"({"id": -99})", E_API_NIMBOKIT_InvalidTaskId},
        // Only a file the user chose is uploaded, never one the page names.
        {"nimbokit.upload", R"({"filepath": "$DIR/up.txt", "groupid": "100", "parentid": "0"})", 1},
        {"nimbokit.upload", R"({"fname": "up.txt", "groupid": "100", "parentid": "0"})", 0, "{}", nullptr,
         Dialog::Choose, "$DIR/up.txt"},
        {"nimbokit.upload", R"({"fname": "one.txt", "filter": "*.txt"})", 1, "{}", nullptr, Dialog::Cancel},
        {"nimbokit.upload", R"({"groupid": "100"})", 1, "{}", nullptr, Dialog::Cancel},
        {"nimbokit.open", R"({"id": -2})", E_API_NIMBOKIT_InvalidTaskType},
        {"nimbokit.search", R"({"id": -2, "state": "complete"})", 0, R"({"tasks": "*array"})",
         "seen('UploadUpdated', {id: -2, state: 'complete'})"},
        // The download manager's save dialog: the folder chosen is remembered, and the next
        // dialog opens in it with a name no file there has.
        {"nimbokit.download", R"({"fname": "a.txt", "fileid": "$FILEID", "groupid": 100})", 0, "{}", nullptr,
         Dialog::Choose, "$DIR/saved/a.txt"},
        {"nimbokit.download", R"({"fname": "a.txt", "fileid": "$FILEID", "groupid": 100})", 0, "{}",
         "seen('DownloadUpdated', {id: -3, state: 'complete'})", Dialog::Accept},
        // The page's name is one file name: the dialog stays in that folder.
        {"nimbokit.download", R"({"fname": "../../escape.txt", "fileid": "$FILEID", "groupid": 100})", 0, "{}",
         "seen('DownloadUpdated', {id: -4, state: 'complete'})", Dialog::Accept},
        {"nimbokit.uploadFolder", R"({"groupid": "100"})", 1, "{}",
         "seen('DownloadUpdated', {id: -5, state: 'complete'})", Dialog::Cancel},
        {"nimbokit.uploadForDrag", R"({"groupid": "100"})", E_API_NIMBOKIT_ParamMissing},
        {"nimbokit.uploadSecurityDoc", R"({"groupid": "100"})", 1, "{}", nullptr, Dialog::Cancel},
        {"nimbokit.uploadTandemoDoc", R"({"groupid": "100"})", 1, "{}", nullptr, Dialog::Cancel},
        {"nimbokit.uploadTandemoDoc", R"({"filepath": "$DIR/up.txt", "groupid": "100"})", E_API_NIMBOKIT_ParamMissing},
        {"nimbokit.convertSecurityDoc", "{}", E_API_NIMBOKIT_ParamMissing},
        {"nimbokit.convertTandemoDoc", R"({"fname": "x.qor"})", E_API_NIMBOKIT_ParamMissing},
        {"nimbokit.downloadFolder", R"({"folderpath": "$DIR/folder", "tasks": []})", 0},
        {"nimbokit.downloadFolder", R"({"tasks": []})", 1, "{}", nullptr, Dialog::Cancel},
        {"nimbokit.selectFolder", "{}", 0, R"({"folderpath": "$DIR/picked"})", nullptr, Dialog::Choose, "$DIR/picked"},
        {"nimbokit.selectFolder", "{}", 1, "{}", nullptr, Dialog::Cancel},
        {"nimbokit.restart", R"({"state": "interrupted"})", 0},
        {"nimbokit.cancel", R"({"id": -99})", 0},
        {"nimbokit.erase", "{}", 0},
        {"nimbokit.search", "{}", 0, R"({"tasks": []})"},
    };
    // Copied into a vector because run() takes one; the copied rows still point to the string
    // literals, which live as long as the program.
    run(std::vector<Row>(std::begin(rows), std::end(rows)));
    // An empty result means each registered API of these groups was called by at least one row.
    EXPECT_EQ(uncalled({"downloads.", "extensions.Qorgate.", "globalshortcut.", "nimbokit.", "notification.",
                        "screenshot.", "sds.", "shell.", "sync."}),
              QStringList());

    // What the calls left behind.
    const QString desktop = vars_["$DESKTOP"];
    // The row asked for "../fetched.txt". The list of opened paths below shows that the file was
    // in the download folder itself, so that is where it must be gone from.
    EXPECT_FALSE(QFile::exists(desktop + "/fetched.txt")) << "downloads.removeFile removed the download";
    EXPECT_FALSE(QFile::exists(dir_ + "/cloud/a.txt")) << "nimbokit.removeFile removed the download";
    // The path chosen in the first save dialog.
    EXPECT_EQ(readFile(dir_ + "/saved/a.txt"), "alpha");
    // The second dialog was accepted as it opened: it had remembered the folder "saved", and since
    // a.txt was already there it proposed "a (1).txt".
    EXPECT_EQ(readFile(dir_ + "/saved/a (1).txt"), "alpha");
    // From "../../escape.txt" the last part alone was kept, inside the remembered folder.
    EXPECT_EQ(readFile(dir_ + "/saved/escape.txt"), "alpha");
    // Where the name would have led if taken literally: two levels up from work/saved is the root
    // folder.
    EXPECT_FALSE(QFile::exists(root_ + "/escape.txt"));
    // The task's path "/docs/" is rebuilt below a folder that the client names itself, inside the
    // download_path of the call.
    EXPECT_EQ(readFile(dir_ + "/batch/" + context_->Configs()->BatchDownloadFolderName() + "/docs/a.txt"), "alpha");
    // In order: shell.openExternal, downloads.open, downloads.show, downloads.showDefaultFolder,
    // nimbokit.open and nimbokit.show, where showing a file opens its folder. The comparison is
    // exact, so it also proves that the refused file: address and the calls with unknown ids
    // reached no handler.
    EXPECT_EQ(opened(), QStringList({"https://example.com/page?q=1", desktop + "/fetched.txt", desktop, desktop,
                                     dir_ + "/cloud/a.txt", dir_ + "/cloud"}));
}

// Files dragged onto the main window are the ones nimbokit.uploadForDrag uploads.
TEST_F(ApiPageTableTest, FilesDraggedOntoTheMainWindowAreUploadedForTheDrop) {
    ASSERT_TRUE(writeFile(dir_ + "/dropped.txt", "dropped"));
    // The second row repeats until the cloud session answers, since login returns before the
    // session is ready for tasks.
    run({{"session.login", "{}", 0}, {"nimbokit.search", "{}", 0, R"({"tasks": []})", nullptr, Dialog::None, nullptr, true}});
    // The event keeps a pointer to this object and does not own it, so it must outlive the
    // delivery below.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(dir_ + "/dropped.txt")});
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Delivered straight to the web view inside the main window, the widget a real drag would
    // reach. Entering is enough here; no drop event is sent.
    QCoreApplication::sendEvent(window_->GetBrowser()->view(), &enter);
    // The client's list of dragged files is what the upload draws on, so the call has to wait
    // until it is filled.
    ASSERT_TRUE(waitFor([&] { return !context_->Addons()->NimboKit()->DragFiles().isEmpty(); }));
    // The page passes a bare name and no path; the location on disk comes from the drag. This is
    // the first task of a fresh client, hence id -1.
    run({{"nimbokit.uploadForDrag", R"({"groupid": "100", "parentid": "0", "files": [{"name": "dropped.txt"}]})", 0},
         {"nimbokit.search", R"({"id": -1, "state": "complete"})", 0, R"({"tasks": "*array"})",
          "seen('UploadUpdated', {id: -1, state: 'complete'})"}});
    std::string bytes;
    // Read from devcloud rather than from the client's reply, which proves that the bytes arrived
    // in the group.
    EXPECT_TRUE(cloud_.content(100, "dropped.txt", &bytes));
    EXPECT_EQ(bytes, "dropped");
}

// The page switches the client to each shipped language; the client's own texts follow.
TEST_F(ApiPageTableTest, TheClientSpeaksTheLanguageThePageChooses) {
    // One language with a text from each of three places that must follow the switch: the product
    // name, the tray menu and the error page.
    struct Case {
        const char* lang;
        const char* product;
        const char* logout;     // the tray menu's item
        const char* noServer;   // the error page's title
    };
    // Neighbouring cases differ in all texts, so the second and third can pass only if the client
    // really switched. The literals are UTF-8 and are converted with fromUtf8 below.
    const Case cases[] = {
        {"zh-CN", "Qor 云文档", "退出登录", "无法连接到服务器"},
        {"zh-TW", "Qor 雲文檔", "登出", "無法連線到伺服器"},
        {"en-US", "QorWork", "Logout", "Can not reach server"},
    };
    ASSERT_NE(context_->Tray(), nullptr);
    // Fetches the menu and its texts afresh on each call, so polling it also notices a menu that
    // was replaced as a whole.
    const auto trayTexts = [&] {
        QStringList texts;
        if (QMenu* menu = context_->Tray()->contextMenu()) {
            for (QAction* action : menu->actions()) texts << action->text();
        }
        return texts;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        // Compact JSON such as {"lang":"en-US"}, used both as the arguments and as the expected
        // reply. The rows hold bare pointers into this array, so it must stay a named variable
        // until run() is done.
        const QByteArray lang = QJsonDocument(QJsonObject{{"lang", c.lang}}).toJson(QJsonDocument::Compact);
        run({{"settings.setLanguage", lang.constData(), 0, lang.constData()},
             {"settings.getLanguage", "{}", 0, lang.constData()}});
        // Checked without waiting: once setLanguage has replied, the product name must already
        // have changed, whereas the tray below is given time.
        EXPECT_EQ(context_->Configs()->ProductName(), QString::fromUtf8(c.product));
        EXPECT_TRUE(waitFor([&] { return trayTexts().contains(QString::fromUtf8(c.logout)); }))
            << trayTexts().join(", ").toStdString();
        // The error page is built directly, without a failing page load, as just its language
        // matters here.
        EXPECT_TRUE(KBrowserLoadErrorHandler::LoadErrorPage(-102, QString(), "https://127.0.0.1:1/")
                        .contains(QString::fromUtf8(c.noServer)));
    }
}

// The window, dialog, session, settings and tray groups from the same page.
TEST_F(ApiPageTableTest, WindowDialogSessionSettingsAndTrayGroups) {
    // The two expected states differ in "visible" alone. A window that was hidden while still
    // maximized would match neither.
    const char* shown = R"({"maximize": false, "minimize": false, "fullscreen": false, "visible": true})";
    const char* hidden = R"({"maximize": false, "minimize": false, "fullscreen": false, "visible": false})";
    // Each change of the window is followed by a repeated getState, because the window system
    // applies it after the call has replied. The settings rows switch a value on and back off
    // again, so the client ends in the state it began with.
    const Row rows[] = {
        {"browserWindow.getState", "{}", 0, shown},
        {"browserWindow.show", R"({"mode": "maximize"})", 0},
        {"browserWindow.getState", "{}", 0, R"({"maximize": true, "minimize": false, "fullscreen": false, "visible": true})",
         nullptr, Dialog::None, nullptr, true},
        {"browserWindow.show", R"({"mode": "unmaximize"})", 0},
        {"browserWindow.getState", "{}", 0, shown, nullptr, Dialog::None, nullptr, true},
        {"browserWindow.hide", "{}", 0},
        {"browserWindow.getState", "{}", 0, hidden, nullptr, Dialog::None, nullptr, true},
        {"browserWindow.show", R"({"mode": "restore"})", 0},
        {"browserWindow.getState", "{}", 0, shown, nullptr, Dialog::None, nullptr, true},
        // The main window only hides when closed.
        {"browserWindow.close", "{}", 0},
        {"browserWindow.getState", "{}", 0, hidden, nullptr, Dialog::None, nullptr, true},
        {"browserWindow.show", "{}", 0},
        {"browserWindow.getState", "{}", 0, shown, nullptr, Dialog::None, nullptr, true},

        {"dialog.showSelectDirectoryDialog", R"({"title": "Pick a folder", "defaultPath": "$DIR"})", 0,
         R"({"path": "$DIR/picked"})", nullptr, Dialog::Choose, "$DIR/picked"},
        {"dialog.showSelectDirectoryDialog", R"({"title": 7})", 1, "{}", nullptr, Dialog::Cancel},

        // The client's built translations sit beside this program.
        {"settings.getSupportedLanguages", "{}", 0, R"({"langs": ["zh-CN", "en-US", "zh-TW"]})"},
        {"settings.getLanguage", "{}", 0, R"({"lang": "*text"})"},
        {"settings.setLanguage", "{}", E_API_INVALIDARGS},
        {"settings.setLanguage", R"({"lang": "de-DE"})", E_API_SETTINGS_UnsupportedLanguage},
        {"settings.setLanguage", R"({"lang": "zh-CN"})", 0, R"({"lang": "zh-CN"})"},
        {"settings.setLanguage", R"({"lang": "en-US"})", 0, R"({"lang": "en-US"})"},
        {"settings.getLanguage", "{}", 0, R"({"lang": "en-US"})"},
        {"settings.getAutoRun", "{}", 0, R"({"autoRun": false})"},
        {"settings.setAutoRun", R"({"autoRun": "true"})", E_API_INVALIDARGS},
        {"settings.setAutoRun", R"({"autoRun": true})", 0, R"({"autoRun": true})"},
        {"settings.getAutoRun", "{}", 0, R"({"autoRun": true})"},
        {"settings.setAutoRun", R"({"autoRun": false})", 0, R"({"autoRun": false})"},
        {"settings.getAutoRun", "{}", 0, R"({"autoRun": false})"},
        {"settings.getMyComputerNameSpace", "{}", 0, R"({"enable": false})"},
        {"settings.setMyComputerNameSpace", R"({"enable": 1})", E_API_INVALIDARGS},
        {"settings.setMyComputerNameSpace", R"({"enable": true})", 0, R"({"enable": true})"},
        {"settings.getMyComputerNameSpace", "{}", 0, R"({"enable": true})"},
        {"settings.setMyComputerNameSpace", R"({"enable": false})", 0, R"({"enable": false})"},
        // devcloud offers no package: the check ends with "noNewVersion".
        {"settings.checkUpdate", "{}", 0},
        {"settings.cancelUpdate", "{}", 0, "{}", "seen('CheckUpdateStatus', {status: 'noNewVersion'})"},
        {"settings.installUpdate", "{}", 0},

        {"systray.setToolTip", R"({"tooltip": "Qor Work"})", 0},
        {"systray.startBlink", R"({"interval": 300})", 0},
        {"systray.stopBlink", "{}", 0},

        // Signing in starts the cloud-task session; signing out ends it and shows the main
        // window (no login window is configured).
        {"session.login", "{}", 0},
        {"nimbokit.search", "{}", 0, R"({"tasks": []})", nullptr, Dialog::None, nullptr, true},
        {"session.loginFromLanding", R"({"redirect": ""})", 0},
        {"browserWindow.hide", "{}", 0},
        {"session.logout", R"({"redirect": ""})", 0},
        {"nimbokit.search", "{}", E_API_NIMBOKIT_InitFailed, R"({"tasks": []})"},
        {"browserWindow.getState", "{}", 0, shown, nullptr, Dialog::None, nullptr, true},

        // A cloud download that runs on when the client exits.
        {"session.login", "{}", 0},
        {"nimbokit.search", "{}", 0, R"({"tasks": []})", nullptr, Dialog::None, nullptr, true},
        {"nimbokit.setConfig", R"({"downloadspeed": 1})", 0},
        {"nimbokit.download", R"({"filepath": "$DIR/big.bin", "fileid": "$BIGID", "groupid": 100})", 0},
        {"nimbokit.search", R"({"id": -1})", 0, R"({"tasks": "*array"})",
         "seen('DownloadUpdated', {id: -1, state: 'in_progress'})"},
    };
    // The last rows leave cloud download -1 running on purpose. The speed limit is set before it
    // starts, and the closing row waits until the task reports "in_progress", so the exit below
    // meets an unfinished download.
    run(std::vector<Row>(std::begin(rows), std::end(rows)));
    // systray.exit is expected to be left over: run() waits for a reply to each call, and this one
    // is made by hand below.
    EXPECT_EQ(uncalled({"browserWindow.", "dialog.", "session.", "settings.", "systray."}),
              QStringList({"systray.exit"}));

    // systray.exit runs the client's exit and never answers; the exit cancels the cloud
    // download and goes on once it has stopped, erasing the tasks.
    const int slot = js("invoke('systray.exit', {})").toInt();
    // The call is noticed by its effect on the context, since there is no reply to wait for.
    ASSERT_TRUE(waitFor([&] { return context_->IsExiting(); }));
    EXPECT_FALSE(js(QStringLiteral("results[%1].done").arg(slot)).toBool());
    // Owned by the context, which the fixture keeps until TearDown, so the pointer stays valid
    // during the exit.
    KNimboKit* kit = context_->Addons()->NimboKit();
    // All three must hold at once: the tasks have stopped, the search still succeeds, and it finds
    // nothing. An empty list from a failed search would not count.
    EXPECT_TRUE(waitFor([&] {
        QJsonArray tasks;
        return kit->IsAllTasksStopped() && kit->Search(QJsonObject(), tasks) == 0 && tasks.isEmpty();
    }));
    // The cancelled download must leave nothing under the name it was to be saved as.
    EXPECT_FALSE(QFile::exists(dir_ + "/big.bin"));
}

}  // namespace
