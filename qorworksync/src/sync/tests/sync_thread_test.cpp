// The sync thread's cycle, run through doSyncThread itself against devcloud. Every wait
// of the thread is a step the test takes: the thread blocks in it until the test lets it
// go on, so a test reads the waits the thread asked for and changes either side between
// two of them, without waiting for real time.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/testing/damaged_database.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/sync/sync_thread.h"
#include "qorworksync/src/sync/tests/scenario_harness.h"

using namespace qorsync;

namespace synctest {
namespace {

// A TestHost whose waits are the test's steps, and which runs a hook on the sync thread
// when a round posts its start bubble (its first transfer has begun).
class SteppedHost : public TestHost {
public:
    bool waitUnlessStopped(qor::Duration duration) override {
        std::unique_lock<std::mutex> lock(steps);
        waits.push_back(duration);
        stepped.notify_all();
        stepped.wait(lock, [&] { return released >= waits.size() || stop; });
        return stop;
    }
    void setSyncState(std::u16string_view path, uint8_t state) override {
        TestHost::setSyncState(path, state);
        std::lock_guard<std::mutex> lock(mutex);
        if (state == State_Error) errorStates.emplace_back(path);
    }
    void postBubble(uint32_t message) override {
        TestHost::postBubble(message);
        if (message == kMsgSyncStarted && onSyncStarted) std::exchange(onSyncStarted, nullptr)();
    }

    std::vector<std::u16string> errorStates;  // every path set to State_Error, in order
    std::function<void()> onSyncStarted;  // once, on the sync thread
    std::mutex steps;
    std::condition_variable stepped;
    std::vector<qor::Duration> waits;  // every wait the thread began
    size_t released = 0;               // the waits the test let end
    bool ended = false;                // doSyncThread returned
};

class SyncThreadTest : public SyncScenario {
protected:
    static constexpr int64_t kOther = 200;

    void SetUp() override {
        SyncScenario::SetUp();
        fs::remove_all(team);  // the thread makes the group's folder itself
        engine.settings = host.settings;
        engine.connection.setBaseUrls(cloud.url());
        engine.connection.setAbortFlag(&engine.stop);
    }
    void TearDown() override {
        end();
        SyncScenario::TearDown();
    }

    void start() {
        {
            std::lock_guard<std::mutex> lock(engine.steps);
            engine.stop = false;
            engine.waits.clear();
            engine.released = 0;
            engine.ended = false;
        }
        engine.wake.reset();
        worker = std::thread([this] {
            doSyncThread(engine);
            std::lock_guard<std::mutex> lock(engine.steps);
            engine.ended = true;
            engine.stepped.notify_all();
        });
    }
    // Lets the thread go on from the wait it is in; the seconds of the next wait it
    // begins, or -1 when it ended instead.
    int nextWait() {
        std::unique_lock<std::mutex> lock(engine.steps);
        engine.released = engine.waits.size();
        engine.stepped.notify_all();
        const size_t next = engine.released + 1;
        engine.stepped.wait(lock, [&] { return engine.waits.size() >= next || engine.ended; });
        if (engine.waits.size() < next) return -1;
        return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(engine.waits[next - 1]).count());
    }
    std::vector<int> nextWaits(int count) {
        std::vector<int> out;
        for (int i = 0; i < count; ++i) out.push_back(nextWait());
        return out;
    }
    // Asks the thread to stop and waits until it has.
    void end() {
        if (!worker.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(engine.steps);
            engine.stop = true;
        }
        engine.stepped.notify_all();
        engine.wake.stop();
        worker.join();
    }

    // The settings the thread reads; change them only while it waits.
    SyncSettings& settings() { return engine.settings; }
    std::vector<uint32_t> takeBubbles() {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return std::exchange(engine.bubbles, {});
    }
    void queueChange(uint32_t action, const std::u16string& path) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.changes.push_back({qor::unixSecondsNow(), action, path});
    }
    // Listings (full syncs) and feed requests (incremental rounds) since the last call.
    std::pair<int64_t, int64_t> fullAndIncrementalSince() {
        auto c = cloud.counters(true);
        return {c["listFiles"], c["getGroupEvents"]};
    }

    SteppedHost engine;
    std::thread worker;
};

TEST_F(SyncThreadTest, AFailedGroupListBacksOffShowsTheErrorBubbleAndSyncsFullyNextRound) {
    seedFiles({{"a.txt", "alpha"}});
    start();
    // A round: its fixed pause, then the interval.
    ASSERT_EQ(nextWaits(2), (std::vector<int>{2, 15}));
    ASSERT_GE(cloud.addFault(callFault("getGroupInfo", "status", 3)), 0);
    writeLocal("new.txt", "made while the group list fails");
    queueChange(1, u"Team/new.txt");
    takeBubbles();

    // Three failing rounds back off 5, 10 and 15 seconds before their pause.
    EXPECT_EQ(nextWaits(3), (std::vector<int>{5, 2, 15}));
    // The local change still went up; the round ends with the error bubble.
    EXPECT_EQ(serverBytes("new.txt"), "made while the group list fails");
    EXPECT_EQ(takeBubbles(), (std::vector<uint32_t>{SyncHost::kMsgSyncStarted, SyncHost::kMsgSyncFailed}));
    EXPECT_EQ(nextWaits(6), (std::vector<int>{10, 2, 15, 15, 2, 15}));
    cloud.putFile(kTeam, "b.txt", "from the server meanwhile");
    fullAndIncrementalSince();

    // The list answers again: no back-off, and the group is synced in full.
    EXPECT_EQ(nextWait(), 2);
    const auto [full, incremental] = fullAndIncrementalSince();
    EXPECT_GE(full, 1);
    EXPECT_EQ(incremental, 0);
    EXPECT_EQ(nextWait(), 15);
    EXPECT_EQ(takeBubbles(), (std::vector<uint32_t>{SyncHost::kMsgSyncStarted, SyncHost::kMsgSyncFinished}));
    EXPECT_EQ(inStep(), "");
}

struct ChoiceCase {
    const char* name;
    std::set<int32_t> errors;  // the group's error set before the round
    bool wanted;               // a local change asked for the group's full sync
    bool full;
};

class FullOrIncrementalTest : public SyncThreadTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(FullOrIncrementalTest, TheRoundSyncsTheGroupFullyOnlyWhenItsErrorsOrChangesAskForIt) {
    const ChoiceCase& c = GetParam();
    seedFiles({{"a.txt", "alpha"}});
    start();
    ASSERT_EQ(nextWait(), 2);
    if (!c.errors.empty()) engine.mem.groupErrors[kTeam] = c.errors;
    if (c.wanted) engine.mem.fullSyncWanted.insert(kTeam);
    fullAndIncrementalSince();

    ASSERT_EQ(nextWaits(2), (std::vector<int>{15, 2}));
    const auto [full, incremental] = fullAndIncrementalSince();
    EXPECT_EQ(full > 0, c.full);
    EXPECT_EQ(incremental > 0, !c.full);
    // A full sync empties the group's error set; a feed round leaves it.
    const auto errors = engine.mem.groupErrors.find(kTeam);
    const std::set<int32_t> left = errors == engine.mem.groupErrors.end() ? std::set<int32_t>{} : errors->second;
    EXPECT_EQ(left, c.full ? std::set<int32_t>{} : c.errors);
    EXPECT_FALSE(engine.mem.fullSyncWanted.count(kTeam));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullOrIncrementalTest,
    ::testing::Values(ChoiceCase{"nothing", {}, false, false},
                      ChoiceCase{"httpError", {kSyncHttpError}, false, false},
                      ChoiceCase{"permissionDenied", {kSyncPermissionDenied}, false, true},
                      ChoiceCase{"hostNotResolved", {kSyncHttpTransportBase + 6}, false, true},
                      ChoiceCase{"noConnection", {kSyncHttpError, kSyncHttpTransportBase + 7}, false, true},
                      ChoiceCase{"localChangeWanted", {}, true, true}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// One item a full sync cannot carry out (an upload the server refuses) is that item's
// failure: it must not make every later round a full sync of the group. The refused edit
// is kept in a conflict copy and the server's version comes down.
TEST_F(SyncThreadTest, AnItemAFullSyncCouldNotCarryOutLeavesTheNextRoundsIncremental) {
    seedFiles({{"a.txt", "alpha"}});
    fullAndIncrementalSince();
    start();
    ASSERT_EQ(nextWait(), 2);
    const int64_t listingsOfOne = fullAndIncrementalSince().first;  // the start-up full sync
    editLocal("a.txt", "edited where the server refuses it");
    devcloud::testing::FaultRule refused = callFault("requestUpload", "result", 0);
    refused.result = "permissionDenied";
    ASSERT_GE(cloud.addFault(refused), 0);
    engine.mem.fullSyncWanted.insert(kTeam);

    EXPECT_EQ(nextWaits(6), (std::vector<int>{15, 2, 15, 2, 15, 2}));
    const auto [full, incremental] = fullAndIncrementalSince();
    EXPECT_EQ(full, listingsOfOne);  // the one full sync asked for
    EXPECT_EQ(incremental, 2);
    EXPECT_FALSE(engine.mem.groupErrors.count(kTeam));
    EXPECT_EQ(readLocal("a.txt"), "alpha");
    EXPECT_EQ(inStep(), "");
}

// A full sync that could not even look (its listing failed) decided nothing, so it is
// still owed: the next round syncs the group fully again instead of following the feed.
TEST_F(SyncThreadTest, AFullSyncWhoseListingFailedIsRunAgainNextRound) {
    seedFiles({{"a.txt", "alpha"}});
    start();
    ASSERT_EQ(nextWait(), 2);
    engine.mem.fullSyncWanted.insert(kTeam);
    ASSERT_GE(cloud.addFault(callFault("listFiles", "status", 1)), 0);
    fullAndIncrementalSince();

    ASSERT_EQ(nextWaits(2), (std::vector<int>{15, 2}));  // the round whose listing fails
    EXPECT_EQ(fullAndIncrementalSince(), std::make_pair(int64_t{1}, int64_t{0}));
    cloud.putFile(kTeam, "b.txt", "from the server meanwhile");
    ASSERT_EQ(nextWaits(2), (std::vector<int>{15, 2}));
    const auto [full, incremental] = fullAndIncrementalSince();
    EXPECT_GE(full, 1);
    EXPECT_EQ(incremental, 0);
    EXPECT_EQ(inStep(), "");
}

struct ChangeCase {
    const char* name;
    bool newSession;
    bool newRoot;
};

class SessionOrRootChangeTest : public SyncThreadTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(SessionOrRootChangeTest, SyncsEveryGroupFullyAndANewRootClearsTheStates) {
    const ChangeCase& c = GetParam();
    cloud.seed(R"({"users": [{"id": 2, "name": "Bob", "sid": "sid-bob"}],
                   "groups": [{"id": 100, "members": [{"id": 1, "role": "owner"}, {"id": 2, "role": "member"}]},
                              {"id": 200, "members": [{"id": 1, "role": "owner"}, {"id": 2, "role": "member"}]}]})");
    seedFiles({{"t.txt", "team"}});
    seedFiles({{"o.txt", "other"}}, kOther);
    settings().groups = {kTeam, kOther};
    fullAndIncrementalSince();
    start();
    ASSERT_EQ(nextWaits(2), (std::vector<int>{2, 15}));
    const int64_t listingsOfAll = fullAndIncrementalSince().first;  // the start-up full sync
    const std::u16string marker = qor::u16(root + "/Team/t.txt");
    ASSERT_TRUE(engine.states.count(marker));
    const std::string newRoot = env.root() + "/moved";
    if (c.newSession) settings().sessionId = "sid-bob";
    if (c.newRoot) settings().dataRoot = qor::u16(newRoot);
    fullAndIncrementalSince();

    ASSERT_EQ(nextWait(), 2);
    const int64_t full = fullAndIncrementalSince().first;
    EXPECT_EQ(full, listingsOfAll);
    EXPECT_EQ(settings().userId, c.newSession ? 2 : 1);
    EXPECT_EQ(engine.states.count(marker) == 0, c.newRoot);
    const std::string base = c.newRoot ? newRoot : root;
    EXPECT_EQ(readBytes(base + "/Team/t.txt"), "team");
    EXPECT_EQ(readBytes(base + "/Other/o.txt"), "other");
    EXPECT_EQ(inStep(kTeam, base + "/Team"), "");
    EXPECT_EQ(inStep(kOther, base + "/Other"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionOrRootChangeTest,
                         ::testing::Values(ChangeCase{"session", true, false}, ChangeCase{"dataRoot", false, true},
                                           ChangeCase{"both", true, true}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

class LostChangesTest : public SyncThreadTest, public ::testing::WithParamInterface<bool> {};

// The watcher loses changes while a full sync of every group runs, after the group's
// scan: the next round syncs the group fully, so the change still reaches the server.
TEST_P(LostChangesTest, ChangesLostDuringAFullSyncOfAllGroupsGetTheirFullSync) {
    const bool sessionChange = GetParam();
    cloud.seed(R"({"users": [{"id": 2, "name": "Bob", "sid": "sid-bob"}],
                   "groups": [{"id": 100, "members": [{"id": 1, "role": "owner"}, {"id": 2, "role": "member"}]}]})");
    seedFiles({{"a.txt", "alpha"}});
    auto loseAChange = [this] {
        writeLocal("lost.txt", "its event was lost");
        engine.mem.changesLost = true;
    };
    if (!sessionChange) engine.onSyncStarted = loseAChange;
    start();
    ASSERT_EQ(nextWait(), 2);
    if (sessionChange) {
        ASSERT_EQ(nextWait(), 15);
        seedFiles({{"b.txt", "for the new session's full sync"}});
        settings().sessionId = "sid-bob";
        engine.onSyncStarted = loseAChange;
        ASSERT_EQ(nextWait(), 2);
    }
    EXPECT_EQ(serverBytes("lost.txt"), "its event was lost");
    EXPECT_FALSE(engine.mem.changesLost);
    EXPECT_EQ(nextWaits(2), (std::vector<int>{15, 2}));
    EXPECT_EQ(inStep(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LostChangesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "sessionChange" : "startUp");
                         });

struct NewFolderCase {
    const char* name;
    const char* before;  // at the group's folder path before the thread starts: nullptr
                         // nothing, "" an empty folder, else a folder with this user file
    bool restart;        // the thread is ended during the first group's first sync
    bool synced;
};

class NewGroupFolderTest : public SyncThreadTest, public ::testing::WithParamInterface<NewFolderCase> {};

// Group 200's folder is made with group 100's in one list; a folder the engine made
// is the group's after any restart, and a folder of the user's is never taken.
TEST_P(NewGroupFolderTest, AFolderMadeForAGroupStaysItsAndAUsersFolderIsNotTaken) {
    const NewFolderCase& c = GetParam();
    const std::string other = root + "/Other";
    seedFiles({{"t.txt", "team"}});
    seedFiles({{"o.txt", "other"}}, kOther);
    settings().groups = {kTeam, kOther};
    if (c.before) {
        fs::create_directories(other);
        if (*c.before) std::ofstream(other + "/" + c.before) << "the user's own";
    }
    if (c.restart) {
        engine.onSyncStarted = [&] {
            ASSERT_TRUE(fs::is_directory(other));
            std::ofstream(other + "/early.txt") << "dropped in at once";
            engine.stop = true;  // the settings were saved: the thread restarts
        };
        start();
        ASSERT_EQ(nextWait(), -1);
        end();
        ASSERT_FALSE(fs::exists(other + "/o.txt"));
    }
    start();
    ASSERT_EQ(nextWait(), 2);
    EXPECT_EQ(readLocal("t.txt"), "team");
    EXPECT_EQ(inStep(), "");
    if (c.synced) {
        EXPECT_EQ(readBytes(other + "/o.txt"), "other");
        EXPECT_EQ(inStep(kOther, other), "");
    } else {
        EXPECT_FALSE(fs::exists(other + "/o.txt"));
        EXPECT_FALSE(fs::exists(other + "/.qorwork_sync"));
        EXPECT_EQ(cloud.tree(kOther).size(), 1u);  // o.txt only
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewGroupFolderTest,
    ::testing::Values(NewFolderCase{"madeBeforeARestart", nullptr, true, true},
                      NewFolderCase{"leftEmptyWithoutDatabase", "", false, true},
                      NewFolderCase{"theUsersOwn", "mine.txt", false, false}),
    [](const ::testing::TestParamInfo<NewFolderCase>& info) { return std::string(info.param.name); });

class DamagedDatabaseTest : public SyncThreadTest,
                            public ::testing::WithParamInterface<qor::testing::DatabaseDamage> {};

// The group's database is damaged while the engine is stopped, and both sides change. The
// next start sets the database aside (kept), shows the folder's error, and starts a new
// one; the group's full sync with no records merges both sides and deletes nothing.
TEST_P(DamagedDatabaseTest, IsSetAsideAndTheGroupSyncsAgainWithANewOne) {
    seedFiles({{"t.txt", "team"}, {"docs/d.txt", "doc"}});
    start();
    ASSERT_EQ(nextWait(), 2);
    end();
    ASSERT_EQ(readLocal("docs/d.txt"), "doc");
    writeLocal("docs/meanwhile.txt", "written while stopped");
    seedFiles({{"from-server.txt", "new on the server"}});
    const std::string db = team + "/.qorwork_sync/qor_sync.db";
    ASSERT_FALSE(fs::exists(db + "-wal"));
    GetParam().apply(db);
    const std::string damaged = readBytes(db);

    start();
    ASSERT_EQ(nextWait(), 2);
    EXPECT_EQ(readBytes(db + ".damaged-1"), damaged);
    EXPECT_EQ(readLocal("from-server.txt"), "new on the server");
    EXPECT_EQ(serverBytes("docs/meanwhile.txt"), "written while stopped");
    EXPECT_EQ(readLocal("t.txt"), "team");
    EXPECT_EQ(serverBytes("docs/d.txt"), "doc");
    EXPECT_EQ(inStep(), "");
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        EXPECT_EQ(engine.errorStates, std::vector<std::u16string>{qor::u16(team)});
    }
    // The new database is the group's: the next start keeps it.
    end();
    start();
    ASSERT_EQ(nextWait(), 2);
    EXPECT_FALSE(fs::exists(db + ".damaged-2"));
    EXPECT_EQ(inStep(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedDatabaseTest, ::testing::ValuesIn(qor::testing::kDatabaseDamage),
                         [](const ::testing::TestParamInfo<qor::testing::DatabaseDamage>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

}  // namespace
}  // namespace synctest
