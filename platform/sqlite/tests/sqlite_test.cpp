/*
 * Runs the SQLite helpers against real database files in a temporary folder. The fixture opens one
 * WAL database with a table t for each test and closes it afterwards; tests about locking add a
 * second connection to the same file or to a new one. Retry timing runs on a fake clock, so no
 * test waits. The damage test closes the database, overwrites part of the file and opens it again.
 */
#include "platform/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/clock/clock.h"
#include "platform/testing/test_env.h"

namespace {

using namespace qor::sqlite;

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = env_.tmp() + "/test.db";
        ASSERT_EQ(open(path_, OpenOptions(), &db_), SQLITE_OK);
        ASSERT_EQ(exec(db_, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB)"), SQLITE_OK);
    }
    // Closing a null handle does nothing, so this also works when opening failed.
    void TearDown() override { sqlite3_close_v2(db_); }

    int64_t rows() {
        Statement count(db_, "SELECT count(*) FROM t");
        // -1 keeps a failed query, such as one on a dropped table, apart from an empty table.
        return count.step() == SQLITE_ROW ? count.integer(0) : -1;
    }

    // Members are destroyed after TearDown(), so the connection is closed before the environment
    // goes.
    qor::testing::ScopedTestEnv env_;
    std::string path_;
    sqlite3* db_ = nullptr;
};

TEST_F(SqliteTest, ValuesRoundTripAndEmptyIsNotNull) {
    Statement insert(db_, "INSERT INTO t(id, name, data) VALUES(?1, ?2, ?3)");
    // 1 << 40 does not fit into 32 bits, so a narrowing bind would be noticed.
    ASSERT_EQ(insert.bind(1, int64_t{1} << 40).bind(2, std::string("")).bind(3, std::vector<uint8_t>{}).step(),
              SQLITE_DONE);
    // Binding again without this reset would fail with SQLITE_MISUSE.
    insert.reset();
    // The temporary vector lives to the end of the full expression, which includes step(). Moving
    // step() to a statement of its own would leave SQLite with a dangling pointer.
    ASSERT_EQ(insert.bind(1, int64_t{1} << 41).bindNull(2).bind(3, std::vector<uint8_t>{0, 255}).step(), SQLITE_DONE);

    Statement query(db_, "SELECT id, name, data FROM t ORDER BY id");
    ASSERT_EQ(query.step(), SQLITE_ROW);
    EXPECT_EQ(query.integer(0), int64_t{1} << 40);
    EXPECT_FALSE(query.isNull(1));
    EXPECT_FALSE(query.isNull(2));
    EXPECT_EQ(query.text(1), "");
    ASSERT_EQ(query.step(), SQLITE_ROW);
    EXPECT_TRUE(query.isNull(1));
    EXPECT_EQ(query.blob(2), (std::vector<uint8_t>{0, 255}));
    EXPECT_EQ(query.step(), SQLITE_DONE);
}

TEST_F(SqliteTest, PrepareAndBindFailuresReachStepAndRunNothing) {
    // The table does not exist, so preparing fails; bind() then does nothing and step() returns
    // the prepare error.
    Statement broken(db_, "INSERT INTO missing VALUES(?1)");
    EXPECT_FALSE(broken.prepared());
    EXPECT_EQ(broken.bind(1, 5).step(), SQLITE_ERROR);

    Statement outOfRange(db_, "INSERT INTO t(id, name) VALUES(?1, 'x')");
    ASSERT_TRUE(outOfRange.prepared());
    // The SQL has one parameter: binding 1 works, binding 2 is out of range, and that error keeps
    // the valid row from being inserted.
    outOfRange.bind(1, 7).bind(2, "no such parameter");
    EXPECT_EQ(outOfRange.error(), SQLITE_RANGE);
    EXPECT_EQ(outOfRange.step(), SQLITE_RANGE);
    EXPECT_EQ(rows(), 0);

    Statement empty(db_, "");
    // SQLITE_DONE would pass for a statement that ran.
    EXPECT_NE(empty.step(), SQLITE_DONE);
}

TEST_F(SqliteTest, ATransactionLandsWholeOrNotAtAll) {
    {
        Transaction txn(db_, Transaction::Kind::Write);
        ASSERT_EQ(txn.begun(), SQLITE_OK);
        ASSERT_EQ(exec(db_, "INSERT INTO t(id) VALUES(1); INSERT INTO t(id) VALUES(2)"), SQLITE_OK);
    }  // no commit: rolled back
    EXPECT_EQ(rows(), 0);
    {
        Transaction txn(db_, Transaction::Kind::Write);
        ASSERT_EQ(exec(db_, "INSERT INTO t(id) VALUES(1); INSERT INTO t(id) VALUES(2)"), SQLITE_OK);
        EXPECT_EQ(txn.commit(), SQLITE_OK);
    }
    EXPECT_EQ(rows(), 2);
    {
        Transaction txn(db_, Transaction::Kind::Write);
        EXPECT_EQ(exec(db_, "INSERT INTO t(id) VALUES(3)"), SQLITE_OK);
        txn.rollback();
        // After rollback() there is nothing left to commit, although BEGIN itself had succeeded.
        EXPECT_EQ(txn.commit(), SQLITE_MISUSE);
    }
    EXPECT_EQ(rows(), 2);
}

TEST_F(SqliteTest, AWriterThatCannotBeginSaysSoAtOnce) {
    sqlite3* other = nullptr;
    OpenOptions impatient;
    // Without a time-out the second connection reports the lock at once instead of waiting ten
    // seconds.
    impatient.busyTimeoutMs = 0;
    ASSERT_EQ(open(path_, impatient, &other), SQLITE_OK);
    ASSERT_EQ(exec(db_, "BEGIN IMMEDIATE"), SQLITE_OK);
    {
        Transaction txn(other, Transaction::Kind::Write);
        EXPECT_EQ(txn.begun(), SQLITE_BUSY);
        // commit() repeats the BEGIN error, so a caller who checks commit() alone still learns of
        // it.
        EXPECT_EQ(txn.commit(), SQLITE_BUSY);
        Transaction reader(other, Transaction::Kind::Read);  // readers go on in WAL mode
        EXPECT_EQ(reader.begun(), SQLITE_OK);
        // Declared last, this statement is finalized before the reader's rollback runs at the end
        // of the block.
        Statement count(other, "SELECT count(*) FROM t");
        EXPECT_EQ(count.step(), SQLITE_ROW);
    }
    ASSERT_EQ(exec(db_, "COMMIT"), SQLITE_OK);
    sqlite3_close_v2(other);
}

TEST_F(SqliteTest, OpenSetsWalAndRefusesAMissingFileWithoutCreate) {
    Statement mode(db_, "PRAGMA journal_mode");
    ASSERT_EQ(mode.step(), SQLITE_ROW);
    EXPECT_EQ(mode.text(0), "wal");

    OpenOptions existing;
    existing.create = false;
    // A value other than null shows that open() itself clears the pointer on failure.
    sqlite3* none = reinterpret_cast<sqlite3*>(1);
    EXPECT_EQ(open(env_.tmp() + "/absent.db", existing, &none), SQLITE_CANTOPEN);
    EXPECT_EQ(none, nullptr);
}

// Switching a new database to WAL is refused while another connection writes it in
// rollback mode: the switch is retried until its bound, then succeeds once free.
TEST_F(SqliteTest, WalSwitchRetriesWhileAnotherConnectionWrites) {
    const std::string fresh = env_.tmp() + "/fresh.db";
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(fresh.c_str(), &writer), SQLITE_OK);
    // The new file is still in rollback mode, so this lock is what blocks the switch to WAL.
    ASSERT_EQ(exec(writer, "BEGIN IMMEDIATE"), SQLITE_OK);
    OpenOptions plain;
    plain.writeAheadLog = false;
    plain.busyTimeoutMs = 0;
    sqlite3* db = nullptr;
    ASSERT_EQ(open(fresh, plain, &db), SQLITE_OK);

    qor::FakeClock time;  // sleeps advance it at once
    qor::ScopedClock scoped(time);
    EXPECT_EQ(enableWal(db, std::chrono::milliseconds(100)), SQLITE_BUSY);
    // Pauses of 5 ms within 100 ms make 20 sleeps; asking for 10 leaves room for a pause of up to
    // 10 ms.
    EXPECT_GE(time.sleepCalls(), 10u);
    ASSERT_EQ(exec(writer, "COMMIT"), SQLITE_OK);
    sqlite3_close_v2(writer);
    EXPECT_EQ(enableWal(db, std::chrono::milliseconds(100)), SQLITE_OK);
    sqlite3_close_v2(db);
}

TEST_F(SqliteTest, SchemaVersionAndObjects) {
    int version = -1;
    ASSERT_EQ(schemaVersion(db_, &version), SQLITE_OK);
    EXPECT_EQ(version, 0);
    ASSERT_EQ(setSchemaVersion(db_, 3), SQLITE_OK);
    ASSERT_EQ(schemaVersion(db_, &version), SQLITE_OK);
    EXPECT_EQ(version, 3);

    bool exists = false;
    ASSERT_EQ(hasObject(db_, "t", &exists), SQLITE_OK);
    EXPECT_TRUE(exists);
    // The whole string is looked up as a name. The row count of 0 below, rather than -1, shows
    // that table t is still there.
    ASSERT_EQ(hasObject(db_, "t'; DROP TABLE t; --", &exists), SQLITE_OK);
    EXPECT_FALSE(exists);
    EXPECT_EQ(rows(), 0);
}

TEST(SqliteDamage, DamageIsToldFromFailuresThatMayPass) {
    for (const int rc : {SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_CORRUPT_INDEX, SQLITE_CORRUPT_VTAB}) EXPECT_TRUE(isDamage(rc)) << rc;
    for (const int rc : {SQLITE_OK, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_IOERR, SQLITE_IOERR_SHORT_READ, SQLITE_PERM,
                         SQLITE_CANTOPEN, SQLITE_FULL, SQLITE_READONLY}) {
        EXPECT_FALSE(isDamage(rc)) << rc;
    }
}

// A page in the middle of a table is overwritten: only reading every page finds it.
TEST_F(SqliteTest, FindDamageReadsEveryPageOnlyWhenAsked) {
    // One transaction around the loop spares 2000 separate commits.
    ASSERT_EQ(exec(db_, "BEGIN"), SQLITE_OK);
    for (int i = 0; i < 2000; ++i) {
        // A row takes about 150 bytes, so 2000 rows fill roughly 300 KB, or some 70 pages of 4096
        // bytes.
        Statement insert(db_, "INSERT INTO t(name, data) VALUES(?1, zeroblob(100))");
        ASSERT_EQ(insert.bind(1, std::string(40, 'n')).step(), SQLITE_DONE);
    }
    ASSERT_EQ(exec(db_, "COMMIT"), SQLITE_OK);
    const std::vector<TableShape> shapes = {{"t", {"id", "name"}}, {"missing", {"x"}}};
    EXPECT_EQ(findDamage(db_, shapes, true), SQLITE_OK);
    // Table t exists but has no column "other"; the absent table in shapes above was no damage.
    EXPECT_EQ(findDamage(db_, {{"t", {"id", "other"}}}, false), SQLITE_CORRUPT);
    // Closing the last connection moves the write-ahead log into the main file, so the overwrite
    // below hits what the next open reads.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    {
        std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
        // This offset skips 30 pages and lands well inside the table, away from the schema and
        // from the first and last rows.
        file.seekp(4096 * 30);
        file << std::string(4096, '\x55');
    }
    ASSERT_EQ(open(path_, OpenOptions(), &db_), SQLITE_OK);
    // The shape and edge reads do not touch the overwritten page, so they find nothing.
    EXPECT_EQ(findDamage(db_, shapes, false), SQLITE_OK);
    EXPECT_TRUE(isDamage(findDamage(db_, shapes, true)));
}

}  // namespace
