// Fault injection on top of the real file layer.

#include <gtest/gtest.h>

#include "platform/fs/fault_fs.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"

namespace qor {
namespace {

// Drives file operations through a layer that can be told to fail them, and checks which calls
// fail, with which code, and what is left on disk. The fixture creates files "a" and "b" in a
// private folder, and use_ then makes fileSystem() return faults_ for the life of the test. Member
// order matters: env_ must exist before root_ is read from it, and faults_ before use_ points to
// it. Destruction runs in reverse, so the override ends before the layer it refers to is gone.
class FaultFsTest : public ::testing::Test {
protected:
    FaultFsTest() : faults_(defaultFileSystem()), use_(&faults_), root_(env_.tmp()) {
        // Written through the default layer, not faults_, so the operation counts start at zero in
        // the test body.
        EXPECT_EQ(defaultFileSystem()->writeFileAtomically(path("a"), "a"), 0u);
        EXPECT_EQ(defaultFileSystem()->writeFileAtomically(path("b"), "b"), 0u);
    }

    std::string path(const std::string& name) const { return root_ + "/" + name; }

    uint32_t openForRead(const std::string& name) {
        // The handle is local and closes on return, so each call is one separate open.
        std::unique_ptr<File> file;
        return fileSystem().openFile(path(name), Access::Read, Disposition::OpenExisting, &file);
    }

    testing::ScopedTestEnv env_;
    FaultInjectingFileSystem faults_;
    ScopedFileSystem use_;
    std::string root_;
};

TEST_F(FaultFsTest, FailNextCountsDownPerPath) {
    // The rule is given in UTF-16 and the opens use native paths, yet both name the same file.
    // Opening "b" does not use up one of the two failures.
    faults_.failNext(FsOp::Open, u16(path("a")), winerr::SharingViolation, 2);
    EXPECT_EQ(openForRead("b"), 0u);
    EXPECT_EQ(openForRead("a"), 32u);
    EXPECT_EQ(openForRead("a"), 32u);
    EXPECT_EQ(openForRead("a"), 0u);
    // Failed and unmatched opens count too: one of "b" and three of "a" make 4.
    EXPECT_EQ(faults_.count(FsOp::Open), 4);
}

TEST_F(FaultFsTest, FailAlwaysUntilCleared) {
    faults_.failAlways(FsOp::Move, path("c"), winerr::AccessDenied);
    // A move matches on its target as well as its source.
    EXPECT_EQ(fileSystem().moveFile(path("a"), path("c")), 5u);
    EXPECT_EQ(fileSystem().moveFile(path("a"), path("c")), 5u);
    EXPECT_TRUE(fileSystem().exists(path("a")));
    faults_.clearFaults();
    EXPECT_EQ(fileSystem().moveFile(path("a"), path("c")), 0u);
}

TEST_F(FaultFsTest, FailBelowCoversSubtreeOnly) {
    ASSERT_EQ(fileSystem().createDirectories(path("dir/sub")), 0u);
    ASSERT_EQ(fileSystem().createDirectories(path("dir2")), 0u);
    // The trailing slash does not limit the rule to what is inside the folder, and matching goes
    // by whole path parts: "dir2" begins with the same letters but is not covered.
    faults_.failBelow(FsOp::Any, path("dir/"), winerr::AccessDenied);
    EXPECT_EQ(fileSystem().createDirectory(path("dir/sub/x")), 5u);
    EXPECT_EQ(fileSystem().removeDirectory(path("dir/sub")), 5u);
    FileInfo info;
    EXPECT_EQ(fileSystem().getInfo(path("dir"), &info), 5u);  // the folder itself is covered
    EXPECT_EQ(fileSystem().presence(path("dir")), Presence::Unknown);
    EXPECT_TRUE(fileSystem().exists(path("dir")));  // not readable is not absent
    EXPECT_EQ(fileSystem().createDirectory(path("dir2/x")), 0u);
}

TEST_F(FaultFsTest, EmptyPathMatchesEveryPath) {
    // The two failures are shared by all paths: "a" takes one, "b" takes the other, and the third
    // delete goes through.
    faults_.failNext(FsOp::Delete, "", winerr::SharingViolation, 2);
    EXPECT_EQ(fileSystem().deleteFile(path("a")), 32u);
    EXPECT_EQ(fileSystem().deleteFile(path("b")), 32u);
    EXPECT_EQ(fileSystem().deleteFile(path("b")), 0u);
}

TEST_F(FaultFsTest, HandleOperationsFailByOpenedPath) {
    faults_.failAlways(FsOp::Write, path("c"), winerr::DiskFull);
    std::unique_ptr<File> file;
    ASSERT_EQ(fileSystem().openFile(path("c"), Access::Write, Disposition::CreateNew, &file), 0u);
    // The open passed because the rule names only Write; the handle keeps its path, so the rule
    // for "c" meets it here.
    EXPECT_EQ(file->write("data"), 112u);
    faults_.failNext(FsOp::GetInfo, path("c"), winerr::AccessDenied);
    uint64_t filetime = 0;
    // Reading the time from a handle counts as GetInfo. The single failure is used up here, and
    // the next read succeeds.
    EXPECT_EQ(file->lastWriteTime(&filetime), 5u);
    EXPECT_EQ(file->lastWriteTime(&filetime), 0u);
    EXPECT_NE(filetime, 0u);
    EXPECT_EQ(file->close(), 0u);
    EXPECT_EQ(fileSystem().openFile(path("a"), Access::Write, Disposition::OpenExisting, &file), 0u);
    // The Write rule for "c" is still active, but this handle was opened on "a".
    EXPECT_EQ(file->write("data"), 0u);
}

TEST_F(FaultFsTest, FailedAtomicWriteKeepsTargetAndCleansUp) {
    struct Case {
        FsOp op;
        uint32_t error;
    } cases[] = {{FsOp::Write, winerr::DiskFull}, {FsOp::Sync, winerr::IoDevice},
                 {FsOp::Replace, winerr::AccessDenied}};
    for (const Case& c : cases) {
        // The empty path lets the failure hit whatever temporary name the atomic write uses. Each
        // rule fires once, so nothing is left over to disturb the read and the listing below or
        // the next case.
        faults_.failNext(c.op, "", c.error);
        EXPECT_EQ(fileSystem().writeFileAtomically(path("a"), "new content"), c.error);
        std::string data;
        EXPECT_EQ(fileSystem().readFile(path("a"), &data), 0u);
        EXPECT_EQ(data, "a");
        std::vector<DirEntry> entries;
        ASSERT_EQ(fileSystem().listDirectory(root_, &entries), 0u);
        EXPECT_EQ(entries.size(), 2u);  // "a" and "b", no temporary left behind
    }
}

TEST_F(FaultFsTest, HookSeesOperationsThatPass) {
    std::vector<std::pair<FsOp, std::string>> seen;
    faults_.setHook([&](FsOp op, const std::string& p) { seen.emplace_back(op, p); });
    // The failed delete must not reach the hook, so "a" is still there for the move and the hook
    // sees one operation, not two.
    faults_.failNext(FsOp::Delete, path("a"), winerr::SharingViolation);
    EXPECT_EQ(fileSystem().deleteFile(path("a")), 32u);
    EXPECT_EQ(fileSystem().moveFile(path("a"), path("c")), 0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, FsOp::Move);
    // For a move the hook is given the source path.
    EXPECT_EQ(seen[0].second, path("a"));
    // Unlike the hook, the count includes the operation that was made to fail.
    EXPECT_EQ(faults_.count(FsOp::Any), 2);
}

}  // namespace
}  // namespace qor
