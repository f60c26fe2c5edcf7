// Quitting from the tray while the sync engine is stopped and goes on a moment later, as a
// busy engine does: the client ends normally whenever the engine answers. Each case runs
// the client in a process of its own (this program, started again as the client), so a
// fault in its end is the end of that process.

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/browser/testing/headless.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/app/kstartup.h"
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

// The client process: exit codes of a scenario that could not be set up.
enum DriverFailure { kNoMainWindow = 70, kNoEngine = 71, kNoQuitItem = 72, kWindowsGoneDuringQuit = 73 };

// Runs `step` on the event loop every 50 ms until it answers true, or ends the client with
// `failure` after a minute.
void repeatUntil(const std::function<bool()>& step, int failure, int triesLeft = 1200) {
    QTimer::singleShot(50, QCoreApplication::instance(), [=] {
        if (step()) return;
        if (triesLeft == 0) {
            QCoreApplication::exit(failure);
            return;
        }
        repeatUntil(step, failure, triesLeft - 1);
    });
}

// The client as a user starts it; once its main window shows, it hands the engine a
// session (starting it), the engine is stopped, and the tray's Quit is chosen; the engine
// goes on $QOR_QUIT_RESUME_MS after that.
int runClient(int argc, char** argv) {
    const std::string engine = qEnvironmentVariable("QOR_QUIT_ENGINE").toStdString();
    const int resumeMs = qEnvironmentVariableIntValue("QOR_QUIT_RESUME_MS");
    std::atomic<bool> quitChosen{false};
    std::atomic<pid_t> stopped{0};
    std::thread resumer;
    // A click on the tray menu's Quit, as a user makes it.
    const auto chooseQuit = [&] {
        KContext* context = KContext::Instance();
        QMenu* menu = context->Tray() ? context->Tray()->contextMenu() : nullptr;
        for (QAction* action : menu ? menu->actions() : QList<QAction*>()) {
            if (action->text() != QLatin1String("Quit")) continue;
            menu->popup(QPoint(40, 40));
            const QPointer<QMenu> stillThere = menu;
            quitChosen = true;
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
            // The menu belongs to the main window: the window went while its click ran.
            if (!stillThere) std::_Exit(kWindowsGoneDuringQuit);
            return;
        }
        QCoreApplication::exit(kNoQuitItem);
    };
    const auto stopEngineAndQuit = [&] {
        KContext* context = KContext::Instance();
        KxBrowserWindow* main = context->WindowManager()->MainWindow();
        if (!main || !main->isVisible()) return false;
        // As the signed-in page's session.login does.
        const QString session = QString::fromUtf8(QJsonDocument(QJsonObject{{"sid", "sid-ann"}}).toJson());
        const std::vector<pid_t> pids = context->Addons()->SyncService()->OnSessionChange(session) == 0
                                            ? processesOf(engine)
                                            : std::vector<pid_t>();
        if (pids.size() != 1) {
            QCoreApplication::exit(kNoEngine);
            return true;
        }
        stopped = pids.front();
        ::kill(stopped, SIGSTOP);
        resumer = std::thread([&] {
            while (!quitChosen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(resumeMs));
            ::kill(stopped, SIGCONT);
        });
        // Chosen from the event loop itself, as a click on the menu is.
        QTimer::singleShot(0, QCoreApplication::instance(), chooseQuit);
        return true;
    };
    const int code = KStartup::Run(argc, argv, [&] { repeatUntil(stopEngineAndQuit, kNoMainWindow); });
    if (resumer.joinable()) {
        quitChosen = true;
        resumer.join();
    }
    return code;
}

class QuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        ASSERT_EQ(cloud_.seed(R"({"users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}]})")["result"], "ok");
        cloud_.exportCaBundle();
        const QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud_.caPath()));
        ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
        ASSERT_TRUE(installEngineCopy(env_.root() + "/bin", cloud_.url()));
        // The client in a folder of its own, its configuration beside it.
        app_ = q(env_.root()) + "/app";
        ASSERT_TRUE(QDir().mkpath(app_));
        ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), app_ + "/qorwork"));
        ASSERT_TRUE(qorwork::testing::writeFile(app_ + "/qorwork.json",
                                                QStringLiteral(R"({"main": "%1"})").arg(q(cloud_.url())).toUtf8()));
    }
    void TearDown() override {
        for (pid_t pid : processesOf(engine())) ::kill(pid, SIGKILL);
    }
    std::string engine() const { return env_.root() + "/bin/qorworksync"; }
    QString log() const { return readFile(q(env_.home()) + "/.local/share/Marbrook/QorWork/debug.log"); }

    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    QString app_;
};

TEST_F(QuitTest, QuitEndsTheClientCleanlyWhenTheEngineAnswersLate) {
    for (const int resumeMs : {300, 800, 1500}) {
        SCOPED_TRACE(resumeMs);
        for (pid_t pid : processesOf(engine())) ::kill(pid, SIGKILL);  // left by a case that failed
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QOR_QUIT_DRIVER", "1");
        environment.insert("QOR_QUIT_ENGINE", q(engine()));
        environment.insert("QOR_QUIT_RESUME_MS", QString::number(resumeMs));
        client.setProcessEnvironment(environment);
        client.setProcessChannelMode(QProcess::ForwardedChannels);
        client.start(app_ + "/qorwork", QStringList());
        ASSERT_TRUE(client.waitForStarted(30000));
        if (!client.waitForFinished(180000)) {
            client.kill();
            client.waitForFinished(10000);
            FAIL() << "the client did not end";
        }
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit) << "ended by a signal";
        EXPECT_EQ(client.exitCode(), 0) << "73: the windows went while Quit was handled\n"
                                        << log().right(3000).toStdString();
        EXPECT_TRUE(log().contains("OnExit")) << "ended through the exit path";
        EXPECT_TRUE(qor::testing::eventually([&] { return processesOf(engine()).empty(); }, kEngineLimit))
            << "the engine was asked to end and did";
        QFile::remove(q(env_.home()) + "/.local/share/Marbrook/QorWork/debug.log");  // each case reads its own
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("QOR_QUIT_DRIVER")) return runClient(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    qor::browser::testing::useHeadlessEngine();
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
