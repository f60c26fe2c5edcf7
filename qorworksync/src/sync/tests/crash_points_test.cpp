// The engine killed (SIGKILL) at every crash point between two steps of a download, an
// upload, a rename and a move, then restarted: after the next round nothing is lost on either
// side and the local tree, the server tree and the records agree.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs/crash_point.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/sync/local_changes.h"
#include "qorworksync/src/sync/tests/scenario_harness.h"

namespace synctest {
namespace {

enum class Round { Full, Incremental, LocalChanges };
// What changed after the first sync, for the crashing round to carry out.
enum class Change { ServerEdit, LocalEdit, ServerRename, ServerMove, LocalRename, LocalMove };

struct CrashCase {
    const char* name;
    const char* point;
    Round round;
    Change change;
    std::map<std::string, std::string> expectedLocal;
};

class CrashPointTest : public SyncScenario, public ::testing::WithParamInterface<CrashCase> {
protected:
    // One round of a freshly started engine (its own connection and memory).
    int runRound(Round round) {
        TestHost engine;
        engine.settings = host.settings;
        engine.connection.setBaseUrls(cloud.url());
        SyncController controller(engine, kTeam, qor::u16(team));
        if (const int rc = controller.checkGroupId()) return rc;
        AppSyncContext context(engine);
        switch (round) {
        case Round::Full:
            return controller.sync(&context);
        case Round::Incremental:
            // The cursor a full sync just before the changes would have left.
            engine.mem.groupCursors[kTeam] = cursor;
            engine.mem.groupCursorSeen[kTeam] = seenAtCursor;
            return controller.sync_down_incremental(&context, false);
        case Round::LocalChanges: {
            controller.closeLocalDB();
            const int64_t now = qor::unixSecondsNow();
            switch (GetParam().change) {
            case Change::LocalRename:
                processLocalChanges(engine, {{now, 4, u"Team/a.txt"}, {now, 5, u"Team/renamed.txt"}}, context);
                break;
            case Change::LocalMove:
                processLocalChanges(engine, {{now, 4, u"Team/a.txt"}, {now, 5, u"Team/dir/a.txt"}}, context);
                break;
            default:
                processLocalChanges(engine, {{now, 3, u"Team/a.txt"}, {now, 1, u"Team/new.txt"}}, context);
                break;
            }
            return 0;
        }
        }
        return 0;
    }

    void makeChange(Change change) {
        switch (change) {
        case Change::ServerEdit:
            seedFiles({{"a.txt", "v2"}, {"new.txt", "created on the server"}});
            break;
        case Change::LocalEdit:
            editLocal("a.txt", "local edit");
            writeLocal("new.txt", "new local file");
            break;
        case Change::ServerRename:
            ASSERT_EQ(cloud.call("PUT", "/api/v3/groups/100/files/" + std::to_string(cloud.fileIdOf(kTeam, "a.txt")),
                                 "sid-ann", R"({"fname": "renamed.txt"})").status, 200);
            break;
        case Change::ServerMove:
            ASSERT_EQ(cloud.call("POST", "/api/v3/groups/100/files/batch/move", "sid-ann",
                                 "{\"fileids\": [" + std::to_string(cloud.idOf(kTeam, "a.txt")) +
                                     "], \"target_parentid\": " + std::to_string(cloud.idOf(kTeam, "dir")) + "}")
                          .status,
                      200);
            break;
        case Change::LocalRename:
            fs::rename(local("a.txt"), local("renamed.txt"));
            break;
        case Change::LocalMove:
            fs::rename(local("a.txt"), local("dir/a.txt"));
            break;
        }
    }

    int64_t cursor = 0;
    int64_t seenAtCursor = 0;
};

TEST_P(CrashPointTest, AKilledEngineLosesNothingAndTheNextRoundAgrees) {
    const CrashCase& c = GetParam();
    seedFiles({{"a.txt", "v1"}, {"dir/b.txt", "b"}});
    ASSERT_EQ(syncTeam(), 0);
    cursor = host.mem.groupCursors[kTeam];
    seenAtCursor = host.mem.groupCursorSeen[kTeam];
    makeChange(c.change);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qor::setCrashPointHook(c.point, [] { ::kill(::getpid(), SIGKILL); });
        runRound(c.round);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the round never reached " << c.point;

    // The restarted engine syncs every group in full (which clears its temporaries),
    // then follows the feed.
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
    for (const auto& [path, bytes] : c.expectedLocal) EXPECT_EQ(readLocal(path), bytes) << path;
    SyncController controller(host, kTeam, qor::u16(team));
    ASSERT_EQ(controller.checkGroupId(), 0);
    AppSyncContext context(host);
    ASSERT_EQ(controller.sync_down_incremental(&context, false), 0);
    controller.closeLocalDB();
    EXPECT_EQ(inStep(), "");
}

// A first sync killed after some copies were in place: their records may not have been
// written yet. The next round finds them equal to the server's by their bytes and records
// them; only what never came down is downloaded, and nothing turns into a conflict copy.
TEST_F(SyncScenario, AFirstSyncKilledMidwayKeepsTheCopiesItPlaced) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 6; ++i) files["dir/f" + std::to_string(i) + ".txt"] = "bytes of file " + std::to_string(i);
    seedFiles(files);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int swaps = 0;
        qor::setCrashPointHook("download.afterSwap", [&swaps] {
            if (++swaps == 4) ::kill(::getpid(), SIGKILL);
        });
        syncTeam();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the sync never placed four copies";

    cloud.counters(true);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
    EXPECT_EQ(cloud.counters()["downloadFile"], 2);  // the two that never came down
    for (const auto& [path, bytes] : files) EXPECT_EQ(readLocal(path), bytes) << path;
}

const std::map<std::string, std::string> kServerEdit = {{"a.txt", "v2"}, {"new.txt", "created on the server"}};
const std::map<std::string, std::string> kLocalEdit = {{"a.txt", "local edit"}, {"new.txt", "new local file"}};

const CrashCase kCases[] = {
    {"DownloadAfterTransfer", "download.afterTransfer", Round::Incremental, Change::ServerEdit, kServerEdit},
    {"DownloadBeforeSwap", "download.beforeSwap", Round::Incremental, Change::ServerEdit, kServerEdit},
    {"DownloadAfterSetAside", "download.afterSetAside", Round::Incremental, Change::ServerEdit, kServerEdit},
    {"DownloadAfterSwap", "download.afterSwap", Round::Incremental, Change::ServerEdit, kServerEdit},
    {"FullSyncDownloadAfterTransfer", "download.afterTransfer", Round::Full, Change::ServerEdit, kServerEdit},
    {"FullSyncDownloadBeforeSwap", "download.beforeSwap", Round::Full, Change::ServerEdit, kServerEdit},
    {"FullSyncDownloadAfterSwap", "download.afterSwap", Round::Full, Change::ServerEdit, kServerEdit},
    {"UploadAfterPut", "upload.afterPut", Round::LocalChanges, Change::LocalEdit, kLocalEdit},
    {"UploadAfterCreate", "upload.afterCreate", Round::LocalChanges, Change::LocalEdit, kLocalEdit},
    {"FullSyncUploadAfterPut", "upload.afterPut", Round::Full, Change::LocalEdit, kLocalEdit},
    {"FullSyncUploadAfterCreate", "upload.afterCreate", Round::Full, Change::LocalEdit, kLocalEdit},
    {"ServerRenameAfterMove", "rename.afterMove", Round::Incremental, Change::ServerRename, {{"renamed.txt", "v1"}}},
    {"ServerMoveAfterMove", "rename.afterMove", Round::Incremental, Change::ServerMove, {{"dir/a.txt", "v1"}}},
    {"FullSyncRenameAfterMove", "rename.afterMove", Round::Full, Change::ServerRename, {{"renamed.txt", "v1"}}},
    {"LocalRenameAfterServerRename", "rename.afterServerRename", Round::LocalChanges, Change::LocalRename,
     {{"renamed.txt", "v1"}}},
    {"LocalMoveAfterServerMove", "move.afterServerMove", Round::LocalChanges, Change::LocalMove, {{"dir/a.txt", "v1"}}},
};

INSTANTIATE_TEST_SUITE_P(EveryPoint, CrashPointTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace synctest
