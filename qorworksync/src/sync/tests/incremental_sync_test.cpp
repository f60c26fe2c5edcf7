// Incremental sync: server changes arrive through the event feed between full syncs and
// reach only unchanged local copies; each scenario ends with the harness's one check.

#include <gtest/gtest.h>

#include <functional>

#include "platform/fs/crash_point.h"
#include "platform/fs/fault_fs.h"
#include "qorworksync/src/sync/incremental_sync.h"
#include "qorworksync/src/sync/local_changes.h"
#include "qorworksync/src/sync/tests/scenario_harness.h"

using namespace qorsync;

namespace synctest {
namespace {

GroupEvent event(int64_t fileid, int action, int64_t mtime) {
    GroupEvent e;
    e.fileid = fileid;
    e.action = action;
    e.mtime = mtime;
    return e;
}

TEST(ServerChangeSetTest, EventsOfOneFileCondenseToItsFirstAndLastAction) {
    ServerChangeSet set;
    analyze_changes_from_server({event(7, kEventCreate, 10), event(8, kEventUpdate, 11), event(7, kEventUpdate, 12),
                                 event(7, kEventRename, 13), event(9, kEventRecover, 13), event(9, kEventRename, 14)},
                                set);
    ASSERT_EQ(set.changes().size(), 3u);
    const ServerChange& first = *set.changes()[0];
    EXPECT_EQ(first.fileid, 7);
    EXPECT_EQ(first.firstAction, kEventCreate);
    EXPECT_EQ(first.lastAction, kEventRename);
    EXPECT_EQ(first.mtime, 13);
    EXPECT_EQ(set.changes()[1]->fileid, 8);
    EXPECT_EQ(set.find(9)->firstAction, kEventRecover);
    EXPECT_EQ(set.find(9)->lastAction, kEventRename);
    EXPECT_EQ(set.find(10), nullptr);
}

TEST(ServerChangeSetTest, OnlyTheEventsAlreadyAppliedAtTheCursorSecondAreLeftOut) {
    const std::vector<GroupEvent> reply = {event(1, kEventCreate, 99), event(2, kEventCreate, 100),
                                           event(3, kEventUpdate, 100), event(4, kEventCreate, 100),
                                           event(5, kEventCreate, 101)};
    struct Case {
        int64_t cursor, seen;
        std::vector<int64_t> expected;
    };
    const Case cases[] = {
        {100, 0, {2, 3, 4, 5}},  // after a full sync: the whole second again
        {100, 2, {4, 5}},        // a third event arrived in the cursor's second
        {100, 3, {5}},
        {100, 9, {5}},
        {101, 1, {}},
        {0, 0, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cursor) + "/" + std::to_string(c.seen));
        std::vector<int64_t> got;
        for (const GroupEvent& e : unseenEvents(reply, c.cursor, c.seen)) got.push_back(e.fileid);
        EXPECT_EQ(got, c.expected);
    }
}

class IncrementalTest : public SyncScenario {
protected:
    // The watcher's entries for paths the test changed, as the sync thread hands them on.
    void applyQueued(std::vector<ChangeEntry> entries) {
        AppSyncContext context(host);
        processLocalChanges(host, entries, context);
    }
    int64_t rename(const std::string& path, const std::string& name) {
        return cloud.call("PUT", "/api/v3/groups/100/files/" + std::to_string(cloud.fileIdOf(kTeam, path)), "sid-ann",
                          "{\"fname\": \"" + name + "\"}")
            .status;
    }
    int64_t move(const std::string& path, const std::string& folder) {
        const int64_t target = folder.empty() ? 0 : cloud.idOf(kTeam, folder);
        return cloud.call("POST", "/api/v3/groups/100/files/batch/move", "sid-ann",
                          "{\"fileids\": [" + std::to_string(cloud.idOf(kTeam, path)) +
                              "], \"target_parentid\": " + std::to_string(target) + "}")
            .status;
    }
    // One group round of the sync thread: a full sync only when one was asked for.
    int round() { return host.mem.fullSyncWanted.erase(kTeam) > 0 ? syncTeam() : incremental(); }
    SyncedFile recordOf(const std::string& path) {
        FolderDB db;
        int64_t id = kTeam;
        SyncedFile row;
        row.id = kMissingId;
        if (db.checkGroupId(qor::u16(team), &id) == 0) {
            EXPECT_EQ(db.files().findByPath(path, &row), 0);
        }
        return row;
    }
};

TEST_F(IncrementalTest, ServerChangesArriveThroughTheFeedWithoutAListing) {
    seedFiles({{"update.txt", "v1"}, {"rename.txt", "r"}, {"move.txt", "m"}, {"delete.txt", "d"},
               {"dir/inner.txt", "inner"}, {"gone/x.txt", "x"}, {"target/keep.txt", "k"},
               {"moving/sub/deep.txt", "deep"}});
    ASSERT_EQ(syncTeam(), 0);
    ASSERT_EQ(move("moving", "target"), 200);
    seedFiles({{"update.txt", "v2 from server"}, {"new/deep/created.txt", "created"}});
    ASSERT_EQ(rename("rename.txt", "renamed.txt"), 200);
    ASSERT_EQ(move("move.txt", "target"), 200);
    ASSERT_EQ(rename("dir", "folder"), 200);
    ASSERT_TRUE(cloud.removePath(kTeam, "delete.txt"));
    ASSERT_TRUE(cloud.removePath(kTeam, "gone"));
    cloud.counters(true);

    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(cloud.count("listFiles"), 0);
    EXPECT_EQ(readLocal("update.txt"), "v2 from server");
    EXPECT_EQ(readLocal("renamed.txt"), "r");
    EXPECT_EQ(readLocal("target/move.txt"), "m");
    EXPECT_EQ(readLocal("folder/inner.txt"), "inner");
    EXPECT_EQ(readLocal("target/moving/sub/deep.txt"), "deep");
    EXPECT_EQ(recordOf("target/moving/sub/deep.txt").id, cloud.idOf(kTeam, "target/moving/sub/deep.txt"));
    EXPECT_EQ(readLocal("new/deep/created.txt"), "created");
    EXPECT_FALSE(fs::exists(local("delete.txt")));
    EXPECT_FALSE(fs::exists(local("gone")));
    EXPECT_EQ(inStep(), "");

    // Nothing new: one feed request, nothing else.
    cloud.counters(true);
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(cloud.count("getGroupEvents"), 1);
    EXPECT_EQ(cloud.count("getFileInfo"), 0);
    EXPECT_EQ(transfers(), 0);
}

TEST_F(IncrementalTest, EventsSharingTheCursorsSecondAreNeverSkipped) {
    const int64_t second = cloud.clock() + 100;
    ASSERT_TRUE(cloud.holdClock(second));
    seedFiles({{"a.txt", "a"}});
    ASSERT_EQ(syncTeam(), 0);  // the cursor is that second
    seedFiles({{"b.txt", "b, same second, after the full sync"}});
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("b.txt"), "b, same second, after the full sync");
    seedFiles({{"c.txt", "c, same second again"}, {"a.txt", "a2, same second"}});
    cloud.counters(true);
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("c.txt"), "c, same second again");
    EXPECT_EQ(readLocal("a.txt"), "a2, same second");
    EXPECT_EQ(cloud.count("getFileInfo"), 2);  // b's event was not taken again
    ASSERT_TRUE(cloud.releaseClock());
    EXPECT_EQ(inStep(), "");
}

// The first feed round after a full sync takes the events of the cursor's second again;
// those of items the records hold as they are change nothing, whatever the user did
// meanwhile.
TEST_F(IncrementalTest, ReplayedEventsOfRecordedItemsNeverUndoTheUsersRenameOrDeletion) {
    ASSERT_TRUE(cloud.holdClock(cloud.clock() + 100));
    seedFiles({{"Solo/a.txt", "a"}, {"Solo/b.txt", "b"}, {"Gone/c.txt", "c"}, {"gone.txt", "g"}});
    ASSERT_EQ(syncTeam(), 0);
    ASSERT_TRUE(cloud.releaseClock());
    fs::rename(local("Solo"), local("SoloNew"));
    fs::remove_all(local("Gone"));
    fs::remove(local("gone.txt"));
    ASSERT_EQ(incremental(), 0);
    EXPECT_FALSE(fs::exists(local("Solo")));
    EXPECT_FALSE(fs::exists(local("Gone")));
    EXPECT_FALSE(fs::exists(local("gone.txt")));
    host.ignored.clear();
    const int64_t now = qor::unixSecondsNow();
    applyQueued({{now, 4, u"Team/Solo"}, {now, 5, u"Team/SoloNew"}, {now, 2, u"Team/Gone"}, {now, 2, u"Team/gone.txt"}});
    EXPECT_EQ(cloud.idOf(kTeam, "Solo"), -404);
    EXPECT_EQ(cloud.idOf(kTeam, "Gone"), -404);
    EXPECT_EQ(cloud.idOf(kTeam, "gone.txt"), -404);
    EXPECT_EQ(serverBytes("SoloNew/a.txt"), "a");
    EXPECT_EQ(inStep(), "");
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

// A web user renames or moves a folder while this machine's user renames it: whichever
// road runs first, the folder ends in one place on both sides with all its files, as the
// same server item, and no empty copy of it is left anywhere.
TEST_F(IncrementalTest, AServerRenameOrMoveRacingALocalRenameOfOneFolderLeavesOneFolder) {
    for (const bool serverMove : {false, true}) {
        for (const bool feedFirst : {true, false}) {
            SCOPED_TRACE(std::string(serverMove ? "server move, " : "server rename, ") +
                         (feedFirst ? "the feed round first" : "the local rename first"));
            seedFiles({{"Race/a.txt", "a"}, {"Race/sub/b.txt", "b"}, {"Target/t.txt", "t"}});
            ASSERT_EQ(syncTeam(), 0);
            const int64_t id = cloud.idOf(kTeam, "Race");
            ASSERT_EQ(serverMove ? move("Race", "Target") : rename("Race", "WebName"), 200);
            fs::rename(local("Race"), local("LocalName"));
            const int64_t now = qor::unixSecondsNow();
            const std::vector<ChangeEntry> queued = {{now, 4, u"Team/Race"}, {now, 5, u"Team/LocalName"}};
            if (feedFirst) {
                incremental();
                applyQueued(queued);
            } else {
                applyQueued(queued);
                incremental();
            }
            while (host.mem.fullSyncWanted.erase(kTeam)) syncTeam();
            ASSERT_EQ(syncTeam(), 0);
            EXPECT_EQ(inStep(), "");
            std::map<std::string, std::string> tree;
            walk(team, tree, nullptr);
            std::string folder;
            for (const auto& [path, bytes] : tree) {
                if (bytes == "a") folder = fs::path(path).parent_path().string();
            }
            std::map<std::string, std::string> expected = {{folder, "<folder>"},
                                                           {folder + "/a.txt", "a"},
                                                           {folder + "/sub", "<folder>"},
                                                           {folder + "/sub/b.txt", "b"},
                                                           {"Target", "<folder>"},
                                                           {"Target/t.txt", "t"}};
            EXPECT_EQ(tree, expected);
            EXPECT_EQ(cloud.idOf(kTeam, folder), id);
            for (const std::string& gone : {folder, std::string("Target")}) {
                fs::remove_all(local(gone));
                cloud.removePath(kTeam, gone);
            }
            ASSERT_EQ(syncTeam(), 0);
            ASSERT_EQ(inStep(), "");
        }
    }
}

// The engine moves a folder for a web user's move or rename, and the user moves it on
// before the watcher's entry of the engine's move was handled: one batch holds both. The
// engine's own move is not the user's, so the user's alone reaches the server: the same
// folder moves (no upload, no folder left behind) and both sides end in step.
TEST_F(IncrementalTest, AUsersMoveRightAfterTheEnginesOwnMoveOfAFolderMovesTheSameFolder) {
    for (const bool serverMove : {true, false}) {
        SCOPED_TRACE(serverMove ? "after a server move" : "after a server rename");
        const std::string box = serverMove ? "Box1" : "Box2";
        std::map<std::string, std::string> files = {{box + "/Target/t.txt", "t"}, {box + "/Other/o.txt", "o"}};
        for (int i = 0; i < 20; ++i) files[box + "/F/f" + std::to_string(i) + ".txt"] = box + " file " + std::to_string(i);
        seedFiles(files);
        ASSERT_EQ(syncTeam(), 0);
        const int64_t id = cloud.idOf(kTeam, box + "/F");
        ASSERT_EQ(serverMove ? move(box + "/F", box + "/Target") : rename(box + "/F", "G"), 200);
        ASSERT_EQ(incremental(), 0);
        const std::string engines = box + (serverMove ? "/Target/F" : "/G");
        const std::string users = box + "/Other/" + fs::path(engines).filename().string();
        ASSERT_TRUE(fs::exists(local(engines + "/f0.txt")));
        fs::rename(local(engines), local(users));
        const int64_t now = qor::unixSecondsNow();
        cloud.counters(true);
        applyQueued({{now, 4, qor::u16("Team/" + box + "/F")}, {now, 5, qor::u16("Team/" + engines)},
                     {now, 4, qor::u16("Team/" + engines)}, {now, 5, qor::u16("Team/" + users)}});
        EXPECT_EQ(cloud.count("createFile"), 0);
        EXPECT_EQ(cloud.count("deleteFile"), 0);
        EXPECT_EQ(cloud.idOf(kTeam, users), id);
        EXPECT_EQ(cloud.idOf(kTeam, engines), -404);
        EXPECT_EQ(serverBytes(users + "/f7.txt"), box + " file 7");
        EXPECT_FALSE(host.mem.fullSyncWanted.count(kTeam));
        EXPECT_EQ(inStep(), "");
        fs::remove_all(local(users));
        ASSERT_TRUE(cloud.removePath(kTeam, users));
        host.mem.fullSyncWanted.clear();
    }
}

// The user writes into a folder while the engine carries out its rename (the server's, in
// a feed round or a full sync, or the user's own): a new file and an edit made at that
// moment reach the server under the folder's new name, and nothing is lost.
TEST_F(IncrementalTest, FilesTheUserWritesDuringAFolderRenameReachTheServer) {
    enum class Road { Feed, FullSync, Local };
    for (const Road road : {Road::Feed, Road::FullSync, Road::Local}) {
        SCOPED_TRACE(road == Road::Feed ? "feed" : road == Road::FullSync ? "full sync" : "local rename");
        seedFiles({{"Docs/a.txt", "a"}, {"Docs/sub/b.txt", "b"}});
        ASSERT_EQ(syncTeam(), 0);
        const int64_t id = cloud.idOf(kTeam, "Docs");
        bool wrote = false;
        qor::setCrashPointHook(road == Road::Local ? "rename.afterServerRename" : "rename.afterMove", [&] {
            if (wrote) return;
            wrote = true;
            writeLocal("Papers/new.txt", "written during the rename");
            editLocal("Papers/a.txt", "edited during the rename");
        });
        const int64_t now = qor::unixSecondsNow();
        if (road == Road::Local) {
            fs::rename(local("Docs"), local("Papers"));
            applyQueued({{now, 4, u"Team/Docs"}, {now, 5, u"Team/Papers"}});
        } else {
            ASSERT_EQ(rename("Docs", "Papers"), 200);
            if (road == Road::Feed) {
                incremental();
            } else {
                syncTeam();
            }
        }
        qor::clearCrashPoints();
        ASSERT_TRUE(wrote);
        applyQueued({{now, 1, u"Team/Papers/new.txt"}, {now, 3, u"Team/Papers/a.txt"}});
        while (host.mem.fullSyncWanted.erase(kTeam)) syncTeam();
        ASSERT_EQ(syncTeam(), 0);
        EXPECT_EQ(inStep(), "");
        EXPECT_EQ(cloud.idOf(kTeam, "Papers"), id);
        EXPECT_EQ(serverBytes("Papers/new.txt"), "written during the rename");
        EXPECT_EQ(serverBytes("Papers/a.txt"), "edited during the rename");
        fs::remove_all(local("Papers"));
        cloud.removePath(kTeam, "Papers");
        written.clear();
        ASSERT_EQ(syncTeam(), 0);
        ASSERT_EQ(inStep(), "");
    }
}

// A deletion event whose check with the server gets no answer (the connection drops) is
// no deletion: the local copy stays until the server says the item is gone.
TEST_F(IncrementalTest, AServerDeletionThatCannotBeCheckedKeepsTheLocalCopy) {
    seedFiles({{"gone.txt", "g"}});
    ASSERT_EQ(syncTeam(), 0);
    ASSERT_TRUE(cloud.removePath(kTeam, "gone.txt"));
    ASSERT_GE(cloud.addFault(callFault("getFileInfo", "reset", 0)), 0);
    incremental();
    EXPECT_EQ(readLocal("gone.txt"), "g");
    EXPECT_EQ(host.mem.fullSyncWanted.count(kTeam), 1u);
    ASSERT_TRUE(cloud.clearFaults());
    while (host.mem.fullSyncWanted.erase(kTeam)) syncTeam();
    EXPECT_FALSE(fs::exists(local("gone.txt")));
    EXPECT_EQ(inStep(), "");
}

// The user moved a synced folder away and left a link in its place: nothing the server
// does in that folder reaches the link's target, on any road.
TEST_F(IncrementalTest, AFolderReplacedByALinkIsNeverFollowed) {
    seedFiles({{"Docs/a.txt", "a"}, {"Docs/b.txt", "b"}, {"Docs/sub/c.txt", "c"}});
    ASSERT_EQ(syncTeam(), 0);
    const std::string elsewhere = env.root() + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(local("Docs"), elsewhere + "/Docs");
    fs::create_directory_symlink(elsewhere + "/Docs", local("Docs"));
    std::map<std::string, std::string> before;
    walk(elsewhere, before, nullptr);
    seedFiles({{"Docs/new.txt", "new"}, {"Docs/a.txt", "a2"}, {"Docs/sub/d.txt", "d"}});
    ASSERT_TRUE(cloud.removePath(kTeam, "Docs/b.txt"));
    ASSERT_TRUE(cloud.removePath(kTeam, "Docs/sub"));
    incremental();
    while (host.mem.fullSyncWanted.erase(kTeam)) syncTeam();
    std::map<std::string, std::string> after;
    walk(elsewhere, after, nullptr);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(fs::is_symlink(local("Docs")));
}

TEST_F(IncrementalTest, AGroupFolderReplacedByALinkIsNeverFollowed) {
    seedFiles({{"a.txt", "a"}});
    ASSERT_EQ(syncTeam(), 0);
    const std::string elsewhere = env.root() + "/elsewhere";
    fs::rename(team, elsewhere);
    fs::create_directory_symlink(elsewhere, team);
    seedFiles({{"new.txt", "new"}, {"a.txt", "a2"}});
    EXPECT_NE(syncTeam(), 0);
    EXPECT_NE(incremental(), 0);
    EXPECT_FALSE(fs::exists(elsewhere + "/new.txt"));
    EXPECT_EQ(readBytes(elsewhere + "/a.txt"), "a");
}

TEST_F(IncrementalTest, ServerChangesTouchOnlyUnchangedCopies) {
    seedFiles({{"update.txt", "v1"}, {"delete.txt", "d"}, {"move.txt", "m"}, {"rename.txt", "r"},
               {"dir/edited.txt", "e"}, {"dir/clean.txt", "c"}, {"target/t.txt", "t"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("update.txt", "my edit of update");
    editLocal("delete.txt", "my edit of delete");
    editLocal("move.txt", "my edit of move");
    editLocal("rename.txt", "my edit of rename");
    editLocal("dir/edited.txt", "my edit inside a deleted folder");
    seedFiles({{"update.txt", "v2 from server"}});
    ASSERT_TRUE(cloud.removePath(kTeam, "delete.txt"));
    ASSERT_EQ(move("move.txt", "target"), 200);
    ASSERT_EQ(rename("rename.txt", "renamed.txt"), 200);
    ASSERT_TRUE(cloud.removePath(kTeam, "dir"));

    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("update.txt"), "v2 from server");  // the edit is a conflict copy beside it
    EXPECT_EQ(readLocal("delete.txt"), "my edit of delete");
    EXPECT_EQ(readLocal("dir/edited.txt"), "my edit inside a deleted folder");
    EXPECT_FALSE(fs::exists(local("dir/clean.txt")));
    // A moved or renamed edit keeps its record and becomes the item's next version.
    EXPECT_EQ(readLocal("target/move.txt"), "my edit of move");
    EXPECT_EQ(serverBytes("target/move.txt"), "my edit of move");
    EXPECT_EQ(recordOf("target/move.txt").id, cloud.idOf(kTeam, "target/move.txt"));
    EXPECT_EQ(readLocal("renamed.txt"), "my edit of rename");
    EXPECT_EQ(serverBytes("renamed.txt"), "my edit of rename");

    // The watcher's entries for the user's edits carry the rest up.
    const int64_t now = qor::unixSecondsNow();
    applyQueued({{now, 3, u"Team/update.txt"}, {now, 3, u"Team/delete.txt"}, {now, 3, u"Team/dir/edited.txt"}});
    EXPECT_EQ(serverBytes("update.txt"), "v2 from server");
    EXPECT_EQ(serverBytes("delete.txt"), "my edit of delete");
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(IncrementalTest, AServerFolderCollidingWithAnUnrecordedLocalFolderTakesAFreeName) {
    ASSERT_EQ(syncTeam(), 0);
    writeLocal("docs/mine.txt", "the user's own folder");
    ASSERT_GT(cloud.makeFolder(kTeam, "docs"), 0);
    cloud.counters(true);
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(cloud.count("renameFile"), 1);
    EXPECT_GT(cloud.idOf(kTeam, "docs(1)"), 0);
    EXPECT_TRUE(fs::is_directory(local("docs(1)")));
    EXPECT_EQ(recordOf("docs(1)").id, cloud.idOf(kTeam, "docs(1)"));
    EXPECT_EQ(readLocal("docs/mine.txt"), "the user's own folder");
    EXPECT_EQ(inStep(kTeam, team, {"docs", "docs/mine.txt"}), "");
}

TEST_F(IncrementalTest, AServerRenameOntoALocalUserFileKeepsTheUsersFileUnderAFreeName) {
    seedFiles({{"a.txt", "synced a"}});
    ASSERT_EQ(syncTeam(), 0);
    writeLocal("b.txt", "the user's b");
    ASSERT_EQ(rename("a.txt", "b.txt"), 200);
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("b.txt"), "synced a");
    EXPECT_EQ(readLocal("b(1).txt"), "the user's b");
    EXPECT_EQ(serverBytes("b(1).txt"), "the user's b");
    EXPECT_FALSE(fs::exists(local("a.txt")));
    EXPECT_EQ(inStep(), "");
}

TEST_F(IncrementalTest, AServerMoveOntoAnOccupiedPathKeepsBothUserFiles) {
    seedFiles({{"a.txt", "synced a"}, {"dir/other.txt", "o"}});
    ASSERT_EQ(syncTeam(), 0);
    writeLocal("dir/a.txt", "the user's file at the destination");
    fs::remove(local("a.txt"));
    writeLocal("a.txt", "the user's new file at the old path");
    fs::last_write_time(local("a.txt"), fs::last_write_time(local("a.txt")) + std::chrono::seconds(5));
    ASSERT_EQ(move("a.txt", "dir"), 200);
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("a.txt"), "the user's new file at the old path");
    EXPECT_EQ(serverBytes("a.txt"), "the user's new file at the old path");
    EXPECT_EQ(readLocal("dir/a.txt"), "the user's file at the destination");
    EXPECT_EQ(recordOf("dir/a.txt").localSyncedStatus, kSyncedPartial);
    // The destination waits for the next comparison, which keeps both versions.
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(IncrementalTest, EventsOfOneFileCollapseToItsCurrentState) {
    seedFiles({{"recovered.txt", "was deleted"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"created.txt", "v1"}});
    seedFiles({{"created.txt", "v2"}});
    ASSERT_EQ(rename("created.txt", "final.txt"), 200);
    seedFiles({{"short-lived.txt", "gone again"}});
    ASSERT_TRUE(cloud.removePath(kTeam, "short-lived.txt"));
    cloud.counters(true);
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("final.txt"), "v2");
    EXPECT_FALSE(fs::exists(local("created.txt")));
    EXPECT_FALSE(fs::exists(local("short-lived.txt")));
    EXPECT_EQ(cloud.count("downloadFile"), 1);
    EXPECT_EQ(inStep(), "");
}

TEST_F(IncrementalTest, ARefusedDownloadKeepsAnEditedCopyAndRemovesOnlyAnUnchangedOne) {
    seedFiles({{"edited.txt", "v1"}, {"clean.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("edited.txt", "my edit");
    seedFiles({{"edited.txt", "v2"}, {"clean.txt", "v2"}});
    ASSERT_GE(cloud.addFault(refuse("getDownloadInfo", "permissionDenied", 0)), 0);
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("edited.txt"), "my edit");
    EXPECT_FALSE(fs::exists(local("clean.txt")));
    EXPECT_EQ(host.mem.retryTasks.size(), 2u);
    ASSERT_TRUE(cloud.clearFaults());
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("clean.txt"), "v2");
    EXPECT_EQ(inStep(), "");
}

TEST_F(IncrementalTest, AFailedFeedOrItemFetchLeavesTheCursorForTheNextRound) {
    seedFiles({{"a.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"a.txt", "v2"}});
    const int64_t cursor = host.mem.groupCursors[kTeam];
    ASSERT_GE(cloud.addFault(callFault("getGroupEvents", "status", 1)), 0);
    EXPECT_EQ(incremental(), kSyncHttpError);
    EXPECT_EQ(host.mem.groupCursors[kTeam], cursor);
    EXPECT_TRUE(host.mem.groupErrors[kTeam].count(kSyncHttpError));
    EXPECT_EQ(readLocal("a.txt"), "v1");

    // An item that cannot be fetched (the connection dropped twice) is asked for again.
    ASSERT_GE(cloud.addFault(callFault("getFileInfo", "reset", 2)), 0);
    EXPECT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("a.txt"), "v1");
    EXPECT_EQ(host.mem.groupCursors[kTeam], cursor);
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("a.txt"), "v2");
    EXPECT_EQ(inStep(), "");
}

TEST_F(IncrementalTest, AFeedTooLongToTakeLeavesTheGroupToAFullSync) {
    seedFiles({{"a.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"a.txt", "v2"}});
    const int64_t cursor = host.mem.groupCursors[kTeam];
    devcloud::testing::FaultRule flood = callFault("getGroupEvents", "body", 1);
    flood.result = R"({"result":"ok","utime":1,"events":[{})";
    for (int i = 1; i < 200000; ++i) flood.result += ",{}";
    flood.result += "]}";
    ASSERT_GE(cloud.addFault(flood), 0);
    EXPECT_EQ(incremental(), kSyncReplyRefused);
    EXPECT_EQ(host.mem.groupCursors[kTeam], cursor);
    EXPECT_EQ(host.mem.fullSyncWanted.count(kTeam), 1u);
    ASSERT_EQ(round(), 0);
    EXPECT_EQ(readLocal("a.txt"), "v2");
    EXPECT_EQ(inStep(), "");
}

TEST_F(IncrementalTest, ARecoveredFolderComesBackWithEverythingBelowItAndARecoveredFileSparesTheUsers) {
    seedFiles({{"keep/a.txt", "a"}, {"keep/sub/b.txt", "b"}, {"top.txt", "server's top"}});
    ASSERT_EQ(syncTeam(), 0);
    SyncController controller(host, kTeam, qor::u16(team));
    ASSERT_EQ(controller.checkGroupId(), 0);
    CloudFile folder, file;
    ASSERT_EQ(host.connection.getFileInfo("sid-ann", kTeam, cloud.idOf(kTeam, "keep"), folder), 0);
    ASSERT_EQ(host.connection.getFileInfo("sid-ann", kTeam, cloud.idOf(kTeam, "top.txt"), file), 0);
    // As after a server deletion that reached this folder.
    fs::remove_all(local("keep"));
    fs::remove(local("top.txt"));
    for (const char* path : {"keep/sub/b.txt", "keep/sub", "keep/a.txt", "keep", "top.txt"}) {
        ASSERT_EQ(controller.db().files().remove_synced_file(cloud.idOf(kTeam, path)), 0);
    }
    writeLocal("top.txt", "the user's own top");
    EXPECT_EQ(controller.handleServerRecover(folder), 0);
    EXPECT_EQ(controller.handleServerRecover(file), 0);
    controller.closeLocalDB();
    EXPECT_EQ(readLocal("keep/a.txt"), "a");
    EXPECT_EQ(readLocal("keep/sub/b.txt"), "b");
    EXPECT_EQ(readLocal("top.txt"), "the user's own top");
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(IncrementalTest, AnEditTheServerChangeHandlersCouldNotCarryUpIsLeftToAFullSync) {
    seedFiles({{"move.txt", "m"}, {"rename.txt", "r"}, {"update.txt", "v1"}, {"target/t.txt", "t"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("move.txt", "my edit of move");
    editLocal("rename.txt", "my edit of rename");
    editLocal("update.txt", "my edit of update");
    ASSERT_EQ(move("move.txt", "target"), 200);
    ASSERT_EQ(rename("rename.txt", "renamed.txt"), 200);
    seedFiles({{"update.txt", "v2 from server"}});
    // The uploads of the moved and renamed edits and the download beside the edited copy fail.
    ASSERT_GE(cloud.addFault(callFault("requestUpload", "status", 100)), 0);
    ASSERT_GE(cloud.addFault(callFault("getDownloadInfo", "status", 100)), 0);
    ASSERT_EQ(incremental(), 0);
    ASSERT_TRUE(cloud.clearFaults());
    ASSERT_EQ(round(), 0);
    ASSERT_EQ(round(), 0);
    EXPECT_EQ(serverBytes("target/move.txt"), "my edit of move");
    EXPECT_EQ(serverBytes("renamed.txt"), "my edit of rename");
    EXPECT_EQ(inStep(), "");
}

// A copy that cannot be deleted for a server deletion (of the file, or of its folder)
// keeps its record, and the next round's full sync removes it once it can.
TEST_F(IncrementalTest, AServerDeletionOfALockedCopyKeepsItsRecordUntilTheCopyGoes) {
    const struct {
        const char* locked;
        const char* deleted;  // on the server
    } cases[] = {{"locked.txt", "locked.txt"}, {"dir/locked.txt", "dir"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deleted);
        seedFiles({{c.locked, "l"}, {"other.txt", "o"}});
        ASSERT_EQ(syncTeam(), 0);
        ASSERT_TRUE(cloud.removePath(kTeam, c.deleted));
        {
            qor::FaultInjectingFileSystem faults(&qor::fileSystem());
            qor::ScopedFileSystem useFaults(&faults);
            // A file held open can be neither deleted nor renamed.
            faults.failAlways(qor::FsOp::Delete, qor::u16(local(c.locked)), qor::winerr::SharingViolation);
            faults.failAlways(qor::FsOp::Move, qor::u16(local(c.locked)), qor::winerr::SharingViolation);
            ASSERT_EQ(incremental(), 0);
        }
        EXPECT_TRUE(fs::exists(local(c.locked)));
        EXPECT_NE(recordOf(c.locked).id, kMissingId);
        ASSERT_EQ(round(), 0);
        ASSERT_EQ(round(), 0);
        EXPECT_FALSE(fs::exists(local(c.deleted)));
        EXPECT_EQ(serverBytes(c.locked), "<none>");
        EXPECT_EQ(inStep(), "");
    }
}

// A server change whose local step fails (the disk refuses the move or the new folder)
// asks for a full sync, which brings the sides together once the disk lets it.
TEST_F(IncrementalTest, AServerChangeWhoseLocalStepFailedIsLeftToAFullSync) {
    const struct {
        const char* name;
        qor::FsOp refused;
        const char* at;  // the path the disk refuses
        std::function<void()> change;
        const char* arrives;  // where the server's file is expected afterwards
    } cases[] = {
        {"rename", qor::FsOp::Move, "r.txt", [&] { ASSERT_EQ(rename("r.txt", "renamed.txt"), 200); }, "renamed.txt"},
        {"move", qor::FsOp::Move, "m.txt", [&] { ASSERT_EQ(move("m.txt", "into"), 200); }, "into/m.txt"},
        {"new folder", qor::FsOp::CreateDirectory, "fresh", [&] { seedFiles({{"fresh/n.txt", "n"}}); }, "fresh/n.txt"},
    };
    seedFiles({{"r.txt", "r"}, {"m.txt", "m"}, {"into/keep.txt", "k"}});
    ASSERT_EQ(syncTeam(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        {
            qor::FaultInjectingFileSystem faults(&qor::fileSystem());
            qor::ScopedFileSystem useFaults(&faults);
            faults.failAlways(c.refused, qor::u16(local(c.at)), qor::winerr::WriteProtect);
            incremental();
        }
        EXPECT_EQ(host.mem.fullSyncWanted.count(kTeam), 1u);
        ASSERT_EQ(round(), 0);
        EXPECT_TRUE(fs::exists(local(c.arrives)));
        EXPECT_EQ(inStep(), "");
    }
}

// A web user changes one file twice before the next feed round: the round leaves the
// copy with the server's name, place and bytes, and its record with the hash of the
// bytes on disk.
TEST_F(IncrementalTest, AFileChangedTwiceInOneRoundTakesTheServersNamePlaceAndBytes) {
    const struct {
        const char* name;
        std::function<void()> change;
        const char* arrives;
        const char* bytes;
    } cases[] = {
        {"save, move", [&] { seedFiles({{"a.txt", "a2"}}); ASSERT_EQ(move("a.txt", "sub"), 200); }, "sub/a.txt", "a2"},
        {"save, rename", [&] { seedFiles({{"b.txt", "b2"}}); ASSERT_EQ(rename("b.txt", "b-renamed.txt"), 200); },
         "b-renamed.txt", "b2"},
        {"rename, save", [&] { ASSERT_EQ(rename("c.txt", "c-renamed.txt"), 200); seedFiles({{"c-renamed.txt", "c2"}}); },
         "c-renamed.txt", "c2"},
        {"rename, move", [&] { ASSERT_EQ(rename("d.txt", "d-renamed.txt"), 200); ASSERT_EQ(move("d-renamed.txt", "sub"), 200); },
         "sub/d-renamed.txt", "d"},
        {"move, rename", [&] { ASSERT_EQ(move("e.txt", "sub"), 200); ASSERT_EQ(rename("sub/e.txt", "e-renamed.txt"), 200); },
         "sub/e-renamed.txt", "e"},
        {"move, save, rename", [&] {
             ASSERT_EQ(move("f.txt", "sub"), 200);
             seedFiles({{"sub/f.txt", "f2"}});
             ASSERT_EQ(rename("sub/f.txt", "f-renamed.txt"), 200);
         }, "sub/f-renamed.txt", "f2"},
    };
    seedFiles({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}, {"e.txt", "e"}, {"f.txt", "f"},
               {"sub/keep.txt", "k"}});
    ASSERT_EQ(syncTeam(), 0);
    for (const auto& c : cases) c.change();
    ASSERT_EQ(incremental(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readLocal(c.arrives), c.bytes);
    }
    EXPECT_EQ(inStep(), "");
    EXPECT_EQ(host.mem.fullSyncWanted.count(kTeam), 0u);
}

// The same with the user's own edit of the copy: both versions stay.
TEST_F(IncrementalTest, AnEditedCopyOfAFileSavedAndMovedOnTheServerIsKeptBesideIt) {
    seedFiles({{"a.txt", "a"}, {"sub/keep.txt", "k"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("a.txt", "the user's edit");
    seedFiles({{"a.txt", "a2"}});
    ASSERT_EQ(move("a.txt", "sub"), 200);
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("sub/a.txt"), "a2");
    while (host.mem.fullSyncWanted.erase(kTeam)) ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(serverBytes("sub/a.txt"), "a2");
    EXPECT_EQ(inStep(), "");
}

// An item read that fails (an error status, a dropped connection, a reply without the
// item) says nothing about the item: its change waits for the next round, and a
// deletion keeps the copy. Only the service's "no such item" means gone.
TEST_F(IncrementalTest, AFailedItemReadIsNeverTakenForAGoneItem) {
    auto status = [](int code, const char* result) {
        devcloud::testing::FaultRule fault = callFault("getFileInfo", "status", 0);
        fault.status = code;
        fault.result = result;
        return fault;
    };
    const struct {
        const char* name;
        devcloud::testing::FaultRule fault;
        bool deletionAnswered;  // the deleted item's read still says "no such file"
    } cases[] = {
        {"503", status(503, ""), false},
        {"500 serverError", status(500, "serverError"), false},
        {"404 of no item", status(404, "notFound"), false},
        {"reset", callFault("getFileInfo", "reset", 0), false},
        {"200 without the item", omitted("getFileInfo", "id", 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seedFiles({{"a.txt", "v1"}, {"d.txt", "d"}});
        ASSERT_EQ(syncTeam(), 0);
        seedFiles({{"a.txt", std::string("v2 ") + c.name}});
        ASSERT_TRUE(cloud.removePath(kTeam, "d.txt"));
        ASSERT_GE(cloud.addFault(c.fault), 0);
        ASSERT_EQ(incremental(), 0);
        ASSERT_TRUE(cloud.clearFaults());
        EXPECT_EQ(readLocal("a.txt"), "v1");
        EXPECT_EQ(fs::exists(local("d.txt")), !c.deletionAnswered);
        ASSERT_EQ(round(), 0);
        EXPECT_EQ(readLocal("a.txt"), std::string("v2 ") + c.name);
        EXPECT_FALSE(fs::exists(local("d.txt")));
        EXPECT_EQ(inStep(), "");
    }
}

// The cursor a full sync leaves is the server's time before its listing began, and no
// cursor is taken from a time ahead of the server's clock.
TEST_F(IncrementalTest, AFarFutureTimeHidesNoLaterChangeFromTheFeed) {
    const int64_t year2100 = 4102444800;
    ASSERT_TRUE(cloud.holdClock(year2100));
    seedFiles({{"future.txt", "stamped 2100"}});
    ASSERT_TRUE(cloud.releaseClock());
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"later.txt", "after the full sync"}});
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("later.txt"), "after the full sync");

    ASSERT_TRUE(cloud.holdClock(year2100));
    seedFiles({{"future2.txt", "stamped 2100 too"}});
    ASSERT_TRUE(cloud.releaseClock());
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("future2.txt"), "stamped 2100 too");
    seedFiles({{"later2.txt", "after the feed round"}});
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("later2.txt"), "after the feed round");
    EXPECT_LE(host.mem.groupCursors[kTeam], cloud.clock());
    EXPECT_EQ(inStep(), "");
}

// A change made while a full sync lists, in a folder listed already, is stamped with an
// earlier second than a change the listing saw in a folder listed later. The clock is
// held so that the seconds fall as such a listing sees them.
TEST_F(IncrementalTest, AChangeTheListingMissedIsNotSkippedForALaterOneItSaw) {
    const int64_t start = cloud.clock();
    seedFiles({{"A/x.txt", "x1"}, {"B/y.txt", "y1"}});
    ASSERT_EQ(syncTeam(), 0);
    ASSERT_TRUE(cloud.holdClock(start + 30));
    seedFiles({{"B/y.txt", "y2, seen by the listing"}});
    ASSERT_TRUE(cloud.holdClock(start + 20));  // the listing began, and A was listed
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"A/x.txt", "x2, made after A was listed"}});
    ASSERT_TRUE(cloud.releaseClock());
    ASSERT_EQ(incremental(), 0);
    EXPECT_EQ(readLocal("A/x.txt"), "x2, made after A was listed");
    EXPECT_EQ(inStep(), "");
}

TEST_F(IncrementalTest, ARefusedUploadKeepsTheUsersBytesAsAConflictCopy) {
    seedFiles({{"a.txt", "server's"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("a.txt", "the user's refused edit");
    SyncController controller(host, kTeam, qor::u16(team));
    ASSERT_EQ(controller.checkGroupId(), 0);
    controller.handleUploadPermissionDenied(cloud.idOf(kTeam, "a.txt"), qor::u16(local("a.txt")));
    controller.closeLocalDB();
    EXPECT_EQ(readLocal("a.txt"), "server's");
    EXPECT_EQ(inStep(), "");  // the edit survives in the conflict copy
}

}  // namespace
}  // namespace synctest
