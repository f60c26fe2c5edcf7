// Full-sync scenarios: the real synchroniser against devcloud, each ending with the
// harness's one check (local tree == server tree == records, no byte lost).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <mutex>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/fs/crash_point.h"
#include "platform/fs/fault_fs.h"
#include "platform/testing/eventually.h"
#include "platform/testing/unprivileged.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/sync/local_changes.h"
#include "qorworksync/src/sync/sync_paths.h"
#include "qorworksync/src/sync/sync_thread.h"
#include "qorworksync/src/sync/tests/scenario_harness.h"

using namespace qorsync;

namespace synctest {
namespace {

std::string bytesOf(int i) { return "file number " + std::to_string(i) + "\n"; }

class FullSyncTest : public SyncScenario {
protected:
    // A full sync in a child process, ended at the `hit`-th hit of the crash point.
    void syncKilledAt(const std::string& point, int hit = 1) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qor::armCrashPoint(point, hit);
            syncTeam();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), qor::kCrashPointExitCode);
    }
};

TEST_F(FullSyncTest, FirstSyncOfANestedTreePagesThroughBigFoldersAndSecondSyncTransfersNothing) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 120; ++i) files["big/f" + std::to_string(i) + ".txt"] = bytesOf(i);
    files["a/b/c/deep.txt"] = "deep";
    files["a/side.txt"] = "side";
    files["top.txt"] = "top";
    files["empty.txt"] = "";
    seedFiles(files);
    cloud.counters(true);

    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
    EXPECT_EQ(readLocal("big/f119.txt"), bytesOf(119));
    EXPECT_EQ(readLocal("a/b/c/deep.txt"), "deep");
    // 120 children: pages at 0, 50, 100 and the empty one at 150; six more folders.
    EXPECT_GE(cloud.count("listFiles"), 4 + 6);

    cloud.counters(true);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(transfers(), 0);
    EXPECT_EQ(cloud.count("getDownloadInfo"), 0);
    EXPECT_EQ(cloud.count("requestUpload"), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, ASyncThatChangesNothingGivesEveryItemTheStatesOfTheFirst) {
    // Items in step carry no action through the sync: their states come with every
    // other's at its end, as the first sync gave them.
    seedFiles({{"a.txt", "a"}, {"d/b.txt", "b"}, {"d/e/c.txt", "c"}, {"f.txt", "f"}});
    ASSERT_EQ(syncTeam(), 0);
    const std::map<std::u16string, uint8_t> first = host.states;
    for (const char* path : {"a.txt", "d/b.txt", "d/e/c.txt", "d", "d/e"}) {
        const auto state = first.find(qor::u16(local(path)));
        EXPECT_TRUE(state != first.end() && state->second == State_OK) << path;
    }
    host.states.clear();
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(host.states, first);

    // One file edited: it waits for its upload, the others stay in step.
    writeLocal("d/e/c.txt", "edited");
    host.states.clear();
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(host.states[qor::u16(local("d/e/c.txt"))], State_OK);
    EXPECT_EQ(host.states[qor::u16(local("a.txt"))], State_OK);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, NewLocalFilesAndFolderTreesAreUploaded) {
    seedFiles({{"docs/a.txt", "alpha"}});
    ASSERT_EQ(syncTeam(), 0);
    writeLocal("docs/new.txt", "new in docs");
    writeLocal("fresh/x/y/z.txt", "deep new");
    writeLocal("fresh/top.txt", "fresh top");
    fs::create_directories(local("fresh/emptyfolder"));
    writeLocal("root.txt", "at the root");

    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(serverBytes("fresh/x/y/z.txt"), "deep new");
    EXPECT_EQ(serverBytes("root.txt"), "at the root");
    EXPECT_GT(cloud.idOf(kTeam, "fresh/emptyfolder"), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, AnEmptyLocalFileIsNeverUploaded) {
    ASSERT_EQ(syncTeam(), 0);
    writeLocal("nothing.txt", "");
    cloud.counters(true);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(cloud.count("requestUpload"), 0);
    EXPECT_EQ(cloud.count("createFile"), 0);
    EXPECT_EQ(inStep(kTeam, team, {"nothing.txt"}), "");
}

TEST_F(FullSyncTest, ServerChangesReachUnchangedCopiesAndEditedCopiesAreKept) {
    seedFiles({{"update-clean.txt", "v1"}, {"update-edited.txt", "v1"}, {"delete-clean.txt", "d"},
               {"delete-edited.txt", "d"}, {"docs/gone/inner.txt", "inner"}});
    ASSERT_EQ(syncTeam(), 0);
    ASSERT_EQ(inStep(), "");

    editLocal("update-edited.txt", "my local edit");
    editLocal("delete-edited.txt", "my edit of a deleted file");
    seedFiles({{"update-clean.txt", "v2 from server"}, {"update-edited.txt", "v2 from server"},
               {"new/created.txt", "created on server"}});
    ASSERT_TRUE(cloud.removePath(kTeam, "delete-clean.txt"));
    ASSERT_TRUE(cloud.removePath(kTeam, "delete-edited.txt"));
    ASSERT_TRUE(cloud.removePath(kTeam, "docs/gone"));

    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("update-clean.txt"), "v2 from server");
    EXPECT_EQ(readLocal("update-edited.txt"), "v2 from server");  // the edit is in a conflict copy
    EXPECT_FALSE(fs::exists(local("delete-clean.txt")));
    EXPECT_FALSE(fs::exists(local("docs/gone")));
    EXPECT_EQ(readLocal("new/created.txt"), "created on server");
    EXPECT_EQ(serverBytes("delete-edited.txt"), "my edit of a deleted file");  // uploaded again
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, LocalEditsAndDeletionsReachTheServer) {
    seedFiles({{"edit.txt", "v1"}, {"remove.txt", "r"}, {"folder/in.txt", "in"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("edit.txt", "edited locally");
    fs::remove(local("remove.txt"));
    fs::remove_all(local("folder"));

    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(serverBytes("edit.txt"), "edited locally");
    EXPECT_EQ(cloud.idOf(kTeam, "remove.txt"), -404);
    EXPECT_EQ(cloud.idOf(kTeam, "folder"), -404);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, ALocalDeletionNeverRemovesAServerVersionItDidNotSee) {
    seedFiles({{"shared.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    fs::remove(local("shared.txt"));
    seedFiles({{"shared.txt", "v2 written on the server meanwhile"}});
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("shared.txt"), "v2 written on the server meanwhile");
    EXPECT_EQ(inStep(), "");
}

// The edit was made on the version the user had, not on the one coming down: both stay,
// and the record never names the server's version for the user's bytes.
TEST_F(FullSyncTest, AUserEditDuringADownloadIsKeptBesideTheServersVersion) {
    seedFiles({{"busy.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"busy.txt", "v2 from server"}});
    bool edited = false;
    qor::setCrashPointHook("download.afterTransfer", [&] {
        if (edited) return;
        edited = true;
        editLocal("busy.txt", "typed during the download");
    });
    ASSERT_EQ(syncTeam(), kSyncModifiedWhileDownloading);  // the failed action is the sync's result
    qor::clearCrashPoints();
    ASSERT_TRUE(edited);
    EXPECT_EQ(readLocal("busy.txt"), "typed during the download");
    for (const auto& entry : fs::directory_iterator(team)) {
        EXPECT_EQ(entry.path().string().find(".qorsync.tmp"), std::string::npos) << entry.path();
    }

    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(serverBytes("busy.txt"), "v2 from server");
    EXPECT_EQ(readLocal("busy.txt"), "v2 from server");
    EXPECT_EQ(inStep(), "");  // the edit survives in the conflict copy
}

TEST_F(FullSyncTest, AUserEditDuringAFailedDownloadIsNeverOverwrittenLater) {
    seedFiles({{"busy.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"busy.txt", "v2 from server"}});
    ASSERT_GE(cloud.addFault(callFault("downloadFile", "status", 1)), 0);
    qor::setCrashPointHook("download.afterTransfer", [&] { editLocal("busy.txt", "typed while it failed"); });
    ASSERT_EQ(syncTeam(), kSyncHttpError);  // the failed action is the sync's result
    qor::clearCrashPoints();
    ASSERT_TRUE(cloud.clearFaults());
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, AUserEditRightAfterADownloadIsUploadedNotTakenForTheDownload) {
    seedFiles({{"busy.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"busy.txt", "v2 from server"}});
    qor::setCrashPointHook("download.afterSwap", [&] { editLocal("busy.txt", "typed right after"); });
    ASSERT_EQ(syncTeam(), 0);
    qor::clearCrashPoints();
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(serverBytes("busy.txt"), "typed right after");
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, FailingShortAndMalformedListingsDeleteNothing) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 60; ++i) files["many/f" + std::to_string(i)] = bytesOf(i);
    files["keep-local.txt"] = "k";
    files["keep-server.txt"] = "s";
    seedFiles(files);
    ASSERT_EQ(syncTeam(), 0);
    ASSERT_TRUE(cloud.removePath(kTeam, "keep-local.txt"));  // would delete the local copy
    fs::remove(local("keep-server.txt"));                     // would delete the server item

    const std::vector<devcloud::testing::FaultRule> faults = {
        callFault("listFiles", "status", 1),
        callFault("listFiles", "truncate", 1),
        omitted("listFiles", "files", 1),
        // A reset of a kept-alive connection is retried once on a fresh one: reset both.
        callFault("listFiles", "reset", 2),
    };
    for (const auto& fault : faults) {
        for (int skip = 0; skip < 3; ++skip) {
            SCOPED_TRACE(fault.kind + " after " + std::to_string(skip) + " pages");
            ASSERT_TRUE(cloud.clearFaults());
            // Let `skip` listings pass before the fault hits.
            if (skip > 0) cloud.addFault(callFault("listFiles", "stall", skip, 1));
            ASSERT_GE(cloud.addFault(fault), 0);
            EXPECT_NE(syncTeam(), 0);
            EXPECT_EQ(readLocal("keep-local.txt"), "k");
            EXPECT_EQ(serverBytes("keep-server.txt"), "s");
        }
    }
    ASSERT_TRUE(cloud.clearFaults());
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_FALSE(fs::exists(local("keep-local.txt")));
    EXPECT_EQ(cloud.idOf(kTeam, "keep-server.txt"), -404);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, ALocalFolderThatCannotBeListedDeletesNothingOnTheServer) {
    seedFiles({{"docs/a.txt", "alpha"}, {"docs/sub/b.txt", "beta"}, {"top.txt", "top"}});
    ASSERT_EQ(syncTeam(), 0);
    const int64_t renamed = cloud.fileIdOf(kTeam, "docs/a.txt");
    ASSERT_EQ(cloud.call("PUT", "/api/v3/groups/100/files/" + std::to_string(renamed), "sid-ann",
                         R"({"fname": "moved.txt"})").status, 200);
    {
        qor::FaultInjectingFileSystem faults(&qor::fileSystem());
        qor::ScopedFileSystem scoped(&faults);
        // A folder whose contents cannot be read (permissions, I/O error).
        faults.failBelow(qor::FsOp::ListDirectory, qor::u16(local("docs")), qor::winerr::AccessDenied);
        faults.failBelow(qor::FsOp::GetInfo, qor::u16(local("docs/sub")), qor::winerr::AccessDenied);
        EXPECT_EQ(syncTeam(), 0);
        EXPECT_EQ(serverBytes("docs/sub/b.txt"), "beta");
        EXPECT_EQ(serverBytes("docs/moved.txt"), "alpha");
        // The group folder itself cannot be listed: the sync ends, nothing is deleted.
        faults.failAlways(qor::FsOp::ListDirectory, qor::u16(team), qor::winerr::AccessDenied);
        EXPECT_NE(syncTeam(), 0);
        EXPECT_EQ(serverBytes("top.txt"), "top");
    }
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

// The same with real permissions, as the engine runs: as a user, not root. A folder the
// user may read but not search (644) lists its names but not their status; one of 000
// lists nothing. Either way what it holds is unknown: nothing below it is deleted on
// either side, and it shows as failed.
TEST_F(FullSyncTest, AFolderTheEngineCannotSearchIsNeverTakenForEmptied) {
    if (!qor::testing::canRunUnprivileged()) GTEST_SKIP() << "needs root to take another uid";
    seedFiles({{"D/a.txt", "alpha"}, {"D/sub/b.txt", "beta"}, {"top.txt", "top"}});
    ASSERT_EQ(syncTeam(), 0);
    qor::testing::shareWithOthers(root);
    // The child reaches devcloud through its CA file like any other user's engine.
    qor::testing::shareWithOthers(cloud.caPath());
    ::chmod(cloud.caPath().c_str(), 0644);
    for (const mode_t mode : {0644, 0000}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(local("D").c_str(), mode), 0);
        const int rc = qor::testing::runUnprivileged([this] {
            if (syncTeam() != 0) return 1;
            return host.states[qor::u16(local("D"))] == State_Error ? 0 : 2;
        });
        ::chmod(local("D").c_str(), 0755);
        EXPECT_EQ(rc, 0) << "1: the sync failed, 2: the folder does not show as failed";
        EXPECT_EQ(serverBytes("D/a.txt"), "alpha");
        EXPECT_EQ(serverBytes("D/sub/b.txt"), "beta");
        EXPECT_EQ(readLocal("D/sub/b.txt"), "beta");
    }
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

// The storage answers with other bytes of the right size (another server behind the
// address): the download does not match the item's SHA-1, so nothing is replaced or
// placed, and it is tried again.
TEST_F(FullSyncTest, ADownloadThatIsNotTheItemsBytesReplacesNothingAndIsRetried) {
    seedFiles({{"edited.txt", "version 1"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"edited.txt", "version 2"}, {"new.txt", "new bytes"}});
    ASSERT_GT(cloud.addFault(callFault("downloadFile", "substitute", 2)), 0);
    cloud.counters(true);
    EXPECT_EQ(syncTeam(), kSyncHttpError);
    EXPECT_EQ(cloud.count("downloadFile"), 2);
    EXPECT_EQ(readLocal("edited.txt"), "version 1");
    EXPECT_FALSE(fs::exists(local("new.txt")));
    EXPECT_EQ(host.mem.retryTasks.size(), 2u);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("edited.txt"), "version 2");
    EXPECT_EQ(readLocal("new.txt"), "new bytes");
    EXPECT_EQ(inStep(), "");
}

// Every write of a record whose path begins with "refused" fails while `on` (a full disk,
// a damaged database), through triggers in the folder database itself.
void refuseRecordWrites(const std::string& folder, bool on) {
    FolderDB db;
    int64_t id = 0;
    ASSERT_EQ(db.checkGroupId(qor::u16(folder), &id), 0);
    const char* sql = on ? "CREATE TRIGGER refuse_insert BEFORE INSERT ON files_table WHEN NEW.localPath GLOB "
                           "'refused*' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                           "CREATE TRIGGER refuse_update BEFORE UPDATE ON files_table WHEN NEW.localPath GLOB "
                           "'refused*' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         : "DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;";
    ASSERT_EQ(sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
}

// A record that cannot be written fails its item: the round reports the failure and the
// item shows as failed, never done; once the database takes writes again the next full
// sync records it.
TEST_F(FullSyncTest, AnItemWhoseRecordCannotBeWrittenIsNeverReportedDone) {
    struct Case {
        const char* name;
        const char* path;
        std::function<void()> change;
        bool feed;  // carried by the event feed rather than a full sync
    };
    const Case cases[] = {
        {"download", "refused-new.txt", [this] { seedFiles({{"refused-new.txt", "new"}}); }, false},
        {"server folder for a local one", "refused-local", [this] { fs::create_directories(local("refused-local")); },
         false},
        {"feed: a new server folder", "refused-feed", [this] { cloud.makeFolder(kTeam, "refused-feed"); }, true},
        {"feed: a new server file", "refused-feed.txt", [this] { seedFiles({{"refused-feed.txt", "feed"}}); }, true},
    };
    seedFiles({{"a.txt", "a"}});
    ASSERT_EQ(syncTeam(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refuseRecordWrites(team, true);
        c.change();
        host.states.clear();
        if (c.feed) {
            // The feed's condensed "created" of the item, as the round hands it over.
            SyncController controller(host, kTeam, qor::u16(team));
            ASSERT_EQ(controller.checkGroupId(), 0);
            AppSyncContext context(host);
            EXPECT_EQ(controller.doSyncFileDown(kEventCreate, kEventCreate, cloud.fileIdOf(kTeam, c.path), 0, &context),
                      kSyncSqliteError);
            EXPECT_TRUE(controller.leftWorkUndone());
        } else {
            EXPECT_EQ(syncTeam(), kSyncSqliteError);
        }
        EXPECT_EQ(host.states[qor::u16(local(c.path))], State_Error);
        refuseRecordWrites(team, false);
        ASSERT_EQ(syncTeam(), 0);
        EXPECT_EQ(inStep(), "");
    }
}

TEST_F(FullSyncTest, NothingIsWrittenThroughOrDeletedBehindALinkInPlaceOfAFolder) {
    seedFiles({{"docs/a.txt", "alpha"}});
    ASSERT_EQ(syncTeam(), 0);
    const std::string outside = env.root() + "/outside";
    fs::create_directories(outside);
    fs::remove_all(local("docs"));
    fs::create_directory_symlink(outside, local("docs"));
    ASSERT_TRUE(cloud.putFile(kTeam, "docs/new.txt", "new") > 0);

    EXPECT_EQ(syncTeam(), 0);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(serverBytes("docs/a.txt"), "alpha");
}

TEST_F(FullSyncTest, AListingThatIgnoresItsOffsetEndsWithAnError) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 60; ++i) files["f" + std::to_string(i)] = bytesOf(i);
    seedFiles(files);
    cloud.addFault(callFault("listFiles", "ignoreOffset", 0));
    EXPECT_EQ(syncTeam(), kSyncServerError);
    EXPECT_LT(cloud.count("listFiles"), 5);
}

TEST_F(FullSyncTest, FirstSyncIntoANonEmptyFolderKeepsEveryLocalFile) {
    seedFiles({{"same.txt", "identical"}, {"differs.txt", "server version"}, {"dir/inner.txt", "server inner"}});
    writeLocal("same.txt", "identical");
    writeLocal("differs.txt", "local version");
    writeLocal("dir/inner.txt", "local inner");
    writeLocal("dir/mine.txt", "only mine");
    cloud.counters(true);

    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("differs.txt"), "server version");
    EXPECT_EQ(serverBytes("dir/mine.txt"), "only mine");
    EXPECT_EQ(cloud.count("downloadFile"), 2);  // same.txt matched by its bytes
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, DeletingALocalFolderKeepsTheOnlineDocumentsItsServerFolderHolds) {
    seedFiles({{"d/a.txt", "a"}, {"d/notes.qdoc", "online"}, {"e/b.txt", "b"}});
    ASSERT_EQ(syncTeam(), 0);
    fs::remove_all(local("d"));
    fs::remove_all(local("e"));
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(serverBytes("d/notes.qdoc"), "online");
    EXPECT_EQ(serverBytes("d/a.txt"), "<none>");
    EXPECT_EQ(cloud.idOf(kTeam, "e"), -404);
    EXPECT_TRUE(fs::is_directory(local("d")));
}

TEST_F(FullSyncTest, OnlineDocumentsAreNeverDownloaded) {
    seedFiles({{"notes.qdoc", "online"}, {"sheet.qxls", "online"}, {"plain.txt", "plain"}});
    cloud.counters(true);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_FALSE(fs::exists(local("notes.qdoc")));
    EXPECT_FALSE(fs::exists(local("sheet.qxls")));
    EXPECT_EQ(cloud.count("downloadFile"), 1);
    EXPECT_EQ(cloud.count("deleteFile"), 0);
    EXPECT_EQ(serverBytes("notes.qdoc"), "online");
}

TEST_F(FullSyncTest, AConnectionResetMidDownloadLeavesNoTemporaryFile) {
    seedFiles({{"big.bin", std::string(200000, 'x')}});
    cloud.addFault(callFault("downloadFile", "truncate", 1));
    ASSERT_EQ(syncTeam(), kSyncHttpTransportBase + 18);  // the failed action is the sync's result
    for (const auto& entry : fs::directory_iterator(team)) {
        EXPECT_EQ(entry.path().string().find(".qorsync.tmp"), std::string::npos) << entry.path();
    }
    FolderDB db;
    int64_t id = kTeam;
    ASSERT_EQ(db.checkGroupId(qor::u16(team), &id), 0);
    SyncedFile row;
    EXPECT_EQ(db.files().findByPath(std::string("big.bin"), &row), 0);
    EXPECT_EQ(row.localSyncedStatus, kSyncedDownloadFailed);
    db.close();

    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, ServerMovesAndRenamesMoveUnchangedCopies) {
    seedFiles({{"old/inner.txt", "inner"}, {"name.txt", "n"}});
    ASSERT_EQ(syncTeam(), 0);
    const int64_t folder = cloud.idOf(kTeam, "old");
    const int64_t file = cloud.fileIdOf(kTeam, "name.txt");  // renames go by fileid
    ASSERT_EQ(cloud.call("PUT", "/api/v3/groups/100/files/" + std::to_string(folder), "sid-ann",
                         R"({"fname": "renamed"})").status, 200);
    ASSERT_EQ(cloud.call("PUT", "/api/v3/groups/100/files/" + std::to_string(file), "sid-ann",
                         R"({"fname": "other.txt"})").status, 200);
    cloud.counters(true);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("renamed/inner.txt"), "inner");
    EXPECT_EQ(readLocal("other.txt"), "n");
    EXPECT_EQ(cloud.count("downloadFile"), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, AnUploadWhoseCreationReplyLacksAnIdRecordsNothing) {
    ASSERT_EQ(syncTeam(), 0);
    writeLocal("up.txt", "uploaded once");
    cloud.addFault(omitted("createFile", "id", 1));
    ASSERT_EQ(syncTeam(), kSyncInvalidJson);  // the failed action is the sync's result
    {
        FolderDB db;
        int64_t id = kTeam;
        ASSERT_EQ(db.checkGroupId(qor::u16(team), &id), 0);
        std::vector<SyncedFile> rows;
        EXPECT_EQ(db.files().getAll(rows), 0);
        for (const SyncedFile& row : rows) EXPECT_NE(row.id, -404);
        SyncedFile row;
        EXPECT_EQ(db.files().findByPath(std::string("up.txt"), &row), 0);
        EXPECT_EQ(row.id, -404);
    }
    // The next sync finds the item the server did create and matches it by its bytes.
    cloud.counters(true);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(cloud.count("uploadFile_put"), 0);
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, ARefusedDownloadWritesNothingAndKeepsTheUsersEdit) {
    seedFiles({{"refused.txt", "secret"}, {"edited.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    editLocal("edited.txt", "my edit");
    seedFiles({{"edited.txt", "v2"}, {"new.txt", "new"}});
    cloud.addFault(refuse("getDownloadInfo", "permissionDenied", 0));
    ASSERT_EQ(syncTeam(), kSyncPermissionDenied);  // the failed action is the sync's result
    EXPECT_FALSE(fs::exists(local("new.txt")));
    EXPECT_TRUE(host.mem.retryTasks.size() >= 1);  // the refused downloads are tried again
    cloud.clearFaults();
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("new.txt"), "new");
    EXPECT_EQ(inStep(), "");
}

TEST_F(FullSyncTest, ACrashBetweenSettingTheOldCopyAsideAndPlacingTheNewOneLosesNothing) {
    seedFiles({{"swap.txt", "v1"}});
    ASSERT_EQ(syncTeam(), 0);
    seedFiles({{"swap.txt", "v2 from server"}});
    ASSERT_NO_FATAL_FAILURE(syncKilledAt("download.afterSetAside"));
    EXPECT_FALSE(fs::exists(local("swap.txt")));  // the old copy was set aside, the new one never came

    // The restarted engine's full sync clears its temporaries; the record says the
    // copy is unfinished, so it downloads, never deletes.
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(readLocal("swap.txt"), "v2 from server");
    EXPECT_EQ(serverBytes("swap.txt"), "v2 from server");
    EXPECT_EQ(inStep(), "");
}

// The user writes a file of a name the server holds while the sync's first download runs:
// that file's own download, or one still to come.
TEST_F(FullSyncTest, AFileTheUserCreatesWhileDownloadsRunIsKeptBesideTheServers) {
    for (const std::string first : {"b.txt", "a.bin"}) {
        SCOPED_TRACE(first);
        const std::string folder = "at-" + first + "/";
        seedFiles({{folder + first, first == "b.txt" ? "from server" : "first download"},
                   {folder + "b.txt", "from server"}});
        bool created = false;
        qor::setCrashPointHook("download.afterTransfer", [&] {
            if (created) return;
            created = true;
            writeLocal(folder + "b.txt", "the user's own b.txt in " + folder);
        });
        EXPECT_EQ(syncTeam(), kSyncModifiedWhileDownloading);  // the failed action is the sync's result
        qor::clearCrashPoints();
        ASSERT_TRUE(created);
        EXPECT_EQ(readLocal(folder + "b.txt"), "the user's own b.txt in " + folder);
        ASSERT_EQ(syncTeam(), 0);
        EXPECT_EQ(readLocal(folder + "b.txt"), "from server");  // the user's is a conflict copy
        EXPECT_EQ(inStep(), "");
    }
}

TEST_F(FullSyncTest, NamesUpToTheFileNameLimitDownload) {
    std::string wide;
    while (wide.size() + 3 <= 255) wide += "同";
    const std::map<std::string, std::string> files = {
        {"New/" + std::string(245, 'n') + ".txt", "245 bytes and more"}, {"New/" + std::string(255, 'm'), "255"},
        {"New/" + wide, "wide"}};
    seedFiles(files);
    ASSERT_EQ(syncTeam(), 0);
    for (const auto& [path, bytes] : files) EXPECT_EQ(readLocal(path), bytes);
    EXPECT_EQ(inStep(), "");
}

// A restart finds the temporary files a killed engine left; only those whose target the
// records hold are its own. Files the user named alike stay.
TEST_F(FullSyncTest, OnlyTheEnginesOwnTemporaryFilesAreRemoved) {
    const std::string longName(250, 'l');
    seedFiles({{"a.txt", "a"}, {"d/" + longName, "long"}});
    ASSERT_EQ(syncTeam(), 0);
    const std::vector<std::string> own = {temporaryNameOf("a.txt", 1), "d/" + temporaryNameOf(longName, 2)};
    const std::vector<std::string> users = {"mine.qorsync.tmp", "report.docx.1a2b.qorsync.tmp",
                                            "d/" + temporaryNameOf("a.txt", 3)};
    for (const std::string& path : own) std::ofstream(local(path)) << "engine leftover";
    for (const std::string& path : users) std::ofstream(local(path)) << "the user's";
    ASSERT_EQ(syncTeam(), 0);
    for (const std::string& path : own) EXPECT_FALSE(fs::exists(local(path))) << path;
    for (const std::string& path : users) EXPECT_EQ(readLocal(path), "the user's") << path;
    EXPECT_EQ(inStep(kTeam, std::string(), {users.begin(), users.end()}), "");
}

// Downloads of new files killed after their transfer leave temporary files and no
// records: the next full sync removes them all the same (a name cut to fit too).
TEST_F(FullSyncTest, TheTemporariesOfKilledFirstDownloadsAreRemovedByTheNextSync) {
    const std::string longName(250, 'l');
    seedFiles({{"d/" + longName, "long"}, {"new.txt", "from server"}});
    auto temporaries = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(team)) {
            if (entry.path().filename().string().find(".qorsync.tmp") != std::string::npos) found.push_back(entry.path());
        }
        return found;
    };
    for (int hit : {1, 2}) {  // killed in the first download, then in the second
        ASSERT_NO_FATAL_FAILURE(syncKilledAt("download.afterTransfer", hit));
        // Named as at a crash hours ago: no later download of the file takes that name.
        const std::vector<fs::path> left = temporaries();
        ASSERT_FALSE(left.empty());
        for (const fs::path& temporary : left) {
            bool cut = false;
            const std::string target = temporaryTargetOf(temporary.filename().string(), &cut);
            fs::rename(temporary, temporary.parent_path() / temporaryNameOf(target, qor::unixSecondsNow() + 0x8000));
        }
    }
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(temporaries(), std::vector<fs::path>());
    EXPECT_EQ(readLocal("new.txt"), "from server");
    EXPECT_EQ(readLocal("d/" + longName), "long");
    EXPECT_EQ(inStep(), "");
}

// Moves and renames made while no engine ran: the full sync finds each moved file by its
// size and time, and a moved folder by its files, and the server item follows it, so
// ids and histories stay.
TEST_F(FullSyncTest, MovesMadeWhileStoppedAreServerMovesOfTheSameItems) {
    seedFiles({{"a.txt", "a"}, {"docs/b.txt", "b"}, {"docs/c.txt", "c"}, {"tree/x.txt", "x"},
               {"tree/sub/y.txt", "y"}, {"dest/keep.txt", "k"}});
    ASSERT_EQ(syncTeam(), 0);
    const std::map<std::string, std::string> moves = {{"a.txt", "dest/a-renamed.txt"},
                                                      {"docs/b.txt", "b.txt"},
                                                      {"docs/c.txt", "new/c.txt"},
                                                      {"tree", "dest/tree2"}};
    std::map<std::string, int64_t> ids;
    for (const auto& [from, to] : moves) ids[to] = cloud.idOf(kTeam, from);
    ids["dest/tree2/sub/y.txt"] = cloud.idOf(kTeam, "tree/sub/y.txt");
    for (const auto& [from, to] : moves) {
        fs::create_directories(fs::path(local(to)).parent_path());
        fs::rename(local(from), local(to));
    }
    ASSERT_EQ(syncTeam(), 0);
    for (const auto& [path, id] : ids) EXPECT_EQ(cloud.idOf(kTeam, path), id) << path;
    EXPECT_EQ(cloud.count("deleteFile"), 0);
    EXPECT_EQ(inStep(), "");
    cloud.counters(true);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(transfers(), 0);
}

// A file replaced by a folder of its name, and a folder by a file, while no engine ran:
// the user's new item takes the server's place while that is as recorded; where the
// server changed too, both are kept.
TEST_F(FullSyncTest, AnItemReplacedByOneOfTheOtherKindReplacesItOnTheServer) {
    seedFiles({{"x", "a file named x"}, {"d/a.txt", "a"}, {"d/e/b.txt", "b"}, {"f/a.txt", "fa"}});
    ASSERT_EQ(syncTeam(), 0);
    fs::remove(local("x"));
    writeLocal("x/inner.txt", "inner");
    fs::remove_all(local("d"));
    writeLocal("d", "a file named d");
    fs::remove_all(local("f"));
    writeLocal("f", "a file named f");
    seedFiles({{"f/new.txt", "new in f"}});
    ASSERT_EQ(syncTeam(), 0);
    const auto tree = cloud.tree(kTeam);
    ASSERT_TRUE(tree.count("x") && tree.count("d"));
    EXPECT_TRUE(tree.at("x").folder);
    EXPECT_EQ(serverBytes("x/inner.txt"), "inner");
    EXPECT_FALSE(tree.at("d").folder);
    EXPECT_EQ(serverBytes("d"), "a file named d");
    EXPECT_EQ(tree.count("d/a.txt"), 0u);
    EXPECT_EQ(readLocal("f/new.txt"), "new in f");  // both changed: the server's folder stays
    EXPECT_EQ(inStep(), "");  // and the user's f is a conflict copy
    cloud.counters(true);
    ASSERT_EQ(syncTeam(), 0);
    EXPECT_EQ(transfers(), 0);
}

class GroupFolderTest : public SyncScenario {};

TEST_F(GroupFolderTest, AGroupFolderFollowsTheServerNameAndAForeignFolderIsSkipped) {
    seedFiles({{"t.txt", "team"}});
    fs::remove_all(team);  // the engine makes the folder of a new group itself
    std::vector<GroupFolder> folders;
    ASSERT_EQ(syncGroupList(host, folders), 0);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(qor::u8(folders[0].path), team);
    EXPECT_TRUE(folders[0].sync);

    ASSERT_EQ(syncTeam(), 0);  // binds the folder to the group
    cloud.seed(R"({"groups": [{"id": 100, "name": "Team & Co"}]})");
    folders.clear();
    ASSERT_EQ(syncGroupList(host, folders), 0);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].renamed);
    EXPECT_EQ(qor::u8(folders[0].path), root + "/Team & Co");
    EXPECT_EQ(readBytes(root + "/Team & Co/t.txt"), "team");

    // A folder bound to group 200 is left alone when group 200 is not configured, and a
    // plain folder of the user's gets no database.
    fs::create_directories(root + "/Other");
    ASSERT_EQ(syncGroup(200, root + "/Other"), 0);
    fs::create_directories(root + "/Mine");
    folders.clear();
    ASSERT_EQ(syncGroupList(host, folders), 0);
    for (const GroupFolder& folder : folders) {
        if (folder.groupId == 200) {
            EXPECT_FALSE(folder.sync);
        }
    }
    EXPECT_FALSE(fs::exists(root + "/Mine/.qorwork_sync"));
}

TEST_F(GroupFolderTest, AServerGroupNameThatIsNoFolderNameGetsNoFolder) {
    cloud.seed(R"({"groups": [{"id": 100, "name": ".."}]})");
    fs::remove_all(team);
    std::vector<GroupFolder> folders;
    ASSERT_EQ(syncGroupList(host, folders), 0);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_FALSE(folders[0].sync);
    EXPECT_TRUE(fs::is_empty(root));
}


class LocalChangeTest : public SyncScenario {
protected:
    void applyQueued(std::vector<ChangeEntry> entries) {
        AppSyncContext context(host);
        processLocalChanges(host, entries, context);
    }
};

TEST_F(LocalChangeTest, QueuedNewAndChangedFilesReachTheirGroup) {
    seedFiles({{"docs/a.txt", "alpha"}});
    ASSERT_EQ(syncTeam(), 0);
    writeLocal("docs/new.txt", "queued new");
    writeLocal("fresh/deep/n.txt", "queued deep");
    editLocal("docs/a.txt", "queued edit");
    const int64_t now = qor::unixSecondsNow();
    applyQueued({{now, 1, u"Team/docs/new.txt"}, {now, 1, u"Team/fresh/deep/n.txt"}, {now, 3, u"Team/docs/a.txt"},
                 {now, 1, u"loose.txt"}});
    EXPECT_EQ(serverBytes("docs/new.txt"), "queued new");
    EXPECT_EQ(serverBytes("fresh/deep/n.txt"), "queued deep");
    EXPECT_EQ(serverBytes("docs/a.txt"), "queued edit");
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalChangeTest, TheOwnWriteFilterNeverDropsAUsersEditInsideItsWindow) {
    seedFiles({{"a.txt", "from server"}, {"b.txt", "from server too"}});
    ASSERT_EQ(syncTeam(), 0);  // both paths are now the engine's own writes
    const int64_t now = qor::unixSecondsNow();
    ASSERT_TRUE(host.watchIgnoredTime(qor::u16(local("a.txt"))).has_value());
    editLocal("a.txt", "user saved right after the download");
    cloud.counters(true);
    applyQueued({{now, 3, u"Team/a.txt"}, {now, 3, u"Team/b.txt"}});
    EXPECT_EQ(serverBytes("a.txt"), "user saved right after the download");
    EXPECT_EQ(cloud.count("uploadFile_put"), 1);  // b.txt was the engine's own write
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalChangeTest, TheOwnWriteFilterNeverDropsAUsersDeletionOrMoveInsideItsWindow) {
    seedFiles({{"deleted.txt", "d"}, {"moved.txt", "m"}, {"Sub/keep.txt", "k"}});
    ASSERT_EQ(syncTeam(), 0);  // every path is now the engine's own write
    const int64_t id = cloud.idOf(kTeam, "moved.txt");
    fs::remove(local("deleted.txt"));
    fs::rename(local("moved.txt"), local("Sub/moved.txt"));
    const int64_t now = qor::unixSecondsNow();
    applyQueued({{now, 2, u"Team/deleted.txt"}, {now, 4, u"Team/moved.txt"}, {now, 5, u"Team/Sub/moved.txt"}});
    EXPECT_EQ(cloud.idOf(kTeam, "deleted.txt"), -404);
    EXPECT_EQ(cloud.idOf(kTeam, "Sub/moved.txt"), id);
    EXPECT_EQ(inStep(), "");
}

TEST_F(LocalChangeTest, AFileMovedIntoAFolderInOneBatchIsAServerMoveOfTheSameItem) {
    seedFiles({{"move-me.txt", "m"}, {"Sub/keep.txt", "k"}, {"also.txt", "a"}});
    ASSERT_EQ(syncTeam(), 0);
    host.ignored.clear();
    const int64_t moved = cloud.idOf(kTeam, "move-me.txt");
    const int64_t also = cloud.idOf(kTeam, "also.txt");
    fs::rename(local("move-me.txt"), local("Sub/move-me.txt"));
    fs::create_directories(local("Fresh"));
    fs::rename(local("also.txt"), local("Fresh/also.txt"));
    cloud.counters(true);
    const int64_t now = qor::unixSecondsNow();
    // As the watcher reports them: the target folders' own changes come with the moves.
    applyQueued({{now, 4, u"Team/move-me.txt"}, {now, 5, u"Team/Sub/move-me.txt"}, {now, 3, u"Team/Sub"},
                 {now, 1, u"Team/Fresh"}, {now, 4, u"Team/also.txt"}, {now, 5, u"Team/Fresh/also.txt"},
                 {now, 3, u"Team/Fresh"}});
    EXPECT_EQ(cloud.idOf(kTeam, "Sub/move-me.txt"), moved);
    EXPECT_EQ(cloud.idOf(kTeam, "Fresh/also.txt"), also);
    EXPECT_EQ(cloud.count("uploadFile_put"), 0);
    EXPECT_EQ(inStep(), "");
}

// Counts the listings of each folder: what walking a folder's files costs.
class ListingCounter : public qor::FileSystemWrapper {
public:
    ListingCounter() : FileSystemWrapper(qor::defaultFileSystem()) {}

    uint32_t listDirectory(const qor::FsPath& path, std::vector<qor::DirEntry>* out) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++listings_[path.native()];
        }
        return FileSystemWrapper::listDirectory(path, out);
    }

    int listings(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return listings_[path];
    }

private:
    std::mutex mutex_;
    std::map<std::string, int> listings_;
};

// The watcher reports a folder the engine made as added, and as modified while the
// engine writes into it, long after it made it: the folder is passed over like the
// engine's own files, never walked file by file as a user's new folder. A folder the
// user makes, also inside the engine's new folder or at the same path right after the
// engine made it, is the user's.
TEST_F(LocalChangeTest, TheEnginesOwnNewFolderIsPassedOverAndTheUsersIsNot) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 20; ++i) {
        files["New/f" + std::to_string(i) + ".txt"] = "n" + std::to_string(i);
        files["New/Deep/g" + std::to_string(i) + ".txt"] = "d" + std::to_string(i);
    }
    files["Again/a.txt"] = "a";
    files["Still/s.txt"] = "s";
    seedFiles(files);
    ASSERT_EQ(syncTeam(), 0);  // the engine made New, New/Deep and Again just now
    ASSERT_TRUE(host.watchIgnoredTime(qor::u16(local("New"))).has_value());
    const int64_t made = *host.watchIgnoredTime(qor::u16(local("New")));
    // The user's: a folder of their own, one inside New, and Again taken away and
    // replaced by another folder of that name.
    fs::create_directories(local("Mine"));
    writeLocal("Mine/m.txt", "mine");
    fs::create_directories(local("New/Yours"));
    writeLocal("New/Yours/y.txt", "yours");
    fs::remove_all(local("Again"));
    fs::create_directories(local("Again"));
    writeLocal("Again/b.txt", "replaced");
    cloud.counters(true);
    ListingCounter counter;
    qor::ScopedFileSystem use(&counter);
    std::vector<ChangeEntry> entries = {{made, 1, u"Team/New"}, {made, 1, u"Team/New/Deep"}, {made, 1, u"Team/Again"}};
    for (const auto& [path, bytes] : files) entries.push_back({made, 1, u"Team/" + qor::u16(path)});
    // Later writes into the folders, past the own-write window.
    entries.insert(entries.end(), {{made + 30, 3, u"Team/New"}, {made + 30, 3, u"Team/New/Deep"},
                                   {made + 30, 1, u"Team/Mine"}, {made + 30, 1, u"Team/New/Yours"},
                                   {made + 1, 2, u"Team/Again"}, {made + 1, 1, u"Team/Again"}});
    applyQueued(entries);
    EXPECT_EQ(serverBytes("Mine/m.txt"), "mine");
    EXPECT_EQ(serverBytes("New/Yours/y.txt"), "yours");
    EXPECT_EQ(serverBytes("Again/b.txt"), "replaced");
    // The engine's folders were listed no more than Still, which no change names;
    // the user's folders were walked.
    const int still = counter.listings(local("Still"));
    EXPECT_EQ(counter.listings(local("New")), still);
    EXPECT_EQ(counter.listings(local("New/Deep")), still);
    EXPECT_GT(counter.listings(local("New/Yours")), still);
    EXPECT_GT(counter.listings(local("Mine")), still);
    EXPECT_EQ(cloud.count("uploadFile_put"), 3);
}

// The watcher reports the folders and files the engine made as added; the user's rename
// or move right after the sync comes in the same batch and is merged with them.
TEST_F(LocalChangeTest, ARenameMergedWithTheEnginesOwnAddedIsARenameOfTheSameItem) {
    seedFiles({{"Old/Sub/a.txt", "a"}, {"Out/move-out.txt", "m"}});
    ASSERT_EQ(syncTeam(), 0);
    host.ignored.clear();
    const int64_t folder = cloud.idOf(kTeam, "Old");
    const int64_t file = cloud.idOf(kTeam, "Out/move-out.txt");
    fs::rename(local("Old"), local("New"));
    fs::rename(local("Out/move-out.txt"), local("move-out.txt"));
    cloud.counters(true);
    const int64_t now = qor::unixSecondsNow();
    applyQueued({{now, 1, u"Team/Old"}, {now, 1, u"Team/Old/Sub"}, {now, 1, u"Team/Old/Sub/a.txt"},
                 {now, 1, u"Team/Out"}, {now, 1, u"Team/Out/move-out.txt"},
                 {now, 4, u"Team/Old"}, {now, 5, u"Team/New"},
                 {now, 4, u"Team/Out/move-out.txt"}, {now, 5, u"Team/move-out.txt"}});
    EXPECT_EQ(cloud.idOf(kTeam, "New"), folder);
    EXPECT_EQ(cloud.idOf(kTeam, "move-out.txt"), file);
    EXPECT_EQ(cloud.count("uploadFile_put"), 0);
    EXPECT_EQ(inStep(), "");
}

// A file moved into or out of a folder the watcher had not begun to watch yet (the engine
// made it a moment before) comes as a bare "removed" of its old path and a bare "added"
// of its new one, or only as the "added". The synced copy is recognised at its new path
// and the change is the item's server move, in either order of the entries.
TEST_F(LocalChangeTest, AMoveWhoseRenamePairTheWatcherMissedIsAServerMoveOfTheSameItem) {
    for (const bool addedFirst : {false, true}) {
        SCOPED_TRACE(addedFirst ? "added first" : "removed first");
        seedFiles({{"Out/move-out.txt", "out"}, {"move-in.txt", "in"}, {"Into/stay.txt", "stay"}});
        ASSERT_EQ(syncTeam(), 0);
        host.ignored.clear();
        const int64_t out = cloud.idOf(kTeam, "Out/move-out.txt");
        const int64_t in = cloud.idOf(kTeam, "move-in.txt");
        fs::rename(local("Out/move-out.txt"), local("move-out.txt"));
        fs::rename(local("move-in.txt"), local("Into/move-in.txt"));
        cloud.counters(true);
        const int64_t now = qor::unixSecondsNow();
        std::vector<ChangeEntry> entries = {{now, 1, u"Team/Out"}, {now, 1, u"Team/Into"},
                                            {now, 2, u"Team/move-in.txt"}, {now, 1, u"Team/Into/stay.txt"}};
        const std::vector<ChangeEntry> added = {{now, 1, u"Team/move-out.txt"}, {now, 1, u"Team/Into/move-in.txt"}};
        entries.insert(addedFirst ? entries.begin() : entries.end(), added.begin(), added.end());
        applyQueued(entries);
        EXPECT_EQ(cloud.idOf(kTeam, "move-out.txt"), out);
        EXPECT_EQ(cloud.idOf(kTeam, "Into/move-in.txt"), in);
        EXPECT_EQ(cloud.count("uploadFile_put"), 0);
        EXPECT_EQ(cloud.count("deleteFile"), 0);
        EXPECT_EQ(inStep(), "");
        for (const char* path : {"Out", "Into", "move-out.txt"}) {
            fs::remove_all(local(path));
            cloud.removePath(kTeam, path);
        }
        ASSERT_EQ(syncTeam(), 0);
        ASSERT_EQ(inStep(), "");
    }
}

// A new file whose size and time match two synced copies that are both gone is no move:
// it goes up as a new item, and neither item (nor its history) is taken for it.
TEST_F(LocalChangeTest, AnAddedFileMatchingTwoGoneSyncedCopiesIsANewItem) {
    seedFiles({{"a/x.txt", "aaaa"}, {"b/x.txt", "bbbb"}});
    ASSERT_EQ(syncTeam(), 0);
    host.ignored.clear();
    const int64_t a = cloud.idOf(kTeam, "a/x.txt");
    const int64_t b = cloud.idOf(kTeam, "b/x.txt");
    // Both copies carry one time, as their records say.
    fs::last_write_time(local("b/x.txt"), fs::last_write_time(local("a/x.txt")));
    {
        FolderDB db;
        int64_t id = kTeam;
        ASSERT_EQ(db.checkGroupId(qor::u16(team), &id), 0);
        qor::FileInfo info;
        ASSERT_EQ(qor::fileSystem().getInfo(qor::u16(local("b/x.txt")), &info), 0u);
        SyncedFile row;
        ASSERT_EQ(db.files().findByPath(std::string("b/x.txt"), &row), 0);
        row.localSyncedDate = static_cast<int64_t>(info.lastWriteTime);
        ASSERT_EQ(db.files().save_synced_file(row), 0);
    }
    fs::create_directories(local("c"));
    fs::rename(local("a/x.txt"), local("c/x.txt"));
    fs::remove(local("b/x.txt"));
    const int64_t now = qor::unixSecondsNow();
    applyQueued({{now, 1, u"Team/c"}, {now, 1, u"Team/c/x.txt"}, {now, 2, u"Team/a/x.txt"}, {now, 2, u"Team/b/x.txt"}});
    EXPECT_EQ(serverBytes("c/x.txt"), "aaaa");
    EXPECT_NE(cloud.idOf(kTeam, "c/x.txt"), a);
    EXPECT_NE(cloud.idOf(kTeam, "c/x.txt"), b);
    EXPECT_EQ(inStep(), "");
}

// A group folder that cannot be read is never shown as in step: its states stay.
TEST_F(LocalChangeTest, AGroupFolderThatCannotBeReadKeepsItsStates) {
    seedFiles({{"a.txt", "a"}});
    ASSERT_EQ(syncTeam(), 0);
    host.states.clear();
    SyncController controller(host, kTeam, qor::u16(team));
    ASSERT_EQ(controller.checkGroupId(), 0);
    {
        qor::FaultInjectingFileSystem faults(&qor::fileSystem());
        qor::ScopedFileSystem useFaults(&faults);
        faults.failAlways(qor::FsOp::ListDirectory, qor::u16(team), qor::winerr::AccessDenied);
        controller.doComputeSyncStates(nullptr, nullptr, true);
    }
    EXPECT_TRUE(host.states.empty());
    controller.doComputeSyncStates(nullptr, nullptr, true);
    EXPECT_EQ(host.states[qor::u16(team)], State_OK);
    EXPECT_EQ(host.states[qor::u16(local("a.txt"))], State_OK);
}

TEST_F(LocalChangeTest, AFolderWithoutADatabaseIsMarkedNotSynced) {
    ASSERT_EQ(syncTeam(), 0);
    fs::create_directories(root + "/Plain");
    std::ofstream(root + "/Plain/y.txt") << "not a group's";
    applyQueued({{qor::unixSecondsNow(), 1, u"Plain/y.txt"}});
    EXPECT_EQ(host.states[qor::u16(root + "/Plain")], kStateNotSynced);
}

TEST_F(LocalChangeTest, AFolderNotBoundToAConfiguredGroupGetsNothing) {
    fs::create_directories(root + "/Other");
    ASSERT_EQ(syncGroup(200, root + "/Other"), 0);
    std::ofstream(root + "/Other/x.txt") << "not configured";
    cloud.counters(true);
    applyQueued({{qor::unixSecondsNow(), 1, u"Other/x.txt"}, {qor::unixSecondsNow(), 1, u"Plain/y.txt"}});
    EXPECT_EQ(cloud.count("requestUpload"), 0);
    EXPECT_FALSE(fs::exists(root + "/Plain/.qorwork_sync"));
}

TEST_F(LocalChangeTest, AServerFileIsNeverTakenForAFolder) {
    seedFiles({{"x", "a file named x"}});
    ASSERT_EQ(syncTeam(), 0);
    fs::remove(local("x"));
    writeLocal("x/inside.txt", "wants a folder x");
    SyncController controller(host, kTeam, qor::u16(team));
    ASSERT_EQ(controller.checkGroupId(), 0);
    CloudFile folder;
    EXPECT_NE(controller.doCreateFolderPath("x", &folder), 0);
    EXPECT_NE(controller.doUploadFile(qor::u16(local("x/inside.txt"))), 0);
    controller.closeLocalDB();
    EXPECT_EQ(serverBytes("x"), "a file named x");
    EXPECT_EQ(readLocal("x/inside.txt"), "wants a folder x");
}

class StopTest : public SyncScenario {};

TEST_F(StopTest, AStopDuringADownloadEndsItAtOnceAndLeavesNoTemporaryFile) {
    seedFiles({{"huge.bin", std::string(1 << 20, 'h')}});
    host.connection.setAbortFlag(&host.stop);
    constexpr std::chrono::milliseconds stall(60000);
    cloud.addFault(callFault("downloadFile", "stall", 1, stall.count()));
    std::thread worker([&] { syncTeam(); });
    ASSERT_TRUE(qor::testing::eventually([&] { return cloud.count("downloadFile") == 1; }, std::chrono::seconds(30)));
    const auto stopAt = std::chrono::steady_clock::now();
    host.stop = true;
    host.wake.stop();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, stall / 2) << "the stalled download was cut, not waited for";
    for (const auto& entry : fs::directory_iterator(team)) {
        EXPECT_EQ(entry.path().string().find(".qorsync.tmp"), std::string::npos) << entry.path();
    }
}

// On a clock that only moves when told, the thread's wait for a session ends by the stop
// alone (a wait that ignored it would never end).
TEST_F(StopTest, TheSyncThreadWaitingForASessionEndsAtOnce) {
    qor::FakeClock clock(qor::FakeClock::Mode::Manual);
    qor::ScopedClock useClock(clock);
    host.settings.sessionId.clear();
    std::thread worker([&] { doSyncThread(host); });
    clock.waitForSleepers(1);
    host.stop = true;
    host.wake.stop();
    worker.join();
}

TEST_F(StopTest, TheSyncThreadSyncsItsGroupsAndEndsAtOnceFromItsIntervalSleep) {
    seedFiles({{"thread.txt", "by the thread"}});
    fs::remove_all(team);
    std::thread worker([&] { doSyncThread(host); });
    EXPECT_TRUE(qor::testing::eventually([&] { return fs::exists(local("thread.txt")); }, std::chrono::seconds(30)));
    host.stop = true;
    host.wake.stop();
    worker.join();
    EXPECT_EQ(readLocal("thread.txt"), "by the thread");
    EXPECT_EQ(inStep(), "");
}

TEST_F(GroupFolderTest, AFolderBoundToAnotherGroupIsNeverTakenOver) {
    seedFiles({{"t.txt", "team"}});
    seedFiles({{"o.txt", "other"}}, 200);
    ASSERT_EQ(syncGroup(200, team), 0);  // "Team" now holds group 200's files
    std::vector<GroupFolder> folders;
    ASSERT_EQ(syncGroupList(host, folders), 0);
    // Group 100 gets no folder ("Team" is taken), group 200 is not configured.
    for (const GroupFolder& folder : folders) EXPECT_FALSE(folder.sync) << folder.groupId;
    EXPECT_EQ(syncTeam(), kSyncInvalidArguments);  // the group check refuses it
    EXPECT_FALSE(fs::exists(local("t.txt")));
    EXPECT_EQ(readLocal("o.txt"), "other");
}

}  // namespace
}  // namespace synctest
