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
#include <QUrl>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"
#include "qorwork/src/addons/syncservice/ksyncserviceprivate.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/api/kapisettings.h"
#include "qorwork/src/api/kapisync.h"
#include "qorwork/src/api/testing/kapitestbench.h"
#include "qorwork/src/common/kdesktopentries.h"
#include "qorwork/tests/test_support.h"
#include "qorworksync/engine/tests/engine_copy.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::processesOf;
using qorwork::testing::q;
using qorwork::testing::readFile;
using qorwork::testing::waitFor;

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

    // A setting the engine keeps for user 1 across its runs.
    static std::string savedSetting(const char* name) {
        std::string value;
        (void)qor::reg::getString(qor::reg::Hive::CurrentUser,
                                  std::string_view("SOFTWARE\\Marbrook\\qor_work_sync\\profiles\\1"), name, &value);
        return value;
    }
    static std::string savedGroups() { return savedSetting("groups"); }

    // Session, then data root and group through the pages' API, once the user has signed
    // in. The engine keeps settings across runs only once it knows the user: they are
    // given again until they are kept.
    bool startSyncing(KSyncService& service, KApiTestBench& bench) {
        if (service.OnSessionChange(text({{"sid", "sid-ann"}})) != 0) return false;
        if (!waitFor([&] { return cloud_.count("getUserInfo") > 0; })) return false;
        const QJsonObject location{{"path", data_}};
        const QJsonObject group{{"groupid", 100}};
        return waitFor([&] {
            const KApiTestBench::Reply set = bench.Invoke("sync.setSyncLocation", location);
            const KApiTestBench::Reply add = bench.Invoke("sync.addSyncGroup", group);
            // A set API answers its own arguments.
            return set.json == QJsonObject{{"path", data_}, {"err", 0}} &&
                   add.json == QJsonObject{{"groupid", 100}, {"err", 0}} && savedGroups().find("100") != std::string::npos;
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
    KApiTestBench bench;
    KApiSync::Register(&bench.Proxy(), [&] { return &service; });

    ASSERT_TRUE(startSyncing(service, bench));
    ASSERT_NE(service.Private(), nullptr);
    EXPECT_TRUE(service.Private()->IsConnected());
    EXPECT_TRUE(service.Private()->IsKeepAliveActive());
    EXPECT_EQ(service.OnSessionChange(QString()), E_API_INVALIDARGS);
    EXPECT_TRUE(waitFor([&] { return readFile(team_ + "/docs/a.txt") == "alpha"; }, 90000));
    EXPECT_TRUE(waitFor([&] { return !bubbles.empty(); }, 90000));
    if (!bubbles.empty()) {
        EXPECT_FALSE(bubbles.front().value("message").toString().isEmpty());
    }

    const KApiTestBench::Reply groups = bench.Invoke("sync.getSyncGroups", {});
    EXPECT_EQ(groups.json.value("err"), 0);
    EXPECT_EQ(groups.json.value("groupids").toArray(), QJsonArray({100}));
    const KApiTestBench::Reply location = bench.Invoke("sync.getSyncLocation", {});
    EXPECT_EQ(location.json.value("err"), 0);
    EXPECT_TRUE(location.json.value("path").toString().startsWith(data_)) << location.answer.text.toStdString();

    // Killed: a new engine is started (at once, or by the next call), registers the sink
    // and is handed the session again, so the user's folders go on syncing.
    const pid_t first = enginePid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] {
        const std::vector<pid_t> pids = processesOf(engine());
        return std::find(pids.begin(), pids.end(), first) == pids.end();
    }));
    ASSERT_GT(cloud_.putFile(100, "after-restart.txt", "beta"), 0);
    QString sync;
    EXPECT_EQ(service.GetSync(sync), 0);
    EXPECT_TRUE(object(sync).contains("sync")) << sync.toStdString();
    const pid_t second = enginePid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(waitFor([&] { return readFile(team_ + "/after-restart.txt") == "beta"; }, 90000));
    EXPECT_EQ(bench.Invoke("sync.getSyncGroups", {}).json.value("groupids").toArray(), QJsonArray({100}));

    bubbles.clear();
    EXPECT_EQ(service.OnExit(), 0);
    EXPECT_FALSE(service.Private()->IsKeepAliveActive());
    EXPECT_TRUE(waitFor([&] { return processesOf(engine()).empty(); }));
}

// The engine ends while nothing calls it: the client starts it again at once and hands it
// the session, so the folders go on syncing without a page's call or the keep-alive. An
// engine that cannot be started is tried again after pauses that grow, until it starts.
TEST_F(SyncServiceTest, AnEngineWhoseConnectionDropsIsStartedAgainOnceThenWithPauses) {
    ASSERT_TRUE(installEngine());
    KSyncService service;
    KApiTestBench bench;
    KApiSync::Register(&bench.Proxy(), [&] { return &service; });
    ASSERT_TRUE(startSyncing(service, bench));
    const pid_t first = enginePid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    pid_t second = 0;
    ASSERT_TRUE(waitFor([&] {
        const std::vector<pid_t> pids = processesOf(engine());
        return pids.size() == 1 && (second = pids[0]) != first;
    })) << "started again without a call";
    ASSERT_GT(cloud_.putFile(100, "after-restart.txt", "beta"), 0);
    EXPECT_TRUE(waitFor([&] { return readFile(team_ + "/after-restart.txt") == "beta"; }, 90000))
        << "and given the session";

    // Now the engine cannot be started: the attempts, each logged as it ends.
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> attempts;  // the client logs them on this thread
    qorwork::testing::LogCapture capture([&](const QString& line) {
        if (line.startsWith("[sync] InitSyncService end")) attempts.push_back(clock.elapsed());
        return false;
    });
    const std::string away = engine() + ".away";
    ASSERT_EQ(::rename(engine().c_str(), away.c_str()), 0);
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return attempts.size() >= 4; }, 60000)) << attempts.size();
    const qint64 pause = KSyncServicePrivate::kRestartFirstPauseMs;
    EXPECT_GE(attempts[2] - attempts[1], pause) << "a pause after the first failed start";
    EXPECT_GE(attempts[3] - attempts[2], 2 * pause) << "and a longer one after the next";
    EXPECT_TRUE(processesOf(engine()).empty());

    ASSERT_EQ(::rename(away.c_str(), engine().c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return processesOf(engine()).size() == 1; }, 60000)) << "started once it can be";
    EXPECT_EQ(bench.Invoke("sync.getSyncGroups", {}).json.value("groupids").toArray(), QJsonArray({100}));
    EXPECT_EQ(service.OnExit(), 0);
    EXPECT_TRUE(waitFor([&] { return processesOf(engine()).empty(); }));
    const size_t seen = attempts.size();
    EXPECT_FALSE(waitFor([&] { return attempts.size() > seen || !processesOf(engine()).empty(); }, 3000))
        << "an engine ended by the client is not started again";
}

// A request the engine refuses is an error to the page, and changes nothing.
TEST_F(SyncServiceTest, MalformedRequestsAreErrorsToThePage) {
    ASSERT_TRUE(installEngine());
    KSyncService service;
    KApiTestBench bench;
    KApiSync::Register(&bench.Proxy(), [&] { return &service; });
    ASSERT_TRUE(startSyncing(service, bench));
    const struct {
        const char* api;
        QJsonObject args;
    } cases[] = {
        {"sync.setSyncLocation", {{"path", 123}}},
        {"sync.setSyncLocation", {{"path", "relative/folder"}}},
        {"sync.addSyncGroup", {{"groupid", "junk"}}},
        {"sync.addSyncGroup", {{"group", 5}}},
        {"sync.removeSyncGroup", {{"groupid", 1.5}}},
        {"sync.setSync", {{"sync", "junk"}}},
        {"sync.setSync", {}},
    };
    for (const auto& c : cases) {
        const KApiTestBench::Reply reply = bench.Invoke(c.api, c.args);
        EXPECT_NE(reply.json.value("err").toInt(-1), 0) << c.api << " " << reply.answer.text.toStdString();
        EXPECT_FALSE(reply.json.contains("path") || reply.json.contains("groupid") || reply.json.contains("sync"))
            << "the request is not answered back as done: " << reply.answer.text.toStdString();
    }
    EXPECT_EQ(bench.Invoke("sync.getSyncGroups", {}).json.value("groupids").toArray(), QJsonArray({100}));
    EXPECT_TRUE(bench.Invoke("sync.getSyncLocation", {}).json.value("path").toString().startsWith(data_));
    EXPECT_EQ(bench.Invoke("sync.getSync", {}).json.value("sync"), true);
    EXPECT_EQ(service.OnExit(), 0);
}

// The engine dies and the page changes the settings at once: the call that finds it gone
// starts a new one and hands it the session, and what the page set then is neither lost
// nor undone when the new engine loads the user's profile (its user is still asked for).
// The computer-folder entry's bookmark names the folder the engine syncs into, as the
// engine answers it.
TEST_F(SyncServiceTest, TheComputerFolderBookmarkNamesTheEnginesSyncFolder) {
    ASSERT_TRUE(installEngine());
    KSyncService service;
    KApiTestBench bench;
    KApiSync::Register(&bench.Proxy(), [&] { return &service; });
    KApiSettings::Register(&bench.Proxy(), [&] { return &service; });
    ASSERT_TRUE(startSyncing(service, bench));
    const QString location = bench.Invoke("sync.getSyncLocation", {}).json.value("path").toString();
    ASSERT_TRUE(location.startsWith(data_)) << location.toStdString();
    ASSERT_EQ(bench.Invoke("settings.setMyComputerNameSpace", {{"enable", true}}).json.value("err"), 0);
    const QString line = QString::fromLatin1(QUrl::fromLocalFile(location).toEncoded()) + " ";
    EXPECT_TRUE(readFile(KDesktopEntries::BookmarksPath()).startsWith(line))
        << readFile(KDesktopEntries::BookmarksPath()).toStdString();
}

TEST_F(SyncServiceTest, SettingsChangedRightAfterTheEngineDiedAreKept) {
    ASSERT_TRUE(installEngine());
    KSyncService service;
    KApiTestBench bench;
    KApiSync::Register(&bench.Proxy(), [&] { return &service; });
    ASSERT_TRUE(startSyncing(service, bench));

    const pid_t first = enginePid();
    ASSERT_GT(first, 0);
    // The new engine learns its user late.
    ASSERT_GT(cloud_.addFault(devcloud::testing::callFault("getUserInfo", "stall", 1, 2000)), 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const auto removed = bench.SendInvoke("sync.removeSyncGroup", {{"groupid", 100}});
    const auto added = bench.SendInvoke("sync.addSyncGroup", {{"groupid", 200}});
    const auto off = bench.SendInvoke("sync.setSync", {{"sync", false}});
    for (const auto* call : {&removed, &added, &off}) {
        ASSERT_TRUE(KApiTestBench::WaitFor(**call));
        const QString answer = (*call)->Answers().first().text;
        EXPECT_EQ(object(answer).value("err"), 0) << answer.toStdString();
    }

    const auto settled = [&] {
        const KApiTestBench::Reply groups = bench.Invoke("sync.getSyncGroups", {});
        const KApiTestBench::Reply sync = bench.Invoke("sync.getSync", {});
        return groups.json.value("groupids").toArray() == QJsonArray({200}) &&
               sync.json.value("sync") == false && savedGroups() == "200" && savedSetting("enabled") == "false";
    };
    EXPECT_TRUE(waitFor(settled, 30000)) << savedGroups() << " " << savedSetting("enabled");
    EXPECT_EQ(service.OnExit(), 0);
}

// A stopped engine: while a page's call waits the event loop keeps running, the same API
// called again is refused at once, another operation nests, and the first call answers
// the time-out within the client's bound; once the engine goes on, the same interface
// works again.
TEST_F(SyncServiceTest, HungEngineBusyCallsAndTheEventLoopDuringACall) {
    ASSERT_TRUE(installEngine());
    KSyncService service;
    KApiTestBench bench;
    KApiSync::Register(&bench.Proxy(), [&] { return &service; });
    ASSERT_EQ(service.OnSessionChange(text({{"sid", "sid-ann"}})), 0);
    const pid_t pid = enginePid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    long nested = 0;
    bool timerRan = false;
    QTimer::singleShot(50, [&] {
        timerRan = true;
        QString sync;
        nested = service.GetSync(sync);
    });
    QElapsedTimer elapsed;
    elapsed.start();
    const auto first = bench.SendInvoke("sync.getSyncGroups", {});
    const auto second = bench.SendInvoke("sync.getSyncGroups", {});
    ASSERT_TRUE(KApiTestBench::WaitFor(*first));
    EXPECT_LT(elapsed.elapsed(), KSyncService::kWaitMs);
    ASSERT_TRUE(KApiTestBench::WaitFor(*second));
    EXPECT_EQ(object(second->Answers().first().text),
              (QJsonObject{{"err", E_API_SYNC_ServiceBusy}, {"msg", "E_API_SYNC_ServiceBusy"}}));
    EXPECT_EQ(object(first->Answers().first().text),
              (QJsonObject{{"err", E_API_SYNC_ServiceTimeout}, {"msg", "E_API_SYNC_ServiceTimeout"}}));
    EXPECT_TRUE(timerRan);
    EXPECT_EQ(nested, E_API_SYNC_ServiceTimeout);

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const KApiTestBench::Reply groups = bench.Invoke("sync.getSyncGroups", {});
    EXPECT_EQ(groups.json.value("err"), 0);
    EXPECT_TRUE(groups.json.contains("groupids")) << groups.answer.text.toStdString();
    EXPECT_EQ(enginePid(), pid);  // the same engine, not a new one
    EXPECT_EQ(service.OnExit(), 0);
}

// Without a registered engine every call answers "not available" at once; the session
// given meanwhile is kept and handed over once an engine can be reached.
TEST_F(SyncServiceTest, UnreachableEngineAndTheSessionKeptForLater) {
    KApiTestBench bench;
    KApiSync::Register(&bench.Proxy(), [] { return nullptr; });
    EXPECT_EQ(bench.Invoke("sync.setSyncLocation", {{"path", data_}}).json,
              (QJsonObject{{"err", E_API_SYNC_ServiceNotAvailable}, {"msg", "E_API_SYNC_ServiceNotAvailable"}}));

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
