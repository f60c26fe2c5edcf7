// Local change handlers, moves and retry tasks: the real synchroniser against devcloud.
// Each scenario changes the local tree, hands the watcher's entries to the routing and
// ends with the harness's one check (local tree == server tree == records, no byte lost).

#include <gtest/gtest.h>

#include <optional>

#include "platform/clock/clock.h"
#include "platform/fs/crash_point.h"
#include "platform/fs/fault_fs.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/sync/local_changes.h"
#include "qorworksync/src/sync/tests/scenario_harness.h"

using namespace qorsync;

namespace synctest {
namespace {

// Runs scenarios of local changes, full syncs, locked moves and retry tasks. Most of them seed
// files on the server and sync once, so that local copies and records exist, then change one or
// both sides, often with a fault in place, and let the routing or a full sync deal with it. Item
// ids, call counts and bytes are checked on the way, and inStep() usually closes the scenario.
// Faults are cleared, or go out of scope, before the sync that is expected to recover.
constexpr uint32_t kAdded = 1, kRemoved = 2, kModified = 3, kRenamedOld = 4, kRenamedNew = 5;

// The team folder's record of a relative path (id -404 when there is none).
SyncedFile recordIn(const std::string& folder, const std::string& path) {
    FolderDB db;
    int64_t id = 100;
    SyncedFile row;
    // The path is looked up only when the group check returns 0; otherwise the untouched default
    // row goes back to the caller.
    if (db.checkGroupId(qor::u16(folder), &id) == 0) {
        EXPECT_EQ(db.files().findByPath(path, &row), 0);
    }
    return row;
}

// Adds the step from a change on disk to the watcher's entries for it. apply() only routes
// entries, so a test has to change the disk itself first, while moved() does both.
class LocalHandlerTest : public SyncScenario {
protected:
    // Hands entries to the routing as the sync thread does once they settled (the
    // engine's own writes of the last sync are long past).
    void apply(std::vector<std::pair<uint32_t, std::string>> entries) {
        host.ignored.clear();
        std::vector<ChangeEntry> queue;
        // All entries of one call get the same time, so their order in the list is the only order
        // the routing can go by.
        const int64_t now = qor::unixSecondsNow();
        for (const auto& [action, path] : entries) queue.push_back({now, action, qor::u16("Team/" + path)});
        AppSyncContext context(host);
        processLocalChanges(host, queue, context);
    }
    void renameLocal(const std::string& from, const std::string& to) {
        // A rename fails when the target's parent folder is missing, so it is made first.
        fs::create_directories(fs::path(local(to)).parent_path());
        fs::rename(local(from), local(to));
    }
    void moved(const std::string& from, const std::string& to) {
        // The disk changes before the entries are handed over, as with a real watcher: the
        // handlers find the new state and not the old one.
        renameLocal(from, to);
        apply({{kRenamedOld, from}, {kRenamedNew, to}});
    }
};

TEST_F(LocalHandlerTest, AnEditOverAConcurrentServerEditIsUploadedAndMarkedAResolvedConflict) {
    seedFiles({{"a.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("a.txt", "my local edit");
    // The server moves on from v1 after the local edit, so both sides have changed since the last
    // sync.
    seedFiles({{"a.txt", "their server edit"}});
    // Taken before the routing runs, because the upload then replaces this version as the current
    // one.
    const std::string theirs = cloud.tree(kTeam)["a.txt"].sha1;
    apply({{kModified, "a.txt"}});

    EXPECT_EQ(serverBytes("a.txt"), "my local edit");
    EXPECT_EQ(recordIn(team, "a.txt").localSyncedStatus, kSyncedConflict);
    EXPECT_EQ(host.states[qor::u16(local("a.txt"))], State_Conflict);
    std::vector<CloudFile> history;
    ASSERT_EQ(host.connection.listHistories("sid-ann", kTeam, cloud.idOf(kTeam, "a.txt"), 0, 0, history), 0);
    bool kept = false;
    for (const CloudFile& version : history) kept = kept || version.fsha == theirs;
    EXPECT_TRUE(kept) << "the server's version is in the history";
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, AFileEditedDuringEveryUploadAttemptIsTriedThreeTimesAndKept) {
    seedFiles({{"busy.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    int edits = -1;
    // The user saves again during every transfer (each save replaces the one before).
    auto save = [&] {
        // The new time is set two seconds past the old one, so saves in quick succession still
        // differ in modification time.
        const auto before = fs::last_write_time(local("busy.txt"));
        std::ofstream(local("busy.txt"), std::ios::trunc) << "edit " << ++edits;
        fs::last_write_time(local("busy.txt"), before + std::chrono::seconds(2));
    };
    // The first save writes "edit 0". The hook then saves once after each of the three puts,
    // giving "edit 1", "edit 2" and "edit 3", which is why "edit 3" is what remains on disk.
    save();
    qor::setCrashPointHook("upload.afterPut", save);
    cloud.counters(true);
    {
        SyncController controller(host, kTeam, qor::u16(team));
        ASSERT_EQ(controller.checkGroupId(), 0);
        EXPECT_EQ(controller.handleLocalModified("busy.txt", "busy.txt", nullptr), kSyncModifiedWhileUploading);
    }
    // With the hook still set, the upload below would be overtaken by a new save as well.
    qor::clearCrashPoints();
    EXPECT_EQ(cloud.count("uploadFile_put"), 3);
    // The bytes were put three times, but no version was made of them, so the server still shows
    // v1.
    EXPECT_EQ(cloud.count("createFile"), 0);
    EXPECT_EQ(serverBytes("busy.txt"), "v1");
    EXPECT_EQ(readLocal("busy.txt"), "edit 3");
    apply({{kModified, "busy.txt"}});
    EXPECT_EQ(serverBytes("busy.txt"), "edit 3");
    // save() writes the file by itself, so its last bytes are entered by hand among those the
    // harness accounts for.
    written.insert("edit 3");
    EXPECT_EQ(inStep(), "");
}

// A refusal is final for that file and brings the server's copy back to disk, while the other
// deletion of the same batch still goes through.
TEST_F(LocalHandlerTest, DeletionsReachTheServerAndARefusedOneComesBack) {
    seedFiles({{"a-refused.txt", "stays"}, {"b-gone.txt", "goes"}});
    ASSERT_EQ(syncTeam(), 0);
    fs::remove(local("a-refused.txt"));
    fs::remove(local("b-gone.txt"));
    cloud.addFault(refuse("deleteFile", "permissionDenied"));  // the first deletion, in path order
    apply({{kRemoved, "a-refused.txt"}, {kRemoved, "b-gone.txt"}});
    EXPECT_EQ(cloud.idOf(kTeam, "b-gone.txt"), -404);
    EXPECT_EQ(readLocal("a-refused.txt"), "stays");
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, AFolderDeletionWithOneRefusedChildKeepsThatChildAndItsFolders) {
    seedFiles({{"d/a.txt", "a"}, {"d/sub/b.txt", "b"}, {"d/sub/z.txt", "refused"}, {"d/other/e.txt", "e"}});
    ASSERT_EQ(syncTeam(), 0);
    fs::remove_all(local("d"));
    cloud.addFault(refuse("deleteFile", "permissionDenied"));  // the first deletion: the deepest, last
    // One entry for the top folder stands for everything below it. The children are deleted one by
    // one from the deepest up, so the refusal of z.txt keeps just d/sub and d, while d/other can
    // go.
    apply({{kRemoved, "d"}});
    EXPECT_EQ(readLocal("d/sub/z.txt"), "refused");
    EXPECT_EQ(cloud.idOf(kTeam, "d/a.txt"), -404);
    EXPECT_EQ(cloud.idOf(kTeam, "d/sub/b.txt"), -404);
    EXPECT_EQ(cloud.idOf(kTeam, "d/other"), -404);
    EXPECT_GT(cloud.idOf(kTeam, "d/sub"), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, AServerDeletionThatFailsKeepsTheRecordAndIsTriedAgain) {
    seedFiles({{"x.txt", "x"}});
    ASSERT_EQ(syncTeam(), 0);
    const int64_t id = recordIn(team, "x.txt").id;
    fs::remove(local("x.txt"));
    // An error status and a broken connection say nothing final about the deletion, unlike a
    // refusal: the file is not brought back, and the record stays with its id so that the deletion
    // can be repeated.
    for (const auto& fault : std::vector<devcloud::testing::FaultRule>{
             callFault("deleteFile", "status", 1), callFault("deleteFile", "reset", 2)}) {
        SCOPED_TRACE(fault.kind);
        cloud.addFault(fault);
        apply({{kRemoved, "x.txt"}});
        EXPECT_EQ(recordIn(team, "x.txt").id, id);
        EXPECT_EQ(serverBytes("x.txt"), "x");
        cloud.clearFaults();
    }
    // No watcher entry is handed over again. The full sync finds the record without a local copy
    // and deletes the file on the server.
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(cloud.idOf(kTeam, "x.txt"), -404);
    EXPECT_EQ(inStep(), "");
}

// A web user adds a folder of files; the engine makes the folder, but the downloads fail
// (the server's faults, or a full local disk). When the watcher then reports the folder as
// added, the missing files are downloads yet to come, never deletions.
TEST_F(LocalHandlerTest, FailedDownloadsInANewFolderDeleteNothingOnTheServer) {
    const std::vector<devcloud::testing::FaultRule> faults = {
        callFault("downloadFile", "status", 0),
        callFault("downloadFile", "truncate", 0),
        callFault("downloadFile", "reset", 0),
        callFault("getDownloadInfo", "status", 0)};
    // One round more than there are faults: i from 0 to 3 takes a server fault, and i = 4 is the
    // full disk.
    for (size_t i = 0; i <= faults.size(); ++i) {
        const bool diskFull = i == faults.size();
        SCOPED_TRACE(diskFull ? std::string("disk full") : faults[i].call + " " + faults[i].kind);
        const std::string folder = "New" + std::to_string(i);
        seedFiles({{folder + "/a.txt", "alpha"}, {folder + "/sub/b.txt", "beta"}});
        qor::FaultInjectingFileSystem disk(&qor::fileSystem());
        // The failing disk is put in place only for the last round. It is held in an optional so
        // that it can be taken away again before the recovering sync.
        std::optional<qor::ScopedFileSystem> full;
        if (diskFull) {
            disk.failBelow(qor::FsOp::Write, local(folder), qor::winerr::DiskFull);
            full.emplace(&disk);
        } else {
            cloud.addFault(faults[i]);
        }
        // Tasks of an earlier round would spoil the count of two, which stands for a.txt and
        // sub/b.txt of this round.
        host.mem.retryTasks.clear();
        EXPECT_NE(syncTeam(), 0);
        EXPECT_EQ(host.mem.retryTasks.size(), 2u);  // both downloads wait for their retry
        ASSERT_TRUE(fs::is_directory(local(folder + "/sub")));
        // The engine's attempts changed the folder's time.
        fs::last_write_time(local(folder), fs::last_write_time(local(folder)) + std::chrono::seconds(2));
        // Counting starts afresh here, so the check below sees only the calls the added entry
        // causes.
        cloud.counters(true);
        apply({{kAdded, folder}});
        EXPECT_EQ(cloud.count("deleteFile"), 0);
        EXPECT_EQ(serverBytes(folder + "/a.txt"), "alpha");
        EXPECT_EQ(serverBytes(folder + "/sub/b.txt"), "beta");
        cloud.clearFaults();
        // Takes the full disk away; in the other rounds there is nothing to reset.
        full.reset();
        ASSERT_EQ(syncTeam(), 0);
        EXPECT_EQ(inStep(), "");
    }
}

TEST_F(LocalHandlerTest, ALocalDeletionLeavesAServerVersionItDidNotSee) {
    seedFiles({{"shared.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    fs::remove(local("shared.txt"));
    // The record still describes v1, so the user's deletion covers only v1. The colleague's v2
    // stays on the server and comes down with the next sync.
    seedFiles({{"shared.txt", "v2 from a colleague"}});
    apply({{kRemoved, "shared.txt"}});
    EXPECT_EQ(serverBytes("shared.txt"), "v2 from a colleague");
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, ARenameIsOneServerRenameOfTheSameItem) {
    seedFiles({{"a.txt", "a"}, {"docs/in.txt", "in"}, {"docs/sub/deep.txt", "deep"}});
    ASSERT_EQ(syncTeam(), 0);
    const int64_t file = cloud.idOf(kTeam, "a.txt");
    const int64_t folder = cloud.idOf(kTeam, "docs");
    cloud.counters(true);
    moved("a.txt", "b.txt");
    moved("docs", "papers");
    // Two user renames make two calls. The files below docs get their new paths in the records
    // without a call of their own, which the lookup of papers/sub/deep.txt confirms.
    EXPECT_EQ(cloud.count("renameFile"), 2);
    EXPECT_EQ(transfers(), 2);
    EXPECT_EQ(cloud.idOf(kTeam, "b.txt"), file);
    EXPECT_EQ(cloud.idOf(kTeam, "papers"), folder);
    EXPECT_EQ(recordIn(team, "papers/sub/deep.txt").id, cloud.idOf(kTeam, "papers/sub/deep.txt"));
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, ARenamedAndEditedFileIsRenamedThenUploaded) {
    seedFiles({{"a.txt", "a"}});
    ASSERT_EQ(syncTeam(), 0);
    const int64_t file = cloud.idOf(kTeam, "a.txt");
    renameLocal("a.txt", "b.txt");
    editLocal("b.txt", "edited after the rename");
    // The rename has to reach the server before the edit. Uploaded first, b.txt would be unknown
    // there and would become a second item instead of a new version of the same id.
    apply({{kRenamedOld, "a.txt"}, {kRenamedNew, "b.txt"}, {kModified, "b.txt"}});
    EXPECT_EQ(cloud.idOf(kTeam, "b.txt"), file);
    EXPECT_EQ(serverBytes("b.txt"), "edited after the rename");
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, ARenameOntoATakenNameKeepsBothItemsAndDeletesNothing) {
    // The second name already ends in a number in brackets, so the search for a free name also has
    // to cope with a name of that form.
    for (const std::string wanted : {"wanted.txt", "wanted(2).txt"}) {
        SCOPED_TRACE(wanted);
        seedFiles({{"mine-" + wanted, "mine " + wanted}});
        ASSERT_EQ(syncTeam(), 0);
        const int64_t mine = cloud.idOf(kTeam, "mine-" + wanted);
        seedFiles({{wanted, "theirs " + wanted}});  // not synced yet
        cloud.counters(true);
        moved("mine-" + wanted, wanted);
        EXPECT_EQ(cloud.count("deleteFile"), 0);
        EXPECT_EQ(readLocal(wanted), "theirs " + wanted);
        // The user's item kept its id under a free "(n)" name on both sides.
        std::string now;
        // The test does not fix which free name is chosen, so the user's item is found by its id.
        for (const auto& [path, item] : cloud.tree(kTeam)) {
            if (item.id == mine) now = path;
        }
        ASSERT_FALSE(now.empty());
        EXPECT_NE(now, wanted);
        EXPECT_EQ(readLocal(now), "mine " + wanted);
        EXPECT_EQ(inStep(), "");
    }
}

// Renames of one batch that take each other's names (a swap through a temporary name, a
// rotation, a name freed and taken): every item keeps its id and bytes under its new
// name, nothing gets a "(n)" name, no folder is merged into another, and nothing is left
// for a later sync to do.
TEST_F(LocalHandlerTest, RenamesOfOneBatchThatTakeEachOthersNamesKeepEveryItem) {
    // The map now reads backwards: in "files swapped", a.txt maps to b.txt because the item found
    // at a.txt afterwards must have the id and bytes that b.txt had before.
    struct Case {
        const char* name;
        std::map<std::string, std::string> seeds;
        std::vector<std::pair<std::string, std::string>> renames;  // in the user's order
        std::map<std::string, std::string> now;                    // path after -> path before
    };
    const Case cases[] = {
        {"files swapped", {{"a.txt", "A"}, {"b.txt", "B"}},
         {{"a.txt", "tmp.txt"}, {"b.txt", "a.txt"}, {"tmp.txt", "b.txt"}},
         {{"a.txt", "b.txt"}, {"b.txt", "a.txt"}}},
        {"folders swapped", {{"FA/x.txt", "in FA"}, {"FB/y.txt", "in FB"}, {"FB/Sub/z.txt", "deep in FB"}},
         {{"FA", "tmp"}, {"FB", "FA"}, {"tmp", "FB"}},
         {{"FA", "FB"}, {"FA/y.txt", "FB/y.txt"}, {"FA/Sub", "FB/Sub"}, {"FA/Sub/z.txt", "FB/Sub/z.txt"}, {"FB", "FA"},
          {"FB/x.txt", "FA/x.txt"}}},
        {"three files rotated", {{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}},
         {{"a.txt", "t.txt"}, {"c.txt", "a.txt"}, {"b.txt", "c.txt"}, {"t.txt", "b.txt"}},
         {{"a.txt", "c.txt"}, {"b.txt", "a.txt"}, {"c.txt", "b.txt"}}},
        {"a name freed and taken", {{"a.txt", "A"}, {"b.txt", "B"}},
         {{"a.txt", "x.txt"}, {"b.txt", "a.txt"}},
         {{"x.txt", "a.txt"}, {"a.txt", "b.txt"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works in a folder of its own, so items of earlier cases cannot take its names.
        const std::string dir = "case" + std::to_string(++n) + "/";
        std::map<std::string, std::string> seeds;
        for (const auto& [path, bytes] : c.seeds) seeds[dir + path] = bytes;
        seedFiles(seeds);
        ASSERT_EQ(syncTeam(), 0);
        std::map<std::string, int64_t> ids;
        std::map<std::string, std::string> bytes;
        // Ids and bytes are noted before the first rename, since afterwards the old paths lead to
        // other items or to none.
        for (const auto& [path, item] : cloud.tree(kTeam)) {
            ids[path] = item.id;
            if (!item.folder) bytes[path] = serverBytes(path);
        }
        std::vector<std::pair<uint32_t, std::string>> entries;
        // All renames are done on disk before any entry is routed. In the swap, tmp.txt is already
        // gone when its entries are handled, so the handlers cannot rely on finding the
        // intermediate names.
        for (const auto& [from, to] : c.renames) {
            renameLocal(dir + from, dir + to);
            entries.push_back({kRenamedOld, dir + from});
            entries.push_back({kRenamedNew, dir + to});
        }
        cloud.counters(true);
        apply(entries);
        std::map<std::string, int64_t> expected, got;
        for (const auto& [after, before] : c.now) {
            expected[dir + after] = ids.at(dir + before);
            // Folders have no entry in bytes, so for them only the id is compared.
            if (bytes.count(dir + before)) {
                EXPECT_EQ(serverBytes(dir + after), bytes[dir + before]) << after;
            }
        }
        // The whole maps are compared, so an extra item, such as a copy under a "(n)" name, fails
        // the case just as a missing one does.
        for (const auto& [path, item] : cloud.tree(kTeam)) {
            if (path.rfind(dir, 0) == 0) got[path] = item.id;
        }
        EXPECT_EQ(got, expected);
        // Every item must be renamed in place. Making, deleting or moving one would mean that an
        // item had been replaced or put into another folder.
        EXPECT_EQ(cloud.count("createFile") + cloud.count("deleteFile") + cloud.count("batchMove"), 0);
        EXPECT_FALSE(host.mem.fullSyncWanted.count(kTeam));
        EXPECT_EQ(inStep(), "");
        // Nothing is left over for the next sync to rename, move or carry.
        cloud.counters(true);
        host.mem.fullSyncWanted.clear();
        ASSERT_EQ(syncTeam(), 0);
        EXPECT_EQ(transfers(), 0);
        EXPECT_EQ(inStep(), "");
    }
}

TEST_F(LocalHandlerTest, ARenameWhoseFreeNameIsTakenOnTheServerTooIsRenamedBackAndDeletesNothing) {
    seedFiles({{"mine.txt", "mine"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"wanted.txt", "theirs"}, {"wanted(1).txt", "theirs too"}});  // not synced yet
    cloud.counters(true);
    // wanted.txt is taken on the server, and so is the first free name, wanted(1).txt. The file
    // goes back to mine.txt, which leaves both server files their names.
    moved("mine.txt", "wanted.txt");
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(cloud.count("deleteFile"), 0);
    EXPECT_EQ(readLocal("mine.txt"), "mine");
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, ARenamedCopyWaitingForAServerUpdateGetsItUnderItsNewName) {
    seedFiles({{"a.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"a.txt", "v2 from the server"}});
    {
        FolderDB db;
        int64_t id = kTeam;
        ASSERT_EQ(db.checkGroupId(qor::u16(team), &id), 0);
        // The status is set by hand, as if a sync had noted the server's v2 but not yet fetched
        // it. The rename then has to bring that update along under the new name.
        ASSERT_EQ(db.files().updateSyncStatus(recordIn(team, "a.txt").id, kSyncedUpdatePending), 0);
    }
    moved("a.txt", "b.txt");
    EXPECT_EQ(readLocal("b.txt"), "v2 from the server");
    EXPECT_EQ(inStep(), "");
}

// Below a renamed folder, a copy waiting for a server update gets it under the new path;
// when the item cannot be read then, the update is left to a full sync.
TEST_F(LocalHandlerTest, ACopyWaitingForAServerUpdateBelowARenamedFolderGetsIt) {
    // Each round has its own folder names, because the first round's items stay on the server and
    // on disk.
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "item read" : "item not read");
        const std::string dir = readable ? "dir1" : "dir2", folder = readable ? "folder1" : "folder2";
        seedFiles({{dir + "/a.txt", "v1"}});
        ASSERT_EQ(syncTeam(), 0);
        seedFiles({{dir + "/a.txt", "v2 from the server"}});
        {
            FolderDB db;
            int64_t id = kTeam;
            ASSERT_EQ(db.checkGroupId(qor::u16(team), &id), 0);
            ASSERT_EQ(db.files().updateSyncStatus(recordIn(team, dir + "/a.txt").id, kSyncedUpdatePending), 0);
        }
        if (!readable) {
            ASSERT_GE(cloud.addFault(callFault("getFileInfo", "status", 100)), 0);
        }
        moved(dir, folder);
        ASSERT_TRUE(cloud.clearFaults());
        EXPECT_EQ(host.mem.fullSyncWanted.count(kTeam), readable ? 0u : 1u);
        // erase() gives 1 only when a full sync was asked for. In the readable round nothing is
        // synced here, so v2 must already have come down with the rename itself.
        if (host.mem.fullSyncWanted.erase(kTeam)) {
            ASSERT_EQ(syncTeam(), 0);
        }
        EXPECT_EQ(readLocal(folder + "/a.txt"), "v2 from the server");
        EXPECT_EQ(inStep(), "");
    }
}

TEST_F(LocalHandlerTest, AFileMovedToAnotherGroupFolderLeavesOneAndReachesTheOther) {
    const std::string other = root + "/Other";
    fs::create_directories(other);
    host.settings.groups = {kTeam, 200};
    seedFiles({{"x.txt", "travels"}});
    ASSERT_EQ(syncTeam(), 0);
    ASSERT_EQ(syncGroup(200, other), 0);
    fs::rename(local("x.txt"), other + "/x.txt");
    host.ignored.clear();
    AppSyncContext context(host);
    const int64_t now = qor::unixSecondsNow();
    // Called directly because apply() puts "Team/" before each path. The first part of the path
    // tells the groups apart, so this rename has its old half in one group and its new half in the
    // other.
    processLocalChanges(host, {{now, kRenamedOld, u"Team/x.txt"}, {now, kRenamedNew, u"Other/x.txt"}}, context);
    EXPECT_EQ(cloud.idOf(kTeam, "x.txt"), -404);
    EXPECT_EQ(serverBytes("x.txt", 200), "travels");
    EXPECT_EQ(inStep(), "");
    EXPECT_EQ(inStep(200, other), "");
}

TEST_F(LocalHandlerTest, ARefusedRenameIsRenamedBack) {
    seedFiles({{"a.txt", "a"}});
    ASSERT_EQ(syncTeam(), 0);
    cloud.addFault(refuse("renameFile", "permissionDenied"));
    // The server says no, so the local rename is undone: leaving b.txt in place would keep the two
    // trees apart for good.
    moved("a.txt", "b.txt");
    EXPECT_EQ(readLocal("a.txt"), "a");
    EXPECT_FALSE(fs::exists(local("b.txt")));
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, MovesBetweenFoldersAndIntoAndOutOfTheRootAreServerMoves) {
    seedFiles({{"x/f.txt", "f"}, {"y/keep.txt", "k"}, {"r.txt", "r"}, {"x/up.txt", "up"}, {"x/sub/s.txt", "s"}});
    ASSERT_EQ(syncTeam(), 0);
    // The ids from before the moves show that items were moved and not uploaded anew under other
    // ids.
    const auto before = cloud.tree(kTeam);
    cloud.counters(true);
    moved("x/f.txt", "y/f.txt");
    moved("r.txt", "x/r.txt");
    moved("x/up.txt", "up.txt");
    moved("x/sub", "y/sub");
    // One call for each of the four moves. Moving x/sub takes s.txt along, and its id is checked
    // below although no call named it.
    EXPECT_EQ(cloud.count("batchMove"), 4);
    EXPECT_EQ(transfers(), 0);
    EXPECT_EQ(cloud.idOf(kTeam, "y/f.txt"), before.at("x/f.txt").id);
    EXPECT_EQ(cloud.idOf(kTeam, "x/r.txt"), before.at("r.txt").id);
    EXPECT_EQ(cloud.idOf(kTeam, "up.txt"), before.at("x/up.txt").id);
    EXPECT_EQ(cloud.idOf(kTeam, "y/sub/s.txt"), before.at("x/sub/s.txt").id);
    EXPECT_EQ(inStep(), "");
    cloud.counters(true);
    // A full sync right after must find nothing to carry, which shows that the records already
    // match the server.
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(transfers(), 0);
}

// What the user changed below a folder right before renaming it goes up with the
// rename; what the server refused is left to a full sync, never forgotten: an edit of a
// synced file, and new files and folders.
TEST_F(LocalHandlerTest, AnEditBelowARenamedFolderThatCouldNotGoUpIsLeftToAFullSync) {
    // Refusing requestUpload stops the edit of a synced file, and refusing createFile stops new
    // files and folders. The two cases therefore cover both kinds of pending work.
    const struct {
        const char* refused;                         // the call that fails
        std::map<std::string, std::string> written;  // below the folder, before its rename
    } cases[] = {
        {"requestUpload", {{"a.txt", "my edit below a renamed folder"}}},
        {"createFile", {{"new.txt", "a new file below a renamed folder"}, {"sub/b.txt", "a new folder below it"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        const std::string dir = std::string("dir-") + c.refused, folder = std::string("folder-") + c.refused;
        seedFiles({{dir + "/a.txt", "a"}});
        ASSERT_EQ(syncTeam(), 0);
        for (const auto& [path, bytes] : c.written) {
            // A file that came with the sync is edited; one that is not there yet is written as
            // new.
            if (fs::exists(local(dir + "/" + path))) {
                editLocal(dir + "/" + path, bytes);
            } else {
                writeLocal(dir + "/" + path, bytes);
            }
        }
        renameLocal(dir, folder);
        ASSERT_GE(cloud.addFault(callFault(c.refused, "status", 100)), 0);
        // Only the folder's rename is reported. The files changed below it have no entries, so the
        // handler has to find them by itself.
        apply({{kRenamedOld, dir}, {kRenamedNew, folder}});
        ASSERT_TRUE(cloud.clearFaults());
        EXPECT_EQ(host.mem.fullSyncWanted.count(kTeam), 1u);
        ASSERT_EQ(syncTeam(), 0);
        for (const auto& [path, bytes] : c.written) EXPECT_EQ(serverBytes(folder + "/" + path), bytes) << path;
        EXPECT_EQ(inStep(), "");
        // A wish left over from this case would let the next one pass its check without having
        // asked for a full sync.
        host.mem.fullSyncWanted.clear();
    }
}

TEST_F(LocalHandlerTest, APartialFolderMoveNeverDeletesServerItemsWhoseCopiesRemain) {
    seedFiles({{"A/x.txt", "x"}, {"A/y.txt", "y left behind"}, {"B/keep.txt", "k"}});
    ASSERT_EQ(syncTeam(), 0);
    // The folder arrived at B/A without y.txt, which is still at the old place and
    // locked there (the leftover folder cannot be merged into the new one).
    fs::create_directories(local("B/A"));
    fs::rename(local("A/x.txt"), local("B/A/x.txt"));
    cloud.counters(true);
    {
        qor::FaultInjectingFileSystem faults(&qor::fileSystem());
        qor::ScopedFileSystem useFaults(&faults);
        // y.txt can be read but not moved, so the remains of A stay where they are for as long as
        // this scope lasts.
        faults.failAlways(qor::FsOp::Move, qor::u16(local("A/y.txt")), qor::winerr::SharingViolation);
        apply({{kRenamedOld, "A"}, {kRenamedNew, "B/A"}});
    }
    // y.txt is missing below B/A, yet its copy still exists at the old place. Missing at the new
    // path alone is no proof that the user deleted it.
    EXPECT_EQ(cloud.count("deleteFile"), 0);
    EXPECT_EQ(serverBytes("B/A/y.txt"), "y left behind");
    EXPECT_EQ(readLocal("A/y.txt"), "y left behind");
    ASSERT_EQ(syncTeam(), 0);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

// A folder whose entries' status cannot be read (chmod 644 on it, an I/O error): its
// files are unknown, not gone. The handler that scans a recorded folder, a removal above
// it and the relocation after a folder move delete nothing on the server for them, and
// show them as failed; once readable again the next full sync finds all in step.
TEST_F(LocalHandlerTest, FilesWhoseStatusCannotBeReadAreNeverTakenForDeleted) {
    struct Case {
        const char* name;
        std::string folder;  // seeded as folder/keep.txt, folder/sub/x.txt, folder/sub/y.txt
        std::string movedTo;  // where the user moves the folder first, if anywhere
        std::vector<std::pair<uint32_t, std::string>> entries;
    };
    const Case cases[] = {
        {"folder scan", "scan", "", {{kAdded, "scan"}}},
        {"removal above", "removal", "", {{kRemoved, "removal/sub"}}},
        {"relocation", "reloc", "moved", {{kRenamedOld, "reloc"}, {kRenamedNew, "moved"}}},
    };
    for (const Case& c : cases) {
        seedFiles({{c.folder + "/keep.txt", "k"}, {c.folder + "/sub/x.txt", "x"}, {c.folder + "/sub/y.txt", "y"}});
    }
    ASSERT_EQ(syncTeam(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.movedTo.empty()) renameLocal(c.folder, c.movedTo);
        // After a move the unreadable folder is the one at the new place: for "relocation" the
        // faults go on moved/sub, not on reloc/sub.
        const std::string sub = (c.movedTo.empty() ? c.folder : c.movedTo) + "/sub";
        cloud.counters(true);
        // States of the first sync are dropped, so the error state checked below must come from
        // this case.
        host.states.clear();
        {
            qor::FaultInjectingFileSystem faults(&qor::fileSystem());
            qor::ScopedFileSystem useFaults(&faults);
            // Both ways of learning about the files fail: the listing of their folder and the
            // query for each file. The handler gets access denied, which is not the same answer as
            // "not found".
            faults.failAlways(qor::FsOp::ListDirectory, qor::u16(local(sub)), qor::winerr::AccessDenied);
            for (const char* name : {"/x.txt", "/y.txt"}) {
                faults.failAlways(qor::FsOp::GetInfo, qor::u16(local(sub + name)), qor::winerr::AccessDenied);
            }
            apply(c.entries);
        }
        EXPECT_EQ(cloud.count("deleteFile"), 0);
        EXPECT_EQ(serverBytes(sub + "/x.txt"), "x");
        EXPECT_EQ(serverBytes(sub + "/y.txt"), "y");
        EXPECT_EQ(host.states[qor::u16(local(sub + "/x.txt"))], State_Error);
        // The faults have gone with their scope, so this sync reads the folder normally again.
        ASSERT_EQ(syncTeam(), 0);
        EXPECT_EQ(inStep(), "");
    }
}

TEST_F(LocalHandlerTest, NewFilesAndFolderTreesAreUploadedIntoTheirParents) {
    seedFiles({{"docs/a.txt", "a"}});
    ASSERT_EQ(syncTeam(), 0);
    writeLocal("docs/new.txt", "new");
    writeLocal("tree/x/y.txt", "deep");
    writeLocal("tree/top.txt", "top");
    fs::create_directories(local("tree/empty"));
    // The tree is reported by its top folder alone, so the files and folders below it, the empty
    // one included, must be found by walking down.
    apply({{kAdded, "docs/new.txt"}, {kAdded, "tree"}});
    EXPECT_EQ(serverBytes("tree/x/y.txt"), "deep");
    EXPECT_GT(cloud.idOf(kTeam, "tree/empty"), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, AFolderAddedAgainWithoutSomeOfItsFilesDeletesThoseOnTheServer) {
    seedFiles({{"d/keep.txt", "k"}, {"d/drop.txt", "x"}, {"d/sub/drop2.txt", "y"}});
    ASSERT_EQ(syncTeam(), 0);
    fs::remove(local("d/drop.txt"));
    fs::remove_all(local("d/sub"));
    writeLocal("d/new.txt", "new");
    // These files had been synced before, so their absence is the user's deletion. That sets them
    // apart from files whose download failed and which had no local copy yet.
    apply({{kAdded, "d"}});
    EXPECT_EQ(cloud.idOf(kTeam, "d/drop.txt"), -404);
    EXPECT_EQ(cloud.idOf(kTeam, "d/sub"), -404);
    EXPECT_EQ(serverBytes("d/new.txt"), "new");
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalHandlerTest, ARefusedUploadKeepsTheUsersBytesInAConflictCopy) {
    seedFiles({{"a.txt", "server version"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("a.txt", "my refused edit");
    cloud.addFault(refuse("requestUpload", "permissionDenied"));
    apply({{kModified, "a.txt"}});
    // The name goes back to the server's version, since the server will not take the edit.
    EXPECT_EQ(readLocal("a.txt"), "server version");
    EXPECT_EQ(serverBytes("a.txt"), "server version");
    EXPECT_EQ(inStep(), "");  // "my refused edit" is in the conflict copy
}

TEST_F(LocalHandlerTest, ARefusedUploadOfALockedFileLeavesItWhereItIs) {
    seedFiles({{"a.txt", "server version"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("a.txt", "my locked edit");
    cloud.addFault(refuse("requestUpload", "permissionDenied"));
    // Waits pass on the fake clock, so the attempts to move the locked file take no real time.
    qor::FakeClock clock;
    qor::ScopedClock useClock(clock);
    qor::FaultInjectingFileSystem faults(&qor::fileSystem());
    qor::ScopedFileSystem useFaults(&faults);
    // The conflict copy would be made by moving a.txt aside, which fails here each time.
    faults.failAlways(qor::FsOp::Move, qor::u16(local("a.txt")), qor::winerr::SharingViolation);
    cloud.counters(true);
    apply({{kModified, "a.txt"}});
    EXPECT_EQ(readLocal("a.txt"), "my locked edit");
    // A download would overwrite the only copy of the edit, so none may start while the file
    // cannot be moved aside. The two sides stay different, and the test ends without inStep().
    EXPECT_EQ(cloud.count("downloadFile"), 0);
    EXPECT_LE(clock.sleptTotal(), std::chrono::seconds(15));
}

TEST_F(LocalHandlerTest, AnOfflineEditAndAServerEditBothSurvive) {
    seedFiles({{"a.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("a.txt", "edited while offline");
    seedFiles({{"a.txt", "edited on the server"}});
    // No entries are routed here: the full sync alone has to notice that both sides changed since
    // v1. The server's version gets the name.
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("a.txt"), "edited on the server");
    EXPECT_EQ(inStep(), "");  // the offline edit is in a conflict copy
}

class FullSyncFailureTest : public SyncScenario {};

TEST_F(FullSyncFailureTest, AServerDeletedFolderWhoseCopyCannotGoKeepsItsRecordAndIsNotRevived) {
    seedFiles({{"gone/a.txt", "a"}, {"stay.txt", "s"}});
    ASSERT_EQ(syncTeam(), 0);
    ASSERT_TRUE(cloud.removePath(kTeam, "gone"));
    // The feed position before the failed sync. It must not move on, or the server's deletion
    // would be passed over and not tried again.
    const int64_t cursor = host.mem.groupCursors[kTeam];
    {
        qor::FaultInjectingFileSystem faults(&qor::fileSystem());
        qor::ScopedFileSystem useFaults(&faults);
        // Neither deleted nor moved out of its name (one permission on Linux).
        faults.failAlways(qor::FsOp::Delete, qor::u16(local("gone/a.txt")), qor::winerr::AccessDenied);
        faults.failAlways(qor::FsOp::Move, qor::u16(local("gone/a.txt")), qor::winerr::AccessDenied);
        EXPECT_EQ(syncTeam(), kSyncLocalFsError);
        EXPECT_EQ(host.mem.groupCursors[kTeam], cursor);
        // The record marks the folder as one that came from the server. Without it the copy left
        // on disk would look like a new folder of the user's and be uploaded again.
        EXPECT_GT(recordIn(team, "gone").id, 0);
        // A second failed attempt must behave like the first, and still not create the folder
        // anew.
        EXPECT_EQ(syncTeam(), kSyncLocalFsError);
        EXPECT_EQ(cloud.idOf(kTeam, "gone"), -404);  // never created again
    }
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_FALSE(fs::exists(local("gone")));
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncFailureTest, AServerRenameThatCannotMoveTheCopyIsTheSyncsResultAndChangesNoRecord) {
    seedFiles({{"old.txt", "o"}, {"dir/in.txt", "in"}});
    ASSERT_EQ(syncTeam(), 0);
    for (const auto& [path, name] : {std::pair<std::string, std::string>{"old.txt", "new.txt"}, {"dir", "renamed"}}) {
        // The rename is sent straight to the server as a web user's would be, with a body such as
        // {"fname": "new.txt"}, so the engine learns of it only through its next sync.
        ASSERT_EQ(cloud.call("PUT", "/api/v3/groups/100/files/" + std::to_string(cloud.fileIdOf(kTeam, path)),
                             "sid-ann", R"({"fname": ")" + name + R"("})").status, 200);
    }
    {
        qor::FaultInjectingFileSystem faults(&qor::fileSystem());
        qor::ScopedFileSystem useFaults(&faults);
        faults.failAlways(qor::FsOp::Move, qor::u16(local("old.txt")), qor::winerr::SharingViolation);
        faults.failAlways(qor::FsOp::Move, qor::u16(local("dir")), qor::winerr::SharingViolation);
        EXPECT_EQ(syncTeam(), kSyncRenameFolderFailed);
        // The copies still lie at their old paths, so the records must say the same. With new
        // paths they would point to missing files, which a later sync could take for deletions.
        EXPECT_EQ(recordIn(team, "old.txt").localPath, "old.txt");
        EXPECT_EQ(recordIn(team, "dir/in.txt").localPath, "dir/in.txt");
    }
    cloud.counters(true);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(cloud.count("deleteFile"), 0);
    EXPECT_EQ(readLocal("new.txt"), "o");
    EXPECT_EQ(readLocal("renamed/in.txt"), "in");
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncFailureTest, AFailedServerDeletionOfAFolderKeepsItsChildrensRecords) {
    seedFiles({{"d/a.txt", "a"}, {"d/sub/b.txt", "b"}});
    ASSERT_EQ(syncTeam(), 0);
    fs::remove_all(local("d"));
    // The first attempt fails with an error, which leaves open whether the server will delete the
    // folder later.
    cloud.addFault(callFault("deleteFile", "status"));
    EXPECT_NE(syncTeam(), 0);
    // The children's records are what tells a file the user deleted from one that is new on the
    // server. Losing them would bring d/a.txt back down with the next sync.
    EXPECT_EQ(recordIn(team, "d/a.txt").id, cloud.idOf(kTeam, "d/a.txt"));
    cloud.clearFaults();
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_FALSE(fs::exists(local("d")));  // the user's deletion stands
    EXPECT_EQ(cloud.idOf(kTeam, "d"), -404);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncFailureTest, ARefusedUploadOfAnEditKeepsAConflictCopyAndAsksForNoOtherFullSync) {
    seedFiles({{"a.txt", "server version"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("a.txt", "my refused edit");
    cloud.addFault(refuse("requestUpload", "permissionDenied", 0));
    // The controller is driven by hand because leftWorkUndone() is asked of the same object after
    // its sync.
    SyncController controller(host, kTeam, qor::u16(team));
    ASSERT_EQ(controller.checkGroupId(), 0);
    AppSyncContext context(host);
    EXPECT_EQ(controller.sync(&context), 0);
    // A refused edit is settled once the conflict copy exists. If it counted as work left undone,
    // the same refusal would call for one full sync after another.
    EXPECT_FALSE(controller.leftWorkUndone());
    EXPECT_EQ(readLocal("a.txt"), "server version");
    EXPECT_EQ(inStep(), "");  // "my refused edit" is in the conflict copy
}

TEST_F(FullSyncFailureTest, AnActionThatFailedAsksForTheNextFullSyncAndTheFeedGoesOnFromTheListing) {
    seedFiles({{"a.txt", "a"}});
    ASSERT_EQ(syncTeam(), 0);
    // With no cursor left, the one found at the end must have been set by this sync.
    host.mem.groupCursors.clear();
    fs::remove(local("a.txt"));
    cloud.addFault(callFault("deleteFile", "status"));
    SyncController controller(host, kTeam, qor::u16(team));
    ASSERT_EQ(controller.checkGroupId(), 0);
    AppSyncContext context(host);
    EXPECT_NE(controller.sync(&context), 0);
    // The failed deletion is caught by the wish for another full sync and not by holding the
    // cursor back, so the cursor may be set although sync() returned an error.
    EXPECT_TRUE(controller.leftWorkUndone());
    EXPECT_TRUE(host.mem.groupCursors.count(kTeam));
}

class MoveFileTest : public SyncScenario {};

TEST_F(MoveFileTest, ALockedFileIsRetriedBrieflyThroughTheStopAwareWait) {
    writeLocal("locked.txt", "l");
    qor::FakeClock clock;
    qor::ScopedClock useClock(clock);
    qor::FaultInjectingFileSystem faults(&qor::fileSystem());
    qor::ScopedFileSystem useFaults(&faults);
    const std::u16string from = qor::u16(local("locked.txt"));
    const std::u16string to = qor::u16(local("moved.txt"));

    faults.failAlways(qor::FsOp::Move, from, qor::winerr::SharingViolation);
    uint32_t error = 0;
    EXPECT_FALSE(retryableMoveFile(host, from, to, &error));
    EXPECT_EQ(error, qor::winerr::SharingViolation);
    // A wait lies between two attempts, so there is one wait fewer than there are attempts.
    EXPECT_EQ(clock.sleepCalls(), static_cast<uint64_t>(kLockedMoveAttempts - 1));
    EXPECT_LE(clock.sleptTotal(), std::chrono::seconds(15));

    faults.clearFaults();
    // Access denied is retried like a sharing violation: two attempts fail and the third succeeds,
    // which also sets the error left from before back to 0.
    faults.failNext(qor::FsOp::Move, from, qor::winerr::AccessDenied, 2);
    EXPECT_TRUE(retryableMoveFile(host, from, to, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(readLocal("moved.txt"), "l");

    const uint64_t sleeps = clock.sleepCalls();
    // The file is now at the second path. A missing target folder does not go away by waiting, so
    // the call fails at once and the number of sleeps stays the same.
    EXPECT_FALSE(retryableMoveFile(host, to, qor::u16(local("missing/x.txt")), &error));
    EXPECT_EQ(error, qor::winerr::PathNotFound);
    EXPECT_EQ(clock.sleepCalls(), sleeps);

    faults.failAlways(qor::FsOp::Move, to, qor::winerr::SharingViolation);
    // The stop is set while the move would still be retried, so the count shows how soon the
    // waiting ends.
    host.stop = true;
    EXPECT_FALSE(retryableMoveFile(host, to, from, &error));
    EXPECT_EQ(clock.sleepCalls(), sleeps + 1);  // the stop ends the first wait
    host.stop = false;
}

// Runs the waiting tasks of one group without a full sync, so that whatever arrives on disk
// afterwards came through a retry.
class RetryTaskTest : public SyncScenario {
protected:
    void runTasks(int64_t group, const std::string& folder) {
        SyncController controller(host, group, qor::u16(folder));
        ASSERT_EQ(controller.checkGroupId(), 0);
        controller.handleRetryableTasks();
    }
};

TEST_F(RetryTaskTest, ARefusedDownloadIsRetriedAfterThreeHundredSecondsOfItsGroupOnly) {
    qor::FakeClock clock;
    qor::ScopedClock useClock(clock);
    seedFiles({{"r.txt", "retried"}});
    fs::create_directories(root + "/Other");
    ASSERT_EQ(syncGroup(200, root + "/Other"), 0);
    cloud.addFault(refuse("getDownloadInfo", "permissionDenied", 2));
    ASSERT_EQ(syncTeam(), kSyncPermissionDenied);
    // The same file fails in two syncs in a row, and the second failure must not add a second
    // task.
    ASSERT_EQ(syncTeam(), kSyncPermissionDenied);
    ASSERT_EQ(host.mem.retryTasks.size(), 1u);  // one task per file
    cloud.clearFaults();
    cloud.counters(true);

    runTasks(kTeam, team);
    // The task is not yet due at 0 s, nor at 299 s. One second more makes 300, but then only the
    // other group's controller runs, which must leave this group's task alone.
    clock.advance(std::chrono::seconds(299));
    runTasks(kTeam, team);
    EXPECT_EQ(cloud.count("getFileInfo"), 0);
    clock.advance(std::chrono::seconds(1));
    runTasks(200, root + "/Other");
    EXPECT_EQ(cloud.count("getFileInfo"), 0);
    EXPECT_FALSE(fs::exists(local("r.txt")));

    // A clock set back waits until the task's last run is 300 s behind again.
    clock.setWallTime(clock.wallNow() - std::chrono::hours(1));
    runTasks(kTeam, team);
    EXPECT_EQ(cloud.count("getFileInfo"), 0);
    // Back at the right time, the 300 seconds have passed and the team's own controller runs the
    // task.
    clock.setWallTime(clock.wallNow() + std::chrono::hours(1));
    runTasks(kTeam, team);
    EXPECT_EQ(readLocal("r.txt"), "retried");
    EXPECT_TRUE(host.mem.retryTasks.empty());
    EXPECT_EQ(inStep(), "");
}

// A retry decides as a full sync does: a missing copy comes down, and a file of the
// user's at that name is kept beside the server's.
TEST_F(RetryTaskTest, ARetryKeepsAUsersFileAtTheNameBesideTheServers) {
    qor::FakeClock clock;
    qor::ScopedClock useClock(clock);
    seedFiles({{"mine.txt", "server"}, {"done.txt", "done"}});
    cloud.addFault(refuse("getDownloadInfo", "permissionDenied", 2));
    ASSERT_EQ(syncTeam(), kSyncPermissionDenied);
    ASSERT_EQ(host.mem.retryTasks.size(), 2u);
    cloud.clearFaults();
    // Written after the failed sync, so the user's file takes the name while the task for the
    // server's file is still waiting.
    writeLocal("mine.txt", "the user's own file");
    cloud.counters(true);
    clock.advance(std::chrono::seconds(300));
    runTasks(kTeam, team);
    EXPECT_EQ(readLocal("mine.txt"), "server");
    EXPECT_EQ(readLocal("done.txt"), "done");
    // One download for each task. The user's file at mine.txt neither stops its download nor
    // causes a second one.
    EXPECT_EQ(cloud.count("downloadFile"), 2);
    EXPECT_TRUE(host.mem.retryTasks.empty());
    EXPECT_EQ(inStep(), "");  // "the user's own file" is in the conflict copy
}

}  // namespace
}  // namespace synctest
