/*
 * Exercises folder creation, the two directory listings and path joining against a real directory
 * tree. The fixture places its tree under the test's private home and turns relative names into
 * full paths and back, so expectations stay short. The listings differ in strictness:
 * listFilesRecursive reports nearly everything, while enumFiles leaves out what should not be
 * synced.
 */
#include "qorworksync/src/file_utils.h"

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs/fault_fs.h"
#include "platform/fs/fs.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"

namespace {

class FileUtilsTest : public ::testing::Test {
protected:
    std::u16string path(const std::string& relative) const {
        return qor::u16(root_ + (relative.empty() ? "" : "/" + relative));
    }
    // The parent folder has to exist already; a stream that fails to open is not reported here.
    void makeFile(const std::string& relative) {
        std::ofstream(root_ + "/" + relative) << "data";
    }
    void makeDir(const std::string& relative) {
        ASSERT_EQ(qor::fileSystem().createDirectories(root_ + "/" + relative), 0u);
    }
    bool exists(const std::string& relative) {
        return qor::fileSystem().exists(root_ + "/" + relative);
    }
    // Paths relative to the root, sorted.
    std::vector<std::string> relative(const std::vector<std::u16string>& paths) const {
        std::vector<std::string> out;
        // Cuts off the root and the slash after it, so each path must lie below root_. Sorting
        // removes any dependence on the order in which the directory is read.
        for (const auto& p : paths) out.push_back(qor::u8(p).substr(root_.size() + 1));
        std::sort(out.begin(), out.end());
        return out;
    }

    qor::testing::ScopedTestEnv env_;
    // Built from env_, so it has to stay declared after it. Only the path is set here; the folder
    // appears when a test creates something in it.
    std::string root_ = env_.home() + "/root";
};

TEST_F(FileUtilsTest, CreateFolderMakesEveryMissingParent) {
    EXPECT_TRUE(lpCreateFolder(u""));
    EXPECT_TRUE(lpCreateFolder(path("a//b/同步/")));
    EXPECT_TRUE(exists("a/b/同步"));
    EXPECT_TRUE(lpCreateFolder(path("a/b")));  // existing

    makeFile("a/file");
    // A file in the middle of the path cannot act as a parent, so creation fails.
    EXPECT_FALSE(lpCreateFolder(path("a/file/sub")));
}

TEST_F(FileUtilsTest, CreateFolderStopsAtTheFirstFailure) {
    qor::FaultInjectingFileSystem faults(qor::defaultFileSystem());
    qor::ScopedFileSystem use(&faults);
    faults.failAlways(qor::FsOp::CreateDirectory, path("x/y"), qor::winerr::AccessDenied);
    std::vector<std::string> attempts;
    faults.setHook([&](qor::FsOp op, const std::string& p) {
        if (op == qor::FsOp::CreateDirectory) attempts.push_back(p);
    });
    EXPECT_FALSE(lpCreateFolder(path("x/y/z")));
    // Folders made before the failure stay; nothing is rolled back, and the hook shows that the
    // deeper z is never attempted.
    EXPECT_TRUE(exists("x"));
    EXPECT_FALSE(exists("x/y"));
    EXPECT_EQ(std::count(attempts.begin(), attempts.end(), root_ + "/x/y/z"), 0);
}

TEST_F(FileUtilsTest, ListingsWalkTheTreeAndLeaveOutTheEngineFolders) {
    makeDir("g/sub");
    makeDir("g/.qorwork_sync");
    makeDir("g/dl.qorsync.tmp");
    makeFile("g/a.txt");
    makeFile("g/~$a.docx");
    makeFile("g/b.1a2b.qorsync.tmp");
    makeFile("g/sub/c.txt");
    makeFile("g/.qorwork_sync/qor_sync.db");
    makeFile("g/dl.qorsync.tmp/inner");
    ASSERT_EQ(::symlink("a.txt", (root_ + "/g/link").c_str()), 0);
    // A pipe and a link are neither regular files nor folders, which lets the two listings show
    // how each treats them.
    ASSERT_EQ(::mkfifo((root_ + "/g/fifo").c_str(), 0600), 0);

    std::vector<std::u16string> all;
    listFilesRecursive(path("g"), all);
    // The engine's own folder and the folder with the temporary suffix are skipped with their
    // contents, but a temporary file, the pipe and the link are still listed. "~" sorts after the
    // letters, hence the last place.
    EXPECT_EQ(relative(all), (std::vector<std::string>{"g/a.txt", "g/b.1a2b.qorsync.tmp", "g/fifo",
                                                       "g/link", "g/sub", "g/sub/c.txt",
                                                       "g/~$a.docx"}));

    std::vector<LocalFileEntry> entries;
    enumFiles(path("g"), entries, true);
    std::vector<std::u16string> found;
    for (const auto& e : entries) found.push_back(e.path);
    // Here the temporary file, the "~$" file, the link and the pipe are dropped as well.
    EXPECT_EQ(relative(found), (std::vector<std::string>{"g/a.txt", "g/sub", "g/sub/c.txt"}));

    entries.clear();
    // Without recursion only a.txt and sub remain. The trailing slash must not produce a doubled
    // separator in the entry paths, which the comparison with "g/a.txt" checks.
    enumFiles(path("g/"), entries, false);
    ASSERT_EQ(entries.size(), 2u);
    const auto file = std::find_if(entries.begin(), entries.end(),
                                   [](const LocalFileEntry& e) { return e.name == u"a.txt"; });
    ASSERT_NE(file, entries.end());
    EXPECT_EQ(file->path, path("g/a.txt"));
    EXPECT_EQ(file->attributes & qor::kAttrArchive, qor::kAttrArchive);
    qor::FileInfo info;
    ASSERT_EQ(qor::fileSystem().getInfo(file->path, &info), 0u);
    EXPECT_EQ(file->lastWriteTime, info.lastWriteTime);
}

TEST_F(FileUtilsTest, ListingAMissingFolderFindsNothing) {
    // A missing folder gives an empty result, so callers cannot tell it from an empty folder by
    // the list alone.
    std::vector<std::u16string> all;
    listFilesRecursive(path("missing"), all);
    std::vector<LocalFileEntry> entries;
    enumFiles(path("missing"), entries, true);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(entries.empty());
}

TEST(JoinPath, AddsOneSeparator) {
    EXPECT_EQ(joinPath(u"/a", u"b"), u"/a/b");
    EXPECT_EQ(joinPath(u"/a/", u"b"), u"/a/b");
    EXPECT_EQ(joinPath(u"/", u"b"), u"/b");
    // An empty folder still gets the separator, so the result is an absolute path.
    EXPECT_EQ(joinPath(u"", u"b"), u"/b");
}

}  // namespace
