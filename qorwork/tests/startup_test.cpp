// qorwork as a user starts it: sub-process dispatch, the first instance's start-up,
// a second instance, an engine that fails, and a start against devcloud.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QProcess>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/shell/qtsingleapplication/qtlocalpeer.h"
#include "qorwork/src/shell/qtsingleapplication/qtlockedfile.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::readFile;

// How long a second instance waits for the first to take its message.
constexpr qint64 kHandOverTimeoutMs = 5000;

// Starts the real qorwork program as a separate process and judges it by exit code, run time, log
// and the files it leaves. Each process inherits the test's environment, so settings are passed
// through environment variables, the registry and files prepared before the start. Time limits are
// measured against a short reference run, which keeps them fair on a slow machine. Long-running
// clients are watched through their log file and ended by stop().
class StartupTest : public ::testing::Test {
protected:
    QString dataFolder() { return q(env_.home()) + "/.local/share/Marbrook/QorWork"; }
    QString logPath() { return dataFolder() + "/debug.log"; }
    QString runFolder() { return q(env_.root()) + "/run/qorwork"; }

    // Starts qorwork; the caller ends it.
    void start(QProcess& p, const QStringList& args, const QString& program = QORWORK_BINARY) {
        // The child's output appears with the test's own, where it helps to explain a failure.
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(program, args);
        ASSERT_TRUE(p.waitForStarted(30000));
    }
    // Runs qorwork to its end; returns the exit code (-1000 when it did not end in time).
    int run(const QStringList& args, qint64* elapsedMs = nullptr) {
        QProcess p;
        QElapsedTimer timer;
        timer.start();
        start(p, args);
        bool ended = p.waitForFinished(60000);
        if (elapsedMs) *elapsedMs = timer.elapsed();
        // A run that hangs is killed so that it cannot disturb later tests. The value -1000 lies
        // outside the 0 to 255 of real exit codes.
        if (!ended) {
            p.kill();
            p.waitForFinished(10000);
            return -1000;
        }
        // Adding 128 keeps a crash from passing as one of the small exit codes the tests expect.
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : 128 + p.exitCode();
    }
    bool waitForLog(const QString& text) {
        // Reads the whole file again on each try; the log may not exist yet when the wait begins.
        return qor::testing::eventually([&] { return readFile(logPath()).contains(text); }, std::chrono::seconds(60));
    }
    // How long the program takes to start and end when it does nothing of its own: a
    // sub-process run, which branches off to the helper before anything is created. The
    // reference for how long a run of the same test may take beyond its waits.
    qint64 ownStartMs() {
        // The child inherits these variables: which helper to run, where it records its arguments,
        // and the code it ends with.
        qputenv("QTWEBENGINEPROCESS_PATH", HELPER_STANDIN);
        qputenv("STANDIN_OUT", (q(env_.tmp()) + "/reference.txt").toUtf8());
        qputenv("STANDIN_EXIT", "0");
        qint64 elapsed = 0;
        EXPECT_EQ(run({"--type=renderer"}, &elapsed), 0);
        qunsetenv("QTWEBENGINEPROCESS_PATH");
        return elapsed;
    }
    void stop(QProcess& p) {
        // Asks the client to end first and kills it only after 30 seconds without success.
        p.terminate();
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(10000);
        }
    }

    qor::testing::ScopedTestEnv env_;
};

TEST_F(StartupTest, SubProcessesBranchOffBeforeAnythingIsCreated) {
    // Two different exit codes show that the helper's own code is passed on; a fixed value could
    // match only one of them.
    struct Case {
        const char* type;
        const char* exitCode;
    } cases[] = {{"--type=renderer", "7"}, {"--type=gpu-process", "9"}};
    for (const Case& c : cases) {
        QString out = q(env_.tmp()) + "/args.txt";
        qputenv("QTWEBENGINEPROCESS_PATH", HELPER_STANDIN);
        qputenv("STANDIN_OUT", out.toUtf8());
        qputenv("STANDIN_EXIT", c.exitCode);
        EXPECT_EQ(run({c.type, "--lang=en-US"}), QString(c.exitCode).toInt()) << c.type;
        EXPECT_EQ(readFile(out), QString(HELPER_STANDIN) + "\n" + c.type + "\n--lang=en-US\n")
            << "the helper gets the sub-process's own switches";
        // These three checks show that the branch is taken before logging, the lock and the
        // channel are set up.
        EXPECT_FALSE(QFileInfo::exists(logPath())) << "no log file";
        EXPECT_FALSE(QFileInfo::exists(dataFolder() + "/lockfile")) << "no single-instance lock";
        EXPECT_TRUE(QDir(runFolder()).isEmpty()) << "no single-instance channel";
    }
    qunsetenv("QTWEBENGINEPROCESS_PATH");
}

TEST_F(StartupTest, FirstInstanceLogsTheBannerFirstAndASecondHandsOver) {
    // Measured before the first client runs, so that the reference is not slowed by it.
    const qint64 reference = ownStartMs();
    QProcess first;
    start(first, {});
    // Once this line is in the log, start-up is far enough along for the lines checked below to
    // have been written.
    ASSERT_TRUE(waitForLog("LoadPortalSettings error")) << readFile(logPath()).toStdString();
    QStringList lines = readFile(logPath()).split('\n');
    // Guards the indexing below: three banner lines and at least one more.
    ASSERT_GE(lines.size(), 4);
    QString stars(72, '*');
    EXPECT_TRUE(lines[0].startsWith("[I]")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(" " + stars + " (")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(" ************                 qorwork start!                 ************ ("));
    EXPECT_TRUE(lines[2].contains(" " + stars + " ("));
    QString log = lines.join('\n');
    EXPECT_LT(log.indexOf("ignore certificate errors"), log.indexOf("GetSid Start"))
        << "configuration before the engine's context";

    qint64 elapsed = 0;
    // The argument with a space and a letter outside ASCII checks that such a command line can be
    // handed over too.
    EXPECT_EQ(run({"-autorun", "ä b"}, &elapsed), 0) << "a hand-over that succeeded ends with success";
    // Allows 2500 ms beyond the reference. With a reference of 800 ms the limit is 3300 ms,
    // whereas a run that waited out the full 5000 ms would take about 5800.
    EXPECT_LT(elapsed, reference + kHandOverTimeoutMs / 2)
        << "handed over without waiting out the time-out (own start " << reference << " ms)";
    // The banner is written once per started client, so a count of 1 means the second run ended
    // before its own logging began.
    EXPECT_EQ(readFile(logPath()).count("qorwork start!"), 1) << "the second instance logs nothing";
    stop(first);
}

TEST_F(StartupTest, SecondInstanceEndsWithinFiveSecondsWhenTheFirstNeverAnswers) {
    const qint64 reference = ownStartMs();
    // A first instance that holds the lock and listens but never reads.
    QString id = dataFolder();
    // Used only to learn the socket name that belongs to the id; it is never asked whether it is a
    // client, so the lock is left for the next lines.
    QtLocalPeer names(nullptr, id);
    QtLP_Private::QtLockedFile lock(id + "/lockfile");
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    // The last argument asks for the lock without waiting, so a lock held elsewhere fails the test
    // at once.
    ASSERT_TRUE(lock.lock(QtLP_Private::QtLockedFile::WriteLock, false));
    // Holding the lock makes the new process a client, and listening lets it connect. Since nobody
    // reads here, its message is never acknowledged.
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(names.socketName()));

    qint64 elapsed = 0;
    EXPECT_EQ(run({"--some=switch"}, &elapsed), 255) << "a hand-over that failed does not";
    // Half the time-out is allowed as slack: 7500 ms beyond the reference, against 5000 ms of
    // expected waiting.
    EXPECT_LT(elapsed, reference + kHandOverTimeoutMs * 3 / 2)
        << "gave up at the time-out: 5 s plus the process's own start (" << reference << " ms)";
    EXPECT_FALSE(QFileInfo::exists(logPath()));
}

TEST_F(StartupTest, EngineThatCannotStartEndsTheClientWithAReason) {
    // The engine's profile folder cannot be made: a file is in its way.
    ASSERT_TRUE(QDir().mkpath(dataFolder()));
    // A plain file under the name of the folder makes creating that folder fail, whatever the
    // user's rights are.
    ASSERT_TRUE(qorwork::testing::writeFile(dataFolder() + "/QorWork", "in the way"));
    // The failure must show in both the exit code and the log; a client that merely hung would
    // give -1000.
    EXPECT_EQ(run({}), 1);
    EXPECT_TRUE(readFile(logPath()).contains("Browser engine failed to start")) << readFile(logPath()).toStdString();
}

TEST_F(StartupTest, StartsAgainstDevcloud) {
    devcloud::testing::DevCloud cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error();
    cloud.exportCaBundle();
    QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud.caPath()));
    ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
    // An installed client with its override file beside it.
    QString app = q(env_.root()) + "/app";
    ASSERT_TRUE(QDir().mkpath(app));
    // The client looks for qorwork.json beside its own program, so the program is copied into a
    // folder where the test can put one.
    ASSERT_TRUE(QFile::copy(QORWORK_BINARY, app + "/qorwork"));
    ASSERT_TRUE(qorwork::testing::writeFile(app + "/qorwork.json",
                                            QStringLiteral(R"({"main": "%1"})").arg(q(cloud.url())).toUtf8()));
    // Needed for the "Init : " line checked at the end, and set before the start because the
    // client reads it once.
    ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);

    QProcess client;
    start(client, {}, app + "/qorwork");
    // The text runs past the address up to the status, so it matches a finished request whatever
    // its result. The check after the wait then asks for the exact status.
    QString fetched = q(cloud.url()) + "/portal/v1/companies/settings\"  status: ";
    ASSERT_TRUE(waitForLog(fetched)) << readFile(logPath()).toStdString();
    EXPECT_TRUE(readFile(logPath()).contains(fetched + " QNetworkReply::AuthenticationRequiredError"))
        << "verified TLS to devcloud, which wants a session first";
    // Counted on the server's side: the request really arrived there, and it was made once.
    EXPECT_EQ(cloud.count("portalSettings"), 1);
    ASSERT_TRUE(waitForLog("OnBrowserLoadEnd")) << "the main window shows the start page";
    EXPECT_EQ(cloud.count("startPage"), 1);
    EXPECT_TRUE(readFile(logPath()).contains("Init : ")) << "with enable_debug the window logs its start URL";
    stop(client);
}

}  // namespace

// The tests bring their own main because the order matters: the engine is made headless before the
// application object exists, and QProcess and the local sockets need that object while the tests
// run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qor::browser::testing::useHeadlessEngine();
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
