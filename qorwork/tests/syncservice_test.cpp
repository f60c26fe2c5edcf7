// The sync-engine client against the real engine program, activated through COM and
// syncing with devcloud: settings reach the engine, bubbles come back, a killed engine is
// restarted and given the session again, a hung one answers in time, and the Qt event
// loop keeps running while a call waits.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"
#include "qorwork/src/addons/syncservice/ksyncserviceprivate.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/tests/test_support.h"
#include "qorworksync/engine/tests/engine_copy.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::readFile;
using qorwork::testing::waitFor;

// Processes running the program at `path` (zombies left out).
std::vector<pid_t> processesOf(const std::string& path) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path() / "exe", linkError) != path) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close != std::string::npos && line.compare(close + 2, 1, "Z") == 0) continue;
        pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

QJsonObject object(const QString& json) { return QJsonDocument::fromJson(json.toUtf8()).object(); }

QString text(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson()); }

class SyncServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        const Json::Value seeded = cloud_.seed(R"({
          "users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}],
          "groups": [{"id": 100, "name": "Team", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}],
          "files": [{"group": 100, "path": "docs/a.txt", "content": "alpha"}]})");
        ASSERT_EQ(seeded["result"].asString(), "ok");
        cloud_.exportCaBundle();
        data_ = q(env_.root()) + "/data";
        team_ = data_ + QString::fromUtf8("/同步目录/Team");
    }

    void TearDown() override {
        for (pid_t pid : processesOf(engine())) ::kill(pid, SIGKILL);
    }

    bool installEngine() { return installEngineCopy(env_.root() + "/bin", cloud_.url()); }
    std::string engine() const { return env_.root() + "/bin/qorworksync"; }

    pid_t enginePid() {
        std::vector<pid_t> pids;
        waitFor([&] { return (pids = processesOf(engine())).size() == 1; });
        return pids.size() == 1 ? pids[0] : 0;
    }

    // The groups the engine keeps for user 1 across its runs.
    static std::string savedGroups() {
        std::string groups;
        qor::reg::getString(qor::reg::Hive::CurrentUser, std::string_view("SOFTWARE\\Marbrook\\qor_work_sync\\profiles\\1"),
                            "groups", &groups);
        return groups;
    }

    // Session, data root and group, as the pages hand them over once the user has signed
    // in. The engine keeps settings across runs only once it knows the user: they are
    // given again until they are kept.
    bool startSyncing(KSyncService& service) {
        if (service.OnSessionChange(text({{"sid", "sid-ann"}})) != 0) return false;
        if (!waitFor([&] { return cloud_.count("getUserInfo") > 0; })) return false;
        return waitFor([&] {
            return service.SetSyncLocation(text({{"path", data_}})) == 0 &&
                   service.AddSyncGroup(text({{"groupid", 100}})) == 0 && savedGroups().find("100") != std::string::npos;
        });
    }

    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    QString data_;
    QString team_;
};

TEST_F(SyncServiceTest, DrivesTheEngineShowsItsBubblesAndReplaysTheSessionAfterARestart) {
    ASSERT_TRUE(installEngine());
    KSyncService service;
    EXPECT_EQ(service.Private(), nullptr);  // nothing contacted before the first call
    std::vector<QJsonObject> bubbles;
    QObject::connect(&service, &KSyncService::ShowMessage, [&](const QJsonObject& b) { bubbles.push_back(b); });

    ASSERT_TRUE(startSyncing(service));
    ASSERT_NE(service.Private(), nullptr);
    EXPECT_TRUE(service.Private()->IsConnected());
    EXPECT_TRUE(service.Private()->IsKeepAliveActive());
    EXPECT_EQ(service.OnSessionChange(QString()), E_API_INVALIDARGS);
    EXPECT_TRUE(waitFor([&] { return readFile(team_ + "/docs/a.txt") == "alpha"; }, 90000));
    EXPECT_TRUE(waitFor([&] { return !bubbles.empty(); }, 90000));
    if (!bubbles.empty()) {
        EXPECT_FALSE(bubbles.front().value("message").toString().isEmpty());
    }

    QString groups;
    EXPECT_EQ(service.GetSyncGroups(groups), 0);
    EXPECT_EQ(object(groups).value("groupids").toArray(), QJsonArray({100}));
    QString location;
    EXPECT_EQ(service.GetSyncLocation(location), 0);
    EXPECT_FALSE(location.isEmpty());

    // Killed: the next call starts a new engine, registers the sink and hands the session
    // over again, so the user's folders go on syncing.
    const pid_t first = enginePid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return processesOf(engine()).empty(); }));
    ASSERT_GT(cloud_.putFile(100, "after-restart.txt", "beta"), 0);
    QString sync;
    EXPECT_EQ(service.GetSync(sync), 0);
    EXPECT_TRUE(object(sync).contains("sync")) << sync.toStdString();
    const pid_t second = enginePid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(waitFor([&] { return readFile(team_ + "/after-restart.txt") == "beta"; }, 90000));
    EXPECT_EQ(service.GetSyncGroups(groups), 0);
    EXPECT_EQ(object(groups).value("groupids").toArray(), QJsonArray({100}));

    bubbles.clear();
    EXPECT_EQ(service.OnExit(), 0);
    EXPECT_FALSE(service.Private()->IsKeepAliveActive());
    EXPECT_TRUE(waitFor([&] { return processesOf(engine()).empty(); }));
}

// A stopped engine: the waiting call keeps the event loop running, a second call of the
// same operation is refused at once, another operation nests, and the first answers the
// time-out within the client's bound; once the engine goes on, the same interface works.
TEST_F(SyncServiceTest, HungEngineBusyCallsAndTheEventLoopDuringACall) {
    ASSERT_TRUE(installEngine());
    KSyncService service;
    ASSERT_EQ(service.OnSessionChange(text({{"sid", "sid-ann"}})), 0);
    const pid_t pid = enginePid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    long second = 0;
    long nested = 0;
    QString nestedText;
    bool timerRan = false;
    QTimer::singleShot(50, [&] {
        timerRan = true;
        QString groups;
        second = service.GetSyncGroups(groups);
        nested = service.GetSync(nestedText);
    });
    QElapsedTimer elapsed;
    elapsed.start();
    QString groups;
    const long first = service.GetSyncGroups(groups);
    EXPECT_EQ(first, E_API_SYNC_ServiceTimeout);
    EXPECT_LT(elapsed.elapsed(), KSyncService::kWaitMs);
    EXPECT_TRUE(timerRan);
    EXPECT_EQ(second, E_API_SYNC_ServiceBusy);
    EXPECT_EQ(nested, E_API_SYNC_ServiceTimeout);
    EXPECT_TRUE(groups.isEmpty());

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_EQ(service.GetSyncGroups(groups), 0);
    EXPECT_TRUE(object(groups).contains("groupids")) << groups.toStdString();
    EXPECT_EQ(enginePid(), pid);  // the same engine, not a new one
    EXPECT_EQ(service.OnExit(), 0);
}

// Without a registered engine every call answers "not available" at once; the session
// given meanwhile is kept and handed over once an engine can be reached.
TEST_F(SyncServiceTest, UnreachableEngineAndTheSessionKeptForLater) {
    KSyncService service;
    EXPECT_EQ(service.OnExit(), 0);  // no engine object: nothing to end
    EXPECT_EQ(service.OnSessionChange(text({{"sid", "sid-ann"}})), E_API_SYNC_ServiceNotAvailable);
    EXPECT_EQ(service.SetSyncLocation(text({{"path", data_}})), E_API_SYNC_ServiceNotAvailable);
    QString groups = "old";
    EXPECT_EQ(service.GetSyncGroups(groups), E_API_SYNC_ServiceNotAvailable);
    EXPECT_TRUE(groups.isEmpty());
    EXPECT_FALSE(service.Private()->IsConnected());

    ASSERT_TRUE(installEngine());
    ASSERT_EQ(service.SetSyncLocation(text({{"path", data_}})), 0);
    ASSERT_EQ(service.AddSyncGroup(text({{"groupid", 100}})), 0);
    EXPECT_TRUE(waitFor([&] { return readFile(team_ + "/docs/a.txt") == "alpha"; }, 90000));
    EXPECT_EQ(service.OnExit(), 0);
}

}  // namespace
