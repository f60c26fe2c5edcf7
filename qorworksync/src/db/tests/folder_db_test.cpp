/*
 * Checks the life of a folder database: creating and reopening it, tying it to one group,
 * replacing a damaged file, storing settings and grouping writes into transactions. Most tests
 * close or drop one FolderDB and open another on the same folder, so that they see what reached
 * the disk and not what an object still remembers. Damage and passing failures are tested apart,
 * because only damage may move the file away.
 */
#include "qorworksync/src/db/folder_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/testing/damaged_database.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/db/tests/db_test_util.h"

using namespace qorsync;

namespace {

using FolderDbOpenTest = FolderDbTest;

// The fixture has already opened the folder, so only the results of that opening are inspected
// here.
TEST_F(FolderDbOpenTest, NewFolderGetsItsDatabaseWithBothTables) {
    const std::string dbFolder = env_.tmp() + "/Team Folder/.qorwork_sync";
    EXPECT_TRUE(std::filesystem::is_directory(dbFolder));
    EXPECT_TRUE(std::filesystem::is_regular_file(dbFolder + "/qor_sync.db"));
    EXPECT_EQ(qor::u8(folderDbPath(folder_)), dbFolder + "/qor_sync.db");
    // A trailing slash on the folder must not lead to a different database path.
    EXPECT_EQ(qor::u8(folderDbPath(folder_ + u"/")), dbFolder + "/qor_sync.db");
    for (const char* name : {"files_table", "settings_table", "files_table_idx_localpath", "files_table_idx_synceddate"}) {
        // queryText gives an empty string for an absent object, which then fails against the
        // expected name.
        EXPECT_EQ(queryText(std::string("SELECT name FROM sqlite_master WHERE name='") + name + "'"), name);
    }
}

TEST_F(FolderDbOpenTest, ReopeningKeepsRows) {
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(3, 0, "a"), "a", 0, 0)), kSyncOk);
    db_.close();
    EXPECT_FALSE(db_.isOpen());
    ASSERT_EQ(db_.open(folder_), kSyncOk);
    SyncedFile row;
    ASSERT_EQ(db_.files().findById(3, &row), kSyncOk);
    EXPECT_EQ(row.fname, "a");
}

// Three obstacles: a file where the folder should be, a file where the marker folder should be,
// and a folder where the database file should be. The first two stop the directory from being
// made; the third gets as far as SQLite, hence the other code.
TEST(FolderDbOpen, UnusableFoldersFailWithoutAnOpenConnection) {
    qor::testing::ScopedTestEnv env;
    const std::string base = env.tmp();
    std::ofstream(base + "/plain-file") << "x";
    std::filesystem::create_directories(base + "/db-is-folder/.qorwork_sync/qor_sync.db");
    std::filesystem::create_directories(base + "/marker-is-file");
    std::ofstream(base + "/marker-is-file/.qorwork_sync") << "x";
    const std::pair<const char*, int> cases[] = {
        {"/plain-file", kSyncLocalFsError},
        {"/marker-is-file", kSyncLocalFsError},
        {"/db-is-folder", kSyncOpenDatabaseFailed},
    };
    for (const auto& [folder, rc] : cases) {
        // A new object for every case, so isOpen() cannot reflect an earlier one.
        FolderDB db;
        EXPECT_EQ(db.open(qor::u16(base + folder)), rc) << folder;
        EXPECT_FALSE(db.isOpen()) << folder;
    }
}

struct GroupCase {
    const char* name;
    std::optional<std::string> stored;  // the folder's "groupId" before the check
    int64_t caller;                     // the group id the caller knows (0: none)
    int result;
    int64_t groupAfter;
    std::optional<std::string> storedAfter;
};

// The group id goes both ways: the caller's value is compared with the stored one, and an unknown
// caller receives the stored value. A refusal changes neither side, as with caller 7 and stored
// "42". An empty stored value differs from none at all: with caller 0 the first is accepted and
// the second is not.
TEST(FolderDbGroupCheck, MatchesTheFoldersGroup) {
    const GroupCase cases[] = {
        {"new folder learns its group", std::nullopt, 42, kSyncOk, 42, "42"},
        {"same group", "42", 42, kSyncOk, 42, "42"},
        {"unknown caller takes the stored group", "42", 0, kSyncOk, 42, "42"},
        {"stored text read by leading digits", "42abc", -1, kSyncOk, 42, "42abc"},
        {"unknown caller, empty value", "", 0, kSyncOk, 0, ""},
        {"unknown caller, nothing stored", std::nullopt, 0, kSyncInvalidArguments, 0, std::nullopt},
        {"stored zero is replaced", "0", 42, kSyncOk, 42, "42"},
        {"stored empty is replaced", "", 42, kSyncOk, 42, "42"},
        {"another group is refused", "42", 7, kSyncInvalidArguments, 7, "42"},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop, so no case sees the database of the one before.
        qor::testing::ScopedTestEnv env;
        const std::u16string folder = qor::u16(env.tmp() + "/g");
        FolderDB db;
        ASSERT_EQ(db.open(folder), kSyncOk);
        // Skipped for nullopt, which leaves the key out of the table altogether.
        if (c.stored) {
            ASSERT_EQ(db.settings().put(kGroupIdKey, *c.stored), kSyncOk);
        }
        db.close();

        FolderDB checked;
        // A copy, since the check may write to it: caller -1 with stored "42abc" ends as 42.
        int64_t group = c.caller;
        EXPECT_EQ(checked.checkGroupId(folder, &group), c.result);
        EXPECT_EQ(group, c.groupAfter);
        checked.close();

        // A third object reads the table afresh, so the expected value must have been written to
        // the file.
        FolderDB reread;
        ASSERT_EQ(reread.open(folder), kSyncOk);
        ASSERT_EQ(reread.settings().loadAll(), kSyncOk);
        const auto& values = reread.settings().values();
        const auto it = values.find(kGroupIdKey);
        // Turns a missing key into nullopt, keeping it distinct from a key that holds an empty
        // string.
        EXPECT_EQ(it == values.end() ? std::nullopt : std::optional<std::string>(it->second), c.storedAfter);
    }
}

TEST(FolderDbGroupCheck, FailsLikeOpenForAnUnusableFolder) {
    qor::testing::ScopedTestEnv env;
    std::ofstream(env.tmp() + "/file") << "x";
    FolderDB db;
    int64_t group = 5;
    EXPECT_EQ(db.checkGroupId(qor::u16(env.tmp() + "/file"), &group), kSyncLocalFsError);
    // This folder is usable, so the refusal comes from the null group pointer alone.
    EXPECT_EQ(db.checkGroupId(qor::u16(env.tmp() + "/ok"), nullptr), kSyncInvalidArguments);
}

// Makes the fixture's protected helper public, for tests declared with TEST that do not derive
// from the fixture.
struct Rows : FolderDbTest {
    using FolderDbTest::cloudFile;
};

// Damage found at opening: the file is kept as it was under another name and a new, empty
// database (no records, no group) takes its place.
TEST(FolderDbDamage, ADamagedDatabaseIsSetAsideAndANewOneStarted) {
    // Copied into a vector so that one more kind can join the shared list.
    std::vector<qor::testing::DatabaseDamage> kinds(std::begin(qor::testing::kDatabaseDamage),
                                                    std::end(qor::testing::kDatabaseDamage));
    // This file is still a valid SQLite database, but its files_table lacks the columns that the
    // rows need. It has to be treated like a broken file.
    kinds.push_back({"files_table of another shape", [](const std::string& path) {
                         sqlite3* db = nullptr;
                         sqlite3_open(path.c_str(), &db);
                         sqlite3_exec(db, "DROP TABLE files_table; CREATE TABLE files_table(id INTEGER PRIMARY KEY, name TEXT)",
                                      nullptr, nullptr, nullptr);
                         sqlite3_close(db);
                     }});
    for (const auto& damage : kinds) {
        SCOPED_TRACE(damage.name);
        qor::testing::ScopedTestEnv env;
        const std::u16string folder = qor::u16(env.tmp() + "/Team");
        const std::string path = qor::u8(folderDbPath(folder));
        {
            // The block ends this object's life before the file is altered underneath it.
            FolderDB db;
            int64_t group = 42;
            ASSERT_EQ(db.checkGroupId(folder, &group), kSyncOk);
            ASSERT_EQ(db.files().save_synced_file(syncedFileOf(Rows::cloudFile(3, 0, "a"), "a", 0, 0)),
                      kSyncOk);
        }
        EXPECT_FALSE(hasDamagedDatabase(folder));
        damage.apply(path);
        // Taken after the damage, so the later comparison shows that the file set aside was kept
        // byte for byte.
        const std::string damaged = qor::testing::readWhole(path);

        FolderDB db;
        int64_t group = 0;
        // The code is the one for a group that nobody knows, not one for damage: the replacement
        // is already open and merely has no group yet.
        EXPECT_EQ(db.checkGroupId(folder, &group), kSyncInvalidArguments);  // the new one names no group
        EXPECT_EQ(qor::u8(db.setAside()), path + ".damaged-1");
        EXPECT_EQ(qor::testing::readWhole(path + ".damaged-1"), damaged);
        EXPECT_TRUE(hasDamagedDatabase(folder));
        ASSERT_TRUE(db.isOpen());
        SyncedFile row;
        ASSERT_EQ(db.files().findById(3, &row), kSyncOk);
        // Record 3 was in the damaged file; the new database does not have it, and -404 is the id
        // of a row not found.
        EXPECT_EQ(row.id, -404);
        // The old file belonged to group 42. Accepting 7 shows that nothing of that tie was
        // carried over.
        group = 7;
        EXPECT_EQ(db.checkGroupId(folder, &group), kSyncOk);
        // The latest opening met a sound file, so the name reported earlier is gone.
        EXPECT_TRUE(db.setAside().empty());
    }
}

// Failures that may pass leave the file where it is: the next open tries it again.
TEST(FolderDbDamage, AFailureThatMayPassSetsNothingAside) {
    qor::testing::ScopedTestEnv env;
    const std::u16string folder = qor::u16(env.tmp() + "/Team");
    const std::string path = qor::u8(folderDbPath(folder));
    std::filesystem::create_directories(path);  // cannot be opened as a file
    FolderDB db;
    EXPECT_EQ(db.open(folder), kSyncOpenDatabaseFailed);
    EXPECT_TRUE(db.setAside().empty());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_FALSE(hasDamagedDatabase(folder));
    // Clears the obstacle, so the next open can create a regular file at this path.
    std::filesystem::remove(path);

    // Busy: another process holds the database in exclusive locking mode.
    ASSERT_EQ(db.open(folder), kSyncOk);
    db.close();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Only failure is required here, not a particular code.
    EXPECT_NE(db.open(folder), kSyncOk);
    EXPECT_TRUE(db.setAside().empty());
    EXPECT_FALSE(hasDamagedDatabase(folder));
    sqlite3_close(holder);
    // With the lock gone the same file opens normally, which is why it had to stay in place.
    EXPECT_EQ(db.open(folder), kSyncOk);
}

TEST_F(FolderDbOpenTest, SettingsPutReplacesAndLoadAllReadsBack) {
    ASSERT_EQ(db_.settings().put("a", "1"), kSyncOk);
    ASSERT_EQ(db_.settings().put("a", "2"), kSyncOk);
    ASSERT_EQ(db_.settings().put("it's", "x'y"), kSyncOk);
    // Three puts but two keys: the second put of "a" replaced the first.
    EXPECT_EQ(queryText("SELECT count(*) FROM settings_table"), "2");
    EXPECT_EQ(queryText("SELECT date || ',' || flags FROM settings_table WHERE key='a'"), "0,0");
    // Starts with an empty map, so the values found must come from the table and not from what put
    // kept in memory.
    SettingsDB fresh(db_.handle());
    ASSERT_EQ(fresh.loadAll(), kSyncOk);
    EXPECT_EQ(fresh.values(), (std::map<std::string, std::string>{{"a", "2"}, {"it's", "x'y"}}));
}

}  // namespace

namespace {

using FolderDbTransactionTest = FolderDbTest;

// Follows one unit through rollback, commit and closing, watching from a second connection what
// others can see in between.
TEST_F(FolderDbTransactionTest, AUnitOfWorkLandsWholeOrNotAtAll) {
    FolderDB reader;  // another connection, as the history viewer has
    ASSERT_EQ(reader.open(folder_), kSyncOk);
    // The id has to be compared as well, because a lookup that finds nothing also returns kSyncOk.
    auto visible = [&](FolderDB& db, int64_t id) {
        SyncedFile row;
        return db.files().findById(id, &row) == kSyncOk && row.id == id;
    };

    ASSERT_EQ(db_.begin(), kSyncOk);
    EXPECT_TRUE(db_.inTransaction());
    EXPECT_EQ(db_.begin(), kSyncSqliteError);  // no nesting
    // The refused second begin must leave the first transaction usable, so the writes carry on in
    // it.
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(3, 0, "a"), "a", 0, 0)), kSyncOk);
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(4, 0, "b"), "b", 0, 0)), kSyncOk);
    EXPECT_TRUE(visible(db_, 3));
    EXPECT_FALSE(visible(reader, 3));  // not before the commit
    ASSERT_EQ(db_.rollback(), kSyncOk);
    EXPECT_FALSE(visible(db_, 3));
    EXPECT_FALSE(visible(db_, 4));

    ASSERT_EQ(db_.begin(), kSyncOk);
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(3, 0, "a"), "a", 0, 0)), kSyncOk);
    ASSERT_EQ(db_.files().updateSyncStatus(3, kSyncedPartial), kSyncOk);
    ASSERT_EQ(db_.commit(), kSyncOk);
    EXPECT_FALSE(db_.inTransaction());
    EXPECT_TRUE(visible(reader, 3));
    // The unit is already finished, so there is nothing left to commit or roll back.
    EXPECT_EQ(db_.commit(), kSyncSqliteError);
    EXPECT_EQ(db_.rollback(), kSyncSqliteError);

    // Closing (or a crash) before the commit loses the unit, never a part of it.
    ASSERT_EQ(db_.begin(), kSyncOk);
    ASSERT_EQ(db_.files().remove_synced_file(3), kSyncOk);
    db_.close();
    ASSERT_EQ(db_.open(folder_), kSyncOk);
    // Row 3 is back because its removal was never committed.
    EXPECT_TRUE(visible(db_, 3));
    // An object that was never opened has no connection to begin on.
    EXPECT_EQ(FolderDB().begin(), kSyncSqliteError);
}

TEST_F(FolderDbTransactionTest, ASecondWriterWaitsForTheFirstsUnit) {
    FolderDB other;
    ASSERT_EQ(other.open(folder_), kSyncOk);
    // Begun before the thread starts, so the other connection cannot get its turn to write until
    // the commit below.
    ASSERT_EQ(db_.begin(), kSyncOk);
    std::thread second([&] {
        EXPECT_EQ(other.begin(), kSyncOk);  // waits, within the busy time-out
        EXPECT_EQ(other.files().save_synced_file(syncedFileOf(cloudFile(9, 0, "z"), "z", 0, 0)), kSyncOk);
        EXPECT_EQ(other.commit(), kSyncOk);
    });
    ASSERT_EQ(db_.files().save_synced_file(syncedFileOf(cloudFile(8, 0, "y"), "y", 0, 0)), kSyncOk);
    ASSERT_EQ(db_.commit(), kSyncOk);
    // Joined before reading, so that both units are finished and rows 8 and 9 are both counted.
    second.join();
    std::vector<SyncedFile> rows;
    ASSERT_EQ(db_.files().getAll(rows), kSyncOk);
    EXPECT_EQ(rows.size(), 2u);
}

}  // namespace
