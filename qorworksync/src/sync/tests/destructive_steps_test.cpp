// The destructive steps of a full sync (server deletions, uploads over an item, the swap
// that replaces a local copy, local deletions) act only on what their decision saw: other
// members' work done while the sync runs, and a listing that suddenly lacks most of the
// group, destroy nothing.

#include <gtest/gtest.h>

#include "platform/fs/crash_point.h"
#include "platform/fs/fault_fs.h"
#include "qorworksync/src/sync/tests/scenario_harness.h"

namespace synctest {
namespace {

class DestructiveStepTest : public SyncScenario {
protected:
    // Runs `change` once, while the sync's first download is between its transfer and its
    // swap: after the listing, before every deletion and upload.
    void duringFirstDownload(std::function<void()> change) {
        auto done = std::make_shared<bool>(false);
        qor::setCrashPointHook("download.afterTransfer", [done, change] {
            if (*done) return;
            *done = true;
            change();
        });
    }
    void TearDown() override {
        qor::clearCrashPoints();
        SyncScenario::TearDown();
    }
};

TEST_F(DestructiveStepTest, WorkOfAWebUserDuringTheSyncIsNeitherDeletedNorOverwritten) {
    seedFiles({{"x.txt", "x v1"}, {"F/a.txt", "a"}, {"y.txt", "y v1"}, {"slow.txt", "slow v1"}});
    ASSERT_EQ(syncTeam(), 0);
    // While the engine is stopped its user deletes x.txt and F and edits y.txt; the server
    // gets a change to bring down.
    fs::remove(local("x.txt"));
    fs::remove_all(local("F"));
    editLocal("y.txt", "y edited here");
    seedFiles({{"slow.txt", "slow v2"}});
    duringFirstDownload([this] {
        seedFiles({{"x.txt", "x v2 from the web"}, {"F/new.txt", "new from the web"}, {"y.txt", "y v2 from the web"}});
    });

    ASSERT_EQ(syncTeam(), 0);
    qor::clearCrashPoints();
    EXPECT_EQ(serverBytes("x.txt"), "x v2 from the web");
    EXPECT_EQ(serverBytes("F/new.txt"), "new from the web");
    EXPECT_EQ(serverBytes("y.txt"), "y v2 from the web");

    // The next round decides with both sides current: the new versions come down, the
    // user's deletion of what the web user left alone holds, and both y.txt edits stay.
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("x.txt"), "x v2 from the web");
    EXPECT_EQ(readLocal("F/new.txt"), "new from the web");
    EXPECT_EQ(serverBytes("F/a.txt"), "<none>");
    EXPECT_EQ(readLocal("y.txt"), "y v2 from the web");
    EXPECT_EQ(inStep(), "");  // "y edited here" survives as a conflict copy
}

TEST_F(DestructiveStepTest, ASaveLandingJustBeforeTheSwapIsKeptBesideTheServersVersion) {
    seedFiles({{"busy.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"busy.txt", "v2 from server"}});
    // Anything that runs between the last look at the copy and its replacement (a slow
    // record write, say) may see the user's save land.
    qor::setCrashPointHook("download.beforeSwap", [this] { editLocal("busy.txt", "saved at the last moment"); });
    (void)syncTeam();
    qor::clearCrashPoints();
    EXPECT_EQ(readLocal("busy.txt"), "v2 from server");
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");  // the save is in a conflict copy
}

TEST_F(DestructiveStepTest, ASaveLandingAsTheEngineDeletesACopyTheServerDeletedIsKept) {
    for (const bool feed : {false, true}) {
        SCOPED_TRACE(feed ? "event feed" : "full sync");
        const std::string name = feed ? "by-feed.txt" : "by-full-sync.txt";
        seedFiles({{name, "synced"}});
        ASSERT_EQ(syncTeam(), 0);
        ASSERT_TRUE(cloud.removePath(kTeam, name));
        {
            qor::FaultInjectingFileSystem files(&qor::fileSystem());
            qor::ScopedFileSystem useFiles(&files);
            // The user's save lands just as the engine takes the copy away.
            bool saved = false;
            files.setHook([&](qor::FsOp op, const std::string& path) {
                if (saved || path != local(name) || (op != qor::FsOp::Move && op != qor::FsOp::Delete)) return;
                saved = true;
                editLocal(name, "saved as it was deleted (" + name + ")");
            });
            ASSERT_EQ(feed ? incremental() : syncTeam(), 0);
            EXPECT_TRUE(saved);
        }
        ASSERT_EQ(syncTeam(), 0);
        EXPECT_EQ(readLocal(name), "saved as it was deleted (" + name + ")");
        EXPECT_EQ(inStep(), "");
    }
}

TEST_F(DestructiveStepTest, AReadThatFailsBeforeADestructiveStepDestroysNothing) {
    std::map<std::string, std::string> files{{"deleted-here.txt", "d"}, {"edited-here.txt", "e v1"}};
    for (int i = 0; i < 12; ++i) files["f" + std::to_string(i) + ".txt"] = "f" + std::to_string(i);
    seedFiles(files);
    ASSERT_EQ(syncTeam(), 0);
    fs::remove(local("deleted-here.txt"));
    editLocal("edited-here.txt", "e edited here");

    // An empty root page asks for a second listing, which fails: the sync ends, deleting
    // nothing. (A request takes every fault that names it; the one added last answers.)
    ASSERT_GT(cloud.addFault(callFault("listFiles", "status", 2)), 0);
    devcloud::testing::FaultRule empty = callFault("listFiles", "body", 1);
    empty.result = R"({"result":"ok","files":[]})";
    ASSERT_GT(cloud.addFault(empty), 0);
    EXPECT_NE(syncTeam(), 0);
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(fs::exists(local("f" + std::to_string(i) + ".txt"))) << i;

    // The item reads before the server deletion and the upload over it fail.
    ASSERT_TRUE(cloud.clearFaults());
    ASSERT_GT(cloud.addFault(callFault("getFileInfo", "status", 0)), 0);
    EXPECT_NE(syncTeam(), 0);
    EXPECT_EQ(serverBytes("deleted-here.txt"), "d");
    EXPECT_EQ(serverBytes("edited-here.txt"), "e v1");

    ASSERT_TRUE(cloud.clearFaults());
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(serverBytes("deleted-here.txt"), "<none>");
    EXPECT_EQ(serverBytes("edited-here.txt"), "e edited here");
    EXPECT_EQ(inStep(), "");
}

// A move or a replacement of a server item decided from a record that changed before the
// step ran is left to the next sync, which decides from the record as it is then.
TEST_F(DestructiveStepTest, AServerMoveOrReplacementWaitsWhenItsRecordChangedSinceTheComparison) {
    seedFiles({{"a.txt", "a"}, {"x", "a file named x"}, {"dest/keep.txt", "k"}});
    ASSERT_EQ(syncTeam(), 0);
    const int64_t movedId = cloud.idOf(kTeam, "a.txt");
    const int64_t replacedId = cloud.idOf(kTeam, "x");
    // While no engine runs: a.txt moved into dest, x replaced by a folder of its name.
    fs::rename(local("a.txt"), local("dest/a.txt"));
    fs::remove(local("x"));
    writeLocal("x/inner.txt", "inner");

    FolderDB db;
    int64_t group = kTeam;
    ASSERT_EQ(db.checkGroupId(qor::u16(team), &group), 0);
    std::vector<SyncedFile> compared(2);
    ASSERT_EQ(db.files().findById(movedId, &compared[0]), 0);
    ASSERT_EQ(db.files().findById(replacedId, &compared[1]), 0);
    // Both records change once the download is done, before either step reads its own.
    bool changed = false;
    qor::setCrashPointHook("serverStep.beforeRecordRead", [&] {
        if (std::exchange(changed, true)) return;
        for (SyncedFile row : compared) {
            row.localSyncedDate += 1;
            ASSERT_EQ(db.files().save_synced_file(row), 0);
        }
    });
    (void)syncTeam();
    qor::clearCrashPoints();
    EXPECT_TRUE(changed);
    EXPECT_EQ(cloud.idOf(kTeam, "a.txt"), movedId);
    EXPECT_EQ(cloud.idOf(kTeam, "x"), replacedId);
    EXPECT_EQ(serverBytes("x"), "a file named x");
    EXPECT_EQ(cloud.count("deleteFile"), 0);

    for (const SyncedFile& row : compared) ASSERT_EQ(db.files().save_synced_file(row), 0);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(cloud.idOf(kTeam, "dest/a.txt"), movedId);
    EXPECT_EQ(serverBytes("x/inner.txt"), "inner");
    EXPECT_EQ(inStep(), "");
}

struct MassDeletionCase {
    const char* name;
    bool realDeletion;  // the web user really deleted most of the group
};

class MassDeletionTest : public DestructiveStepTest, public ::testing::WithParamInterface<MassDeletionCase> {};

TEST_P(MassDeletionTest, ALocalDeletionOfMostCopiesNeedsASecondListingThatAgrees) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 20; ++i) files["f" + std::to_string(i) + ".txt"] = "bytes " + std::to_string(i);
    files["sub/g.txt"] = "g";
    seedFiles(files);
    ASSERT_EQ(syncTeam(), 0);
    if (GetParam().realDeletion) {
        for (int i = 0; i < 15; ++i) ASSERT_TRUE(cloud.removePath(kTeam, "f" + std::to_string(i) + ".txt"));
    } else {
        // One faulty answer: the group's root is empty.
        devcloud::testing::FaultRule empty = callFault("listFiles", "body", 1);
        empty.result = R"({"result":"ok","files":[]})";
        ASSERT_GT(cloud.addFault(empty), 0);
    }
    ASSERT_EQ(syncTeam(), 0);
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        EXPECT_EQ(fs::exists(local(name)), !GetParam().realDeletion || i >= 15) << name;
    }
    EXPECT_EQ(readLocal("sub/g.txt"), "g");
    EXPECT_EQ(inStep(), "");
}

INSTANTIATE_TEST_SUITE_P(Listings, MassDeletionTest,
                         ::testing::Values(MassDeletionCase{"OneEmptyReply", false},
                                           MassDeletionCase{"WebUserDeletedMost", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace synctest
