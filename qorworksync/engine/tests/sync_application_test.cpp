/*
 * Runs a SyncApplication inside the test process and checks its message loop, its sync thread and
 * watcher, its settings and its list of ignored paths. Most tests share a fixture that gives each
 * one a fresh application in its own test environment; the last test builds the same pair by hand
 * and adds a devcloud server. Work reaches the application in three ways: messages posted to its
 * thread before run(), a sync thread body supplied by the test, and direct calls whose effects are
 * read back from the settings, the registry or the shared file map. Tests that call initialize()
 * successfully end with shutdown().
 */
#include "qorworksync/engine/sync_application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/com/com.h"
#include "platform/folders/folders.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/engine/tests/recording_handler.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/sync/sync_controller.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

using namespace qorsync;

namespace {

class SyncApplicationTest : public ::testing::Test {
protected:
    // Writes the fields straight into the settings under their lock instead of calling the
    // application's setSid and setUserId, which have effects of their own on the file map and the
    // stored profile. The lock ends with the method, so the test can call the application freely
    // afterwards.
    void setUser(int64_t userId, const std::string& dataRoot) {
        auto lock = app_.lockSettings();
        app_.settings().setSid("sid");
        app_.settings().setUserId(userId);
        app_.settings().setDataRoot(qor::u16(dataRoot));
    }

    // Declared before the application, so it is built first and destroyed last: the application
    // lives wholly inside the test environment.
    qor::testing::ScopedTestEnv env_;
    SyncApplication app_;
};

TEST_F(SyncApplicationTest, IsTheProcessInstance) {
    EXPECT_EQ(SyncApplication::instance(), &app_);
}

TEST_F(SyncApplicationTest, LoopShowsBubblesOncePerCycleAndEndsOnExit) {
    ASSERT_EQ(app_.initialize(), kSyncOk);
    EXPECT_FALSE(app_.syncThreadRunning());  // no sync thread body in this build
    RecordingHandler handler;
    app_.setNotifyHandler(&handler);

    // The second startSync belongs to the same cycle and must not add another start bubble. With
    // the messages posted below, the loop meets one start, one finish, 0x510 and one failure, and
    // exactly three bubbles are expected, so 0x510 shows nothing.
    AppSyncContext cycle(app_);
    cycle.startSync(u"g1");
    cycle.finishSync(u"g1");
    cycle.startSync(u"g2");
    EXPECT_TRUE(cycle.startBubblePosted());
    const uint32_t thread = app_.mainThreadId();
    for (uint32_t id : {SyncApplication::kMsgSyncFinished, 0x510u, SyncApplication::kMsgSyncFailed}) {
        ASSERT_EQ(qor::MessageQueue::postToThread(thread, {id, 0, 0, nullptr}), 0);
    }
    // The exit request travels through the queue as a callable, so it takes effect after the
    // bubbles posted before it. Calling requestExit() here directly would set it before the loop
    // had shown anything.
    ASSERT_EQ(qor::MessageQueue::postToThread(thread, {0, 0, 0, [this] { app_.requestExit(); }}), 0);
    // Never reached: the loop leaves right after the exit request.
    ASSERT_EQ(qor::MessageQueue::postToThread(thread, {SyncApplication::kMsgSyncStarted, 0, 0, nullptr}), 0);
    app_.run();

    const std::string title = "\"title\":\"Qor 云文档\"}\n";
    EXPECT_EQ(handler.messages, (std::vector<std::string>{
                                    "{\"message\":\"正在同步文件\"," + title,
                                    "{\"message\":\"所有文件同步完毕\"," + title,
                                    "{\"message\":\"文件同步过程中发生错误\"," + title}));
    EXPECT_EQ(app_.shutdown(), 0);
    // The handler lives on this test's stack and dies before the fixture's application does, so
    // shutdown() must have given back every reference to it.
    EXPECT_EQ(handler.refs, 0u);
}

TEST_F(SyncApplicationTest, QuitMessageEndsTheLoop) {
    ASSERT_EQ(app_.initialize(), kSyncOk);
    // Queued on this thread before run() starts, so the loop finds it waiting. Leaving this way
    // must not look like an exit request, hence the check that exitRequested() stays false.
    qor::MessageQueue::current().post({qor::kQuitMessage, 0, 0, nullptr});
    app_.run();
    EXPECT_FALSE(app_.exitRequested());
    EXPECT_EQ(app_.shutdown(), 0);
}

TEST_F(SyncApplicationTest, InitializeFailsWhenTheClassIsServedAlready) {
    ASSERT_TRUE(SUCCEEDED(qor::CoInitialize(nullptr)));
    ClassFactory* other = new ClassFactory;
    // The test's own reference keeps the factory alive past the revocation, until the Release
    // below.
    other->AddRef();
    uint32_t cookie = 0;
    ASSERT_EQ(qor::CoRegisterClassObject(CLSID_SyncService, other, qor::CLSCTX_LOCAL_SERVER,
                                         qor::REGCLS_MULTIPLEUSE, &cookie),
              qor::S_OK);
    EXPECT_EQ(app_.initialize(), kSyncComServerFailed);
    EXPECT_EQ(qor::CoRevokeClassObject(cookie), qor::S_OK);
    other->Release();
    // Balances the CoInitialize at the top. If the failed initialize() had left its own call open,
    // the next CoInitialize would give S_FALSE instead of S_OK.
    qor::CoUninitialize();
    // The failed start left the apartment it entered.
    EXPECT_EQ(qor::CoInitialize(nullptr), qor::S_OK);
    qor::CoUninitialize();
}

TEST_F(SyncApplicationTest, RestartStopsAndJoinsTheSyncThreadAndTheWatcher) {
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    // The body holds references to this test's locals while the application belongs to the
    // fixture, so the thread must be joined before the test returns; setSyncEnabled(false) below
    // sees to that. The one-hour wait means that only a stop that wakes the thread lets the test
    // finish quickly.
    app_.setSyncThreadBody([&](SyncApplication& app) {
        ++starts;
        while (!app.waitUnlessStopped(std::chrono::hours(1))) {
        }
        ++ends;
    });
    const std::string root = env_.tmp() + "/data/同步目录";
    setUser(42, root);

    EXPECT_EQ(app_.restartSyncThread(), kSyncOk);
    EXPECT_TRUE(app_.syncThreadRunning());
    EXPECT_TRUE(app_.watcher().isWatching());
    EXPECT_TRUE(std::filesystem::is_directory(root));

    app_.addSyncGroup(3);  // saved with a known user: a fresh sync thread
    EXPECT_TRUE(app_.syncThreadRunning());
    // One end proves that the first thread was joined before addSyncGroup returned. The count of
    // starts is read only after the second join, because the fresh thread may not have reached its
    // body yet.
    EXPECT_EQ(ends.load(), 1);

    app_.setSyncEnabled(false);
    EXPECT_FALSE(app_.syncThreadRunning());
    EXPECT_FALSE(app_.watcher().isWatching());
    EXPECT_EQ(starts.load(), 2);
    EXPECT_EQ(ends.load(), 2);

    // While syncing is disabled, a restart must leave the watcher off. Once the flag is set
    // directly in the settings, the same call starts it and recreates the deleted root, but does
    // not bring up the sync thread.
    app_.restartWatchThread();
    EXPECT_FALSE(app_.watcher().isWatching());
    {
        auto lock = app_.lockSettings();
        app_.settings().setEnabled(true);
    }
    std::filesystem::remove_all(root);
    app_.restartWatchThread();
    EXPECT_TRUE(app_.watcher().isWatching());
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_FALSE(app_.syncThreadRunning());
}

TEST_F(SyncApplicationTest, SetSidClearsTheMapOnlyWhenTheSessionEnds) {
    ASSERT_TRUE(app_.stateMap().open());
    setUser(42, "/r");
    app_.setSyncState(u"/r/g", State_Sync);
    // One session replaces another here without an end in between, so the state noted for the
    // folder must survive.
    app_.setSid("other");
    EXPECT_EQ(app_.stateMap().get(u"/r/g"), State_Sync);
    EXPECT_EQ(app_.sessionId(), "other");
}

TEST_F(SyncApplicationTest, TheFileMapCarriesTheSessionOnceItsUserIsKnown) {
    ASSERT_EQ(app_.initialize(), kSyncOk);
    app_.setSid("live-session");
    GlobalFileMapImage image;
    // Before the user is known, either no readable map or a map with an empty session is accepted.
    EXPECT_TRUE(readGlobalFileMap(&image) != 0 || image.sessionId.empty());
    app_.setUserId(42);
    ASSERT_EQ(readGlobalFileMap(&image), 0);
    EXPECT_EQ(image.sessionId, "live-session");
    EXPECT_TRUE(image.records.empty());
    app_.setSid("next-session");
    // The user id is the same as before, yet the call must still publish the new session.
    app_.setUserId(42);
    ASSERT_EQ(readGlobalFileMap(&image), 0);
    EXPECT_EQ(image.sessionId, "next-session");
    EXPECT_EQ(app_.shutdown(), 0);
}

// What the client sets while the sync thread still asks who the user is belongs to that
// user: once known, it is saved into their profile, over what the profile held.
TEST_F(SyncApplicationTest, SettingsGivenBeforeTheUserIsKnownAreSavedIntoTheirProfile) {
    namespace reg = qor::reg;
    const std::string profile = "SOFTWARE\\Marbrook\\qor_work_sync\\profiles\\42";
    // Returns a marker for a value that cannot be read, so a failed comparison tells it apart from
    // an empty one.
    const auto stored = [&](const char* name) {
        std::string text;
        return reg::getString(reg::Hive::CurrentUser, std::string_view(profile), name, &text) == reg::kErrorSuccess
                   ? text
                   : "<missing>";
    };
    for (const auto& [name, text] : {std::pair<const char*, std::string>{"dataRoot", env_.tmp() + "/old"},
                                     {"enabled", "false"},
                                     {"groups", "1,2"}}) {
        ASSERT_EQ(reg::setString(reg::Hive::CurrentUser, std::string_view(profile), name, text), reg::kErrorSuccess);
    }
    const std::string root = env_.tmp() + "/new/同步目录";
    app_.setSid("sid");
    ASSERT_EQ(app_.setSyncLocation(qor::u16(root)), kSyncOk);
    // The edits apply to the stored list rather than replace it: "1,2" plus 3 and minus 1 gives
    // "2,3".
    app_.addSyncGroup(3);
    app_.removeSyncGroup(1);
    app_.setSyncEnabled(true);  // what the engine holds already, but the profile does not

    app_.setUserId(42);  // the sync thread learnt the user
    EXPECT_EQ(stored("dataRoot"), root);
    EXPECT_EQ(stored("enabled"), "true");
    EXPECT_EQ(stored("groups"), "2,3");
    {
        auto lock = app_.lockSettings();
        EXPECT_EQ(app_.settings().dataRoot(), qor::u16(root));
        EXPECT_TRUE(app_.settings().enabled());
        EXPECT_EQ(app_.settings().groups(), (std::set<int64_t>{2, 3}));
    }

    // Applied once: a later choice of the known user stands at the next load.
    app_.removeSyncGroup(2);
    app_.setUserId(42);
    EXPECT_EQ(stored("groups"), "3");
    auto lock = app_.lockSettings();
    EXPECT_EQ(app_.settings().groups(), (std::set<int64_t>{3}));
}

TEST_F(SyncApplicationTest, WatchIgnoredFilesKeepTheLatestTime) {
    qor::FakeClock clock;
    qor::ScopedClock scoped(clock);
    const int64_t start = 1767225600;
    app_.addWatchIgnoredFile(u"/r/g/a.txt");
    EXPECT_EQ(app_.watchIgnoredTime(u"/r/g/a.txt"), start);
    clock.advance(std::chrono::seconds(7));
    app_.addWatchIgnoredFile(u"/r/g/a.txt");
    EXPECT_EQ(app_.watchIgnoredTime(u"/r/g/a.txt"), start + 7);
    // Paths are compared with case, so this removal matches nothing and the entry stays.
    app_.removeWatchIgnoredFile(u"/r/g/A.txt");
    EXPECT_TRUE(app_.watchIgnoredTime(u"/r/g/a.txt").has_value());
    app_.removeWatchIgnoredFile(u"/r/g/a.txt");
    EXPECT_FALSE(app_.watchIgnoredTime(u"/r/g/a.txt").has_value());
}

// A change matches a path noted at most kOwnWriteWindowSeconds before it: a path goes
// once no queued, taken or coming change can reach it, and only then.
TEST_F(SyncApplicationTest, WatchIgnoredFilesGoOnceNoChangeCanReachThem) {
    qor::FakeClock clock;
    qor::ScopedClock scoped(clock);
    const int64_t start = 1767225600;
    // Keeps counting across calls of writeMany, so each call adds new paths; repeated ones would
    // only refresh their times and not make the set grow.
    int added = 0;
    // Enough paths to make the set prune itself at least once.
    auto writeMany = [&] {
        for (size_t i = 0; i < 2 * SyncApplication::kWatchIgnoredPruneFloor; ++i) {
            app_.addWatchIgnoredFile(u"/r/g/many/" + qor::u16(std::to_string(added++)));
        }
    };
    // Temporary download names are not recorded at all.
    app_.addWatchIgnoredFile(u"/r/g/a.txt.qorsync.tmp");
    EXPECT_FALSE(app_.watchIgnoredTime(u"/r/g/a.txt.qorsync.tmp").has_value());
    app_.addWatchIgnoredFile(u"/r/g/old.txt");
    clock.advance(std::chrono::seconds(5));
    app_.addWatchIgnoredFile(u"/r/g/reached.txt");
    // The change comes 4 seconds after reached.txt was noted (start + 5), so while it is queued
    // that entry must survive pruning. No change holds old.txt, which is 20 seconds old when the
    // pruning happens.
    app_.watcher().pushChange({start + 9, 3, u"g/reached.txt"});

    clock.advance(std::chrono::seconds(15));
    writeMany();
    EXPECT_FALSE(app_.watchIgnoredTime(u"/r/g/old.txt").has_value());
    EXPECT_EQ(app_.watchIgnoredTime(u"/r/g/reached.txt"), start + 5);

    // Taken, the change is read until the next take.
    std::vector<ChangeEntry> changes;
    ASSERT_TRUE(app_.takeSettledChanges(start + 20, 2, changes));
    writeMany();
    EXPECT_EQ(app_.watchIgnoredTime(u"/r/g/reached.txt"), start + 5);
    // Nothing is left to take, but the call still ends the hold of the previously taken change, so
    // reached.txt goes without another round of writes.
    EXPECT_FALSE(app_.takeSettledChanges(start + 20, 2, changes));
    EXPECT_FALSE(app_.watchIgnoredTime(u"/r/g/reached.txt").has_value());
    // What the coming changes can still reach stays.
    EXPECT_EQ(app_.watchIgnoredTime(u"/r/g/many/0"), start + 20);
}

}  // namespace

// The server stalls the download, so a restart that waited for it to finish would miss the
// three-second limit.
TEST(SyncApplicationStopTest, RestartingTheSyncThreadEndsItsRunningDownloadAtOnce) {
    qor::testing::ScopedTestEnv env;
    devcloud::testing::DevCloud cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error();
    cloud.seed(R"({"users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}],
                   "groups": [{"id": 100, "name": "Team", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}]})");
    ASSERT_GT(cloud.putFile(100, "huge.bin", std::string(1 << 20, 'h')), 0);
    cloud.addFault(devcloud::testing::callFault("downloadFile", "stall", 0, 60000));
    cloud.exportCaBundle();

    SyncApplication app;
    app.cloud().setBaseUrls(cloud.url());
    const std::string team = env.root() + "/data/Team";
    std::filesystem::create_directories(team);
    {
        auto lock = app.lockSettings();
        app.settings().setSid("sid-ann");
        app.settings().setDataRoot(qor::u16(env.root() + "/data"));
        app.settings().addGroup(100);
    }
    std::atomic<int> runs{0};
    app.setSyncThreadBody([&](SyncApplication& host) {
        // Only the first run downloads; the thread started by the restart returns at once and
        // leaves the folder alone.
        if (runs++ > 0) return;
        SyncController controller(host, 100, qor::u16(team));
        if (controller.checkGroupId() != kSyncOk) return;
        AppSyncContext context(host);
        (void)controller.sync(&context);  // ended by the restart below
    });
    ASSERT_EQ(app.restartSyncThread(), kSyncOk);
    // Waits up to 30 seconds (3000 times 10 ms) for the server to see the download, so that the
    // restart interrupts a transfer in progress and not a thread still preparing. If checkGroupId
    // fails, the count stays 0 and the assertion below stops the test.
    for (int i = 0; i < 3000 && cloud.count("downloadFile") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(cloud.count("downloadFile"), 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.restartSyncThread(), kSyncOk);  // stop flag, wake-up, abort, join; then a fresh thread
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The interrupted download must not leave its temporary file behind in the group folder.
    for (const auto& entry : std::filesystem::directory_iterator(team)) {
        EXPECT_EQ(entry.path().string().find(".qorsync.tmp"), std::string::npos) << entry.path();
    }
    ::unsetenv("QOR_CA_BUNDLE");
}
