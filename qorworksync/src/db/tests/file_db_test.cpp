/*
 * Runs the files_table operations against a real database file: rows are saved, read back by id,
 * path, parent or in bulk, then changed, removed or made to fail. Each test starts from a new,
 * empty database, so ids may repeat between tests. A lookup that finds nothing still returns
 * kSyncOk and marks the row with kMissingId, which is why the tests check both the return code and
 * the id. Error cases are provoked by raw SQL on the same connection.
 */
#include "qorworksync/src/db/file_db.h"

#include <gtest/gtest.h>

#include <tuple>

#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/db/tests/db_test_util.h"

using namespace qorsync;

namespace {

using FileDbTest = FolderDbTest;

// Reduces rows to their ids in the order received, so one comparison checks membership, count and
// order together.
std::vector<int64_t> ids(const std::vector<SyncedFile>& rows) {
    std::vector<int64_t> out;
    for (const SyncedFile& row : rows) out.push_back(row.id);
    return out;
}

TEST_F(FileDbTest, SavedRowReadsBackWithEveryColumn) {
    CloudFile f = cloudFile(11, 0, "report.docx");
    // Larger than 4294967295, so a size cut to 32 bits anywhere on the way to the table and back
    // would show.
    f.fsize = 5000000000LL;
    f.ctime = 100;
    f.mtime = 200;
    f.fver = 3;
    f.fsha = "sha";
    f.deleted = true;
    f.secure_guid = "guid";
    // Two different users, so that swapped creator and modifier columns cannot pass.
    f.creator.id = 7001;
    f.modifier.id = 7002;
    // The date also needs 64 bits, and the status is not the default 0, so a column left unwritten
    // would be noticed.
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(f, "docs/report.docx", 133000000000000000LL,
                                                        kSyncedUpdatePending)),
              kSyncOk);

    SyncedFile row;
    ASSERT_EQ(db_.files().findById(11, &row), kSyncOk);
    EXPECT_EQ(row.id, 11);
    // cloudFile sets fileid to id + 1000, here 11 + 1000.
    EXPECT_EQ(row.fileId, 1011);
    EXPECT_EQ(row.parentId, 0);
    EXPECT_EQ(row.fname, "report.docx");
    EXPECT_EQ(row.fsize, 5000000000LL);
    EXPECT_EQ(row.ftype, "file");
    EXPECT_EQ(row.ctime, 100);
    EXPECT_EQ(row.mtime, 200);
    EXPECT_EQ(row.fver, 3);
    EXPECT_EQ(row.fsha, "sha");
    EXPECT_TRUE(row.deleted);
    EXPECT_EQ(row.secure_guid, "guid");
    EXPECT_EQ(row.creator, "7001");
    EXPECT_EQ(row.modifier, "7002");
    EXPECT_EQ(row.localPath, "docs/report.docx");
    EXPECT_EQ(row.localSyncedDate, 133000000000000000LL);
    EXPECT_EQ(row.localSyncedStatus, kSyncedUpdatePending);
}

TEST_F(FileDbTest, SavingAnExistingIdUpdatesTheRowInPlace) {
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(5, 0, "a.txt"), "a.txt", 1, kSyncedPartial)), kSyncOk);
    // Same id 5, but with another parent, name, path, date and status: the save has to overwrite
    // all of them and leave a single row.
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(5, 9, "b.txt"), "x/b.txt", 2, kSyncedComplete)), kSyncOk);
    std::vector<SyncedFile> all;
    ASSERT_EQ(db_.files().getAll(all), kSyncOk);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].parentId, 9);
    EXPECT_EQ(all[0].fname, "b.txt");
    EXPECT_EQ(all[0].localPath, "x/b.txt");
    EXPECT_EQ(all[0].localSyncedDate, 2);
    EXPECT_EQ(all[0].localSyncedStatus, kSyncedComplete);
    // The sync columns alone read the same row.
    std::vector<SyncedState> states;
    ASSERT_EQ(db_.files().getStates(states), kSyncOk);
    ASSERT_EQ(states.size(), 1u);
    // The braces turn the enum constant into a plain int, matching the type of the field it is
    // compared with.
    EXPECT_EQ(std::tie(states[0].id, states[0].localPath, states[0].localSyncedDate, states[0].localSyncedStatus),
              std::make_tuple(int64_t{5}, std::string("x/b.txt"), int64_t{2}, int{kSyncedComplete}));
}

// Checks forEach against getAll, which serves as the reference for both the order of the rows and
// their contents.
TEST_F(FileDbTest, EveryRowIsHandedOnAsGetAllReadsIt) {
    CloudFile f = cloudFile(11, 3, "report.docx");
    f.fsha = "sha";
    f.secure_guid = "guid";
    f.creator.id = 7001;
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(f, "d/report.docx", 5, kSyncedConflict)), kSyncOk);
    CloudFile folder = cloudFile(3, 0, "d");
    folder.ftype = "folder";
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(folder, "d", 4, kSyncedComplete)), kSyncOk);
    // This row is stored but hidden from readers. It makes the count differ from the number of
    // rows handed on: 3 against 2.
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(kMissingId, 0, "ghost"), "ghost", 0, 0)), kSyncOk);

    std::vector<SyncedFile> all;
    ASSERT_EQ(db_.files().getAll(all), kSyncOk);
    std::vector<SyncedFile> handed;
    size_t count = 0;
    // The callback receives an rvalue, so it may move the row into its own storage instead of
    // copying the strings.
    ASSERT_EQ(db_.files().forEach([&handed](SyncedFile&& row) { handed.push_back(std::move(row)); }, &count),
              kSyncOk);
    EXPECT_EQ(count, 3u);  // counted before the rows are read: the invisible one too
    // Equal id lists also mean equal lengths, which the indexed comparison below relies on.
    ASSERT_EQ(ids(handed), ids(all));
    ASSERT_EQ(handed.size(), 2u);
    // SyncedFile has no comparison operator here, so the fields are tied together. A field added
    // to the struct has to be added to this list as well, or a difference in it goes unnoticed.
    const auto columns = [](const SyncedFile& r) {
        return std::tie(r.id, r.fileId, r.parentId, r.fname, r.fsize, r.ftype, r.ctime, r.mtime, r.fver, r.fsha,
                        r.deleted, r.secure_guid, r.creator, r.modifier, r.localPath, r.localSyncedDate,
                        r.localSyncedStatus);
    };
    for (size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(columns(handed[i]) == columns(all[i])) << all[i].id;
    EXPECT_EQ(db_.files().forEach([](SyncedFile&&) {}), kSyncOk);  // uncounted
}

TEST_F(FileDbTest, LookupsOfMissingRowsAndTheRoot) {
    SyncedFile row;
    // A leftover value from an earlier use of the row; the lookup must reset fields and not merely
    // fill in some of them.
    row.localPath = "stale";
    // Id 0 stands for the group's root folder. No row was saved for it, yet the lookup answers
    // with id 0 and default fields, not with kMissingId.
    ASSERT_EQ(db_.files().findById(0, &row), kSyncOk);
    EXPECT_EQ(row.id, 0);
    EXPECT_EQ(row.fileId, 0);
    EXPECT_EQ(row.parentId, 0);
    EXPECT_EQ(row.localPath, "");
    EXPECT_EQ(row.localSyncedStatus, kSyncedComplete);

    // An absent row is an answer, not an error: the code is kSyncOk and both ids become
    // kMissingId.
    ASSERT_EQ(db_.files().findById(77, &row), kSyncOk);
    EXPECT_EQ(row.id, kMissingId);
    EXPECT_EQ(row.fileId, kMissingId);
    ASSERT_EQ(db_.files().findByPath(std::string("nowhere.txt"), &row), kSyncOk);
    EXPECT_EQ(row.id, kMissingId);

    // Without a row to fill, the lookup has nowhere to put its answer and refuses the call.
    EXPECT_EQ(db_.files().findById(1, nullptr), kSyncInvalidArguments);
    EXPECT_EQ(db_.files().findByPath(std::string("a"), nullptr), kSyncInvalidArguments);
}

TEST_F(FileDbTest, FindsPathsHoldingQuotesAndWideText) {
    // The first two paths would end a quoted SQL literal early if they were pasted into the
    // statement text, and the third has bytes outside ASCII. All three must be matched as plain
    // data.
    const std::pair<int64_t, std::string> rows[] = {
        {1, "it's.txt"}, {2, "a\" OR 1=1 --.txt"}, {3, "\xE5\x86\xB2\xE7\xAA\x81/f.txt"}};
    for (const auto& [id, path] : rows) {
        ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(id, 0, path), path, 0, 0)), kSyncOk);
    }
    // Looking up only after all three are saved shows that each path finds its own row and no
    // other.
    for (const auto& [id, path] : rows) {
        SyncedFile row;
        ASSERT_EQ(db_.files().findByPath(path, &row), kSyncOk) << path;
        EXPECT_EQ(row.id, id) << path;
        // The wide-text overload must reach the same row as the UTF-8 one.
        ASSERT_EQ(db_.files().findByPath(qor::u16(path), &row), kSyncOk) << path;
        EXPECT_EQ(row.id, id) << path;
    }
}

TEST_F(FileDbTest, MissingIdRowsAreInvisibleAndGoAtTheNextOpening) {
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(kMissingId, 0, "ghost"), "ghost", 0, 0)), kSyncOk);
    SyncedFile row;
    ASSERT_EQ(db_.files().findByPath(std::string("ghost"), &row), kSyncOk);
    EXPECT_EQ(row.id, kMissingId);
    std::vector<SyncedFile> all;
    ASSERT_EQ(db_.files().getAll(all), kSyncOk);
    EXPECT_TRUE(all.empty());
    std::vector<SyncedState> states;
    ASSERT_EQ(db_.files().getStates(states), kSyncOk);
    EXPECT_TRUE(states.empty());
    // Raw SQL proves that the row really is in the table, so the empty results above come from the
    // reads leaving it out.
    EXPECT_EQ(queryText("SELECT count(*) FROM files_table"), "1");

    // Opening the folder again clears such rows; the delete for id -404 stands in
    // SettingsDB::createTable.
    ASSERT_EQ(db_.open(folder_), kSyncOk);
    EXPECT_EQ(queryText("SELECT count(*) FROM files_table"), "0");
}

// Expected walk from 0: its direct children 1, 2, 3 come first. Then folder 1 gives 4, 5, and its
// subfolder 4 gives 6 before the walk turns to folder 3, which gives 7. Row 8 has parent 99 and is
// never reached.
TEST_F(FileDbTest, ChildrenComeDirectFirstThenEachFolderDepthFirst) {
    // root(0): A(1, folder), f(2), B(3, folder); A: A1(4, folder), a(5); A1: x(6); B: b(7)
    const CloudFile files[] = {cloudFile(1, 0, "A", "folder"), cloudFile(2, 0, "f"),
                               cloudFile(3, 0, "B", "folder"), cloudFile(4, 1, "A1", "folder"),
                               cloudFile(5, 1, "a"),           cloudFile(6, 4, "x"),
                               cloudFile(7, 3, "b"),           cloudFile(8, 99, "elsewhere")};
    for (const CloudFile& f : files) ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(f, f.fname, 0, 0)), kSyncOk);

    std::vector<SyncedFile> rows;
    ASSERT_EQ(db_.files().getChildren(0, rows), kSyncOk);
    // Breadth first would put 7 before 6.
    EXPECT_EQ(ids(rows), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
    rows.clear();
    // Starting lower down, the result holds what is below folder 1 but not folder 1 itself.
    ASSERT_EQ(db_.files().getChildren(1, rows), kSyncOk);
    EXPECT_EQ(ids(rows), (std::vector<int64_t>{4, 5, 6}));
}

// Broken parent links must not make the walk endless. From 1 it finds 2, and inside 2 it finds 1
// again; that row is reported, but folder 1 is not entered a second time, giving 2, 1. Folder 3
// lists itself once.
TEST_F(FileDbTest, ChildrenOfAParentCycleEnd) {
    // 1 and 2 are folders inside each other; 3 is a folder inside itself.
    const CloudFile files[] = {cloudFile(1, 2, "one", "folder"), cloudFile(2, 1, "two", "folder"),
                               cloudFile(3, 3, "self", "folder")};
    for (const CloudFile& f : files) ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(f, f.fname, 0, 0)), kSyncOk);
    std::vector<SyncedFile> rows;
    ASSERT_EQ(db_.files().getChildren(1, rows), kSyncOk);
    EXPECT_EQ(ids(rows), (std::vector<int64_t>{2, 1}));
    rows.clear();
    ASSERT_EQ(db_.files().getChildren(3, rows), kSyncOk);
    EXPECT_EQ(ids(rows), (std::vector<int64_t>{3}));
}

// The new path keeps everything up to the last '/'. A backslash is no separator, so "dir\old.txt"
// is a single component and is replaced whole.
TEST_F(FileDbTest, RenameReplacesOnlyTheLastComponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/old.txt", "a/b/new.txt"},
        {"old.txt", "new.txt"},
        {"dir\\old.txt", "new.txt"},
    };
    int64_t id = 1;
    for (const auto& [before, after] : cases) {
        ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(id, 0, "old.txt"), before, 0, 0)), kSyncOk);
        SyncedFile row;
        ASSERT_EQ(db_.files().findById(id, &row), kSyncOk);
        ASSERT_EQ(db_.files().rename(row, "new.txt"), kSyncOk);
        // Read again from the table, so the check covers what was stored and not just the row
        // passed to rename.
        ASSERT_EQ(db_.files().findById(id, &row), kSyncOk);
        EXPECT_EQ(row.localPath, after) << before;
        EXPECT_EQ(row.fname, "new.txt");
        // Every case gets a row of its own; reusing the id would overwrite the previous one.
        ++id;
    }
}

TEST_F(FileDbTest, PathStatusAndRemovalUpdates) {
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(4, 0, "f"), "f", 0, kSyncedComplete)), kSyncOk);
    ASSERT_EQ(db_.files().updateSyncPath(4, "moved/f"), kSyncOk);
    // The path set just before must survive this update, as each call changes only its own column.
    ASSERT_EQ(db_.files().updateSyncStatus(4, kSyncedDeletePending), kSyncOk);
    SyncedFile row;
    ASSERT_EQ(db_.files().findById(4, &row), kSyncOk);
    EXPECT_EQ(row.localPath, "moved/f");
    EXPECT_EQ(row.localSyncedStatus, kSyncedDeletePending);
    ASSERT_EQ(db_.files().remove_synced_file(4), kSyncOk);
    ASSERT_EQ(db_.files().findById(4, &row), kSyncOk);
    // After the removal the id is looked up like one that never existed.
    EXPECT_EQ(row.id, kMissingId);
}

TEST_F(FileDbTest, FailedWritesReportSqliteError) {
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(4, 0, "f"), "f", 0, 0)), kSyncOk);
    SyncedFile row;
    // Fetched while the table is still writable, because rename takes a whole row.
    ASSERT_EQ(db_.files().findById(4, &row), kSyncOk);
    // Makes SQLite refuse writes on this connection while reads go on working, so every write
    // below fails inside SQLite.
    exec("PRAGMA query_only=1");
    FileDB& files = db_.files();
    EXPECT_EQ(files.save_synced_file(syncedFileOf(cloudFile(5, 0, "g"), "g", 0, 0)), kSyncSqliteError);
    // Id 4 exists and id 5 above does not, so both the updating and the inserting save are made to
    // fail.
    EXPECT_EQ(files.save_synced_file(syncedFileOf(cloudFile(4, 0, "f"), "f", 9, 0)), kSyncSqliteError);
    EXPECT_EQ(files.remove_synced_file(4), kSyncSqliteError);
    EXPECT_EQ(files.rename(row, "h"), kSyncSqliteError);
    EXPECT_EQ(files.updateSyncPath(4, "x"), kSyncSqliteError);
    EXPECT_EQ(files.updateSyncStatus(4, 1), kSyncSqliteError);
    // Settings are written over the same connection and have to report the failure in the same
    // way.
    EXPECT_EQ(db_.settings().put("k", "v"), kSyncSqliteError);
}

TEST_F(FileDbTest, ReadsOfAMissingTableReportSqliteError) {
    // Unlike an absent row, which gives kSyncOk, an absent table must surface as an error from
    // every read.
    exec("DROP TABLE files_table");
    SyncedFile row;
    std::vector<SyncedFile> rows;
    EXPECT_EQ(db_.files().findById(1, &row), kSyncSqliteError);
    EXPECT_EQ(db_.files().findByPath(std::string("a"), &row), kSyncSqliteError);
    EXPECT_EQ(db_.files().getAll(rows), kSyncSqliteError);
    size_t count = 0;
    EXPECT_EQ(db_.files().forEach([](SyncedFile&&) {}, &count), kSyncSqliteError);
    // Without a counter the call has to fail too, so the error cannot depend on the counting step
    // alone.
    EXPECT_EQ(db_.files().forEach([](SyncedFile&&) {}), kSyncSqliteError);
    std::vector<SyncedState> states;
    EXPECT_EQ(db_.files().getStates(states), kSyncSqliteError);
    EXPECT_EQ(db_.files().getChildren(0, rows), kSyncSqliteError);
}

// The statements are kept between calls: each call still answers the database as it is
// then, and no read leaves a snapshot open that would stop another connection's
// checkpoint.
TEST_F(FileDbTest, RepeatedCallsAnswerTheDatabaseAsItIsNow) {
    FileDB& files = db_.files();
    ASSERT_EQ(files.save_synced_file(syncedFileOf(cloudFile(1, 0, "a"), "a", 0, 0)), kSyncOk);
    SyncedFile row;
    std::vector<SyncedFile> rows;
    // These reads run to their end first, so that a snapshot held by any of them would get in the
    // way of the checkpoint below.
    ASSERT_EQ(files.findByPath(std::string("a"), &row), kSyncOk);
    ASSERT_EQ(files.getAll(rows), kSyncOk);
    ASSERT_EQ(files.getChildren(0, rows), kSyncOk);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(qor::u8(folderDbPath(folder_)).c_str(), &other), SQLITE_OK);
    int logFrames = -1;
    int checkpointed = -1;
    // A truncating checkpoint cannot finish while another connection still reads from the log; it
    // would return SQLITE_BUSY. SQLITE_OK therefore shows that the earlier reads were ended.
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &checkpointed),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "UPDATE files_table SET localPath='b' WHERE id=1", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    // The path was changed by the other connection, so a kept statement has to return fresh data
    // and not its earlier result.
    ASSERT_EQ(files.findByPath(std::string("b"), &row), kSyncOk);
    EXPECT_EQ(row.id, 1);

    // The kept statements now refer to a table that is gone. They must report that, and work again
    // once createTables has brought the table back.
    exec("DROP TABLE files_table");
    EXPECT_EQ(files.findByPath(std::string("b"), &row), kSyncSqliteError);
    EXPECT_EQ(files.save_synced_file(syncedFileOf(cloudFile(2, 0, "c"), "c", 0, 0)), kSyncSqliteError);
    ASSERT_EQ(files.createTables(), kSyncOk);
    ASSERT_EQ(files.save_synced_file(syncedFileOf(cloudFile(2, 0, "c"), "c", 0, 0)), kSyncOk);
    ASSERT_EQ(files.findByPath(std::string("c"), &row), kSyncOk);
    EXPECT_EQ(row.id, 2);
}

// Code 7 is kSyncedConflict, which has no name of its own and reads "unknown", just like the
// out-of-range -1.
TEST(SyncStatusName, NamesEveryCode) {
    const std::pair<int, const char*> cases[] = {
        {0, "complete"},       {1, "partial"},        {2, "download_failed"},
        {3, "delete_pending"}, {4, "rename_pending"}, {5, "update_pending"},
        {6, "move_pending"},   {7, "unknown"},        {-1, "unknown"}};
    for (const auto& [code, name] : cases) EXPECT_STREQ(syncStatusName(code), name) << code;
}

}  // namespace
