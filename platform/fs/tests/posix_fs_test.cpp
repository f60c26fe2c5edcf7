// The real file layer on a private temporary folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>

#include "platform/fs/fs.h"
#include "platform/fs/posix_fs.h"
#include "platform/testing/test_env.h"
#include "platform/testing/unprivileged.h"
#include "platform/text/text.h"

namespace qor {
namespace {

// Exercises the default file layer against real files and checks the Win32 codes it returns
// together with the state it leaves on disk. The fixture makes an empty "root" folder inside a
// private temporary one, and the helpers take names relative to it. Where the layer's own answer
// would not be enough, tests set up or inspect files with direct system calls such as symlink,
// mkfifo, stat and inotify. The move fallback is called directly, so it is tested even where the
// usual move does not need it. The last test checks how the current file system is overridden and
// restored.
class PosixFsTest : public ::testing::Test {
protected:
    PosixFsTest() : fs_(*defaultFileSystem()), root_(env_.tmp() + "/root") {
        // A subfolder of its own means that tests listing or watching root_ meet only entries they
        // made themselves.
        EXPECT_EQ(fs_.createDirectory(root_), 0u);
    }

    std::string path(const std::string& name) const { return root_ + "/" + name; }

    void writeFile(const std::string& name, const std::string& data) {
        // ASSERT returns from this helper only: after a failed write the test is marked failed but
        // goes on running.
        ASSERT_EQ(fs_.writeFileAtomically(path(name), data), 0u) << name;
    }

    std::string content(const std::string& name) {
        std::string data;
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(fs_.readFile(path(name), &data), 0u) << name;
        return data;
    }

    uint32_t attributesOf(const std::string& name) {
        FileInfo info;
        EXPECT_EQ(fs_.getInfo(path(name), &info), 0u) << name;
        return info.attributes;
    }

    testing::ScopedTestEnv env_;
    FileSystem& fs_;
    std::string root_;
};

TEST_F(PosixFsTest, OperationsReportWin32Codes) {
    writeFile("file", "x");
    writeFile("readonly", "x");
    ASSERT_EQ(fs_.setAttributes(path("readonly"), kAttrReadOnly), 0u);
    ASSERT_EQ(fs_.createDirectory(path("dir")), 0u);
    writeFile("dir/inner", "x");
    // Shared by all the open cases, and expected to be null after each of them: a failed open must
    // not hand out a handle.
    std::unique_ptr<File> file;
    auto open = [&](const std::string& name, Access access, Disposition disposition) {
        return fs_.openFile(path(name), access, disposition, &file);
    };
    // The codes tell near misses apart. A missing last name gives 2 ("missing") and a missing or
    // unusable parent gives 3 ("nodir/a", "file/a"). A name already taken gives 80 when a file is
    // opened as new, but 183 when a folder is created or something is moved onto it.
    struct Case {
        const char* what;
        std::function<uint32_t()> op;
        uint32_t expected;
    } cases[] = {
        {"open missing file", [&] { return open("missing", Access::Read, Disposition::OpenExisting); }, 2},
        {"open in missing folder", [&] { return open("nodir/a", Access::Read, Disposition::OpenExisting); }, 3},
        {"create in missing folder", [&] { return open("nodir/a", Access::Write, Disposition::CreateAlways); }, 3},
        {"open below a file", [&] { return open("file/a", Access::Read, Disposition::OpenExisting); }, 3},
        {"create new over a file", [&] { return open("file", Access::Write, Disposition::CreateNew); }, 80},
        {"create new over a folder", [&] { return open("dir", Access::Write, Disposition::CreateNew); }, 80},
        {"open a folder", [&] { return open("dir", Access::Read, Disposition::OpenExisting); }, 5},
        {"write a read-only file", [&] { return open("readonly", Access::Append, Disposition::OpenExisting); }, 5},
        {"truncate for reading", [&] { return open("file", Access::Read, Disposition::TruncateExisting); }, 87},
        {"name too long", [&] { return open(std::string(300, 'n'), Access::Read, Disposition::OpenExisting); }, 206},
        {"empty path", [&] { return fs_.openFile(u"", Access::Read, Disposition::OpenExisting, &file); }, 3},
        {"unpaired surrogate", [&] { return fs_.deleteFile(u16(root_) + u"/\xDC00"); }, 123},
        {"create existing folder", [&] { return fs_.createDirectory(path("dir")); }, 183},
        {"create folder over a file", [&] { return fs_.createDirectory(path("file")); }, 183},
        {"create folder in missing folder", [&] { return fs_.createDirectory(path("nodir/a")); }, 3},
        {"move missing source", [&] { return fs_.moveFile(path("missing"), path("new")); }, 2},
        {"move into missing folder", [&] { return fs_.moveFile(path("file"), path("nodir/a")); }, 3},
        {"move onto a file", [&] { return fs_.moveFile(path("file"), path("readonly")); }, 183},
        {"move onto a folder", [&] { return fs_.moveFile(path("file"), path("dir")); }, 183},
        {"delete a folder", [&] { return fs_.deleteFile(path("dir")); }, 5},
        {"delete a read-only file", [&] { return fs_.deleteFile(path("readonly")); }, 5},
        {"delete missing file", [&] { return fs_.deleteFile(path("missing")); }, 2},
        {"delete in missing folder", [&] { return fs_.deleteFile(path("nodir/a")); }, 3},
        {"remove full folder", [&] { return fs_.removeDirectory(path("dir")); }, 145},
        {"remove a file as folder", [&] { return fs_.removeDirectory(path("file")); }, 267},
        {"remove missing folder", [&] { return fs_.removeDirectory(path("missing")); }, 2},
        {"list a file", [&] {
             std::vector<DirEntry> entries;
             return fs_.listDirectory(path("file"), &entries);
         }, 267},
        {"info of missing", [&] {
             FileInfo info;
             return fs_.getInfo(path("nodir/a"), &info);
         }, 3},
        {"replace onto read-only", [&] { return fs_.replaceFile(path("file"), path("readonly")); }, 5},
        {"replace onto a folder", [&] { return fs_.replaceFile(path("file"), path("dir")); }, 5},
        {"replace from missing", [&] { return fs_.replaceFile(path("missing"), path("file")); }, 2},
    };
    // The cases share one set of files. Since each is expected to fail without side effects, an
    // earlier case leaves the files of a later one in place; a case that succeeds by mistake can
    // make others fail after it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.op(), c.expected) << c.what;
        EXPECT_EQ(file, nullptr) << c.what;
    }
    // Nothing the failed calls touched changed.
    EXPECT_EQ(content("file"), "x");
    // Several cases aim at this file as a move target, a replace target or a delete, so its
    // content shows that none of them got through.
    EXPECT_EQ(content("readonly"), "x");
    EXPECT_EQ(content("dir/inner"), "x");
}

TEST_F(PosixFsTest, MoveNeverReplacesTarget) {
    writeFile("a", "source");
    writeFile("b", "target");
    // Both sides are checked after the refusal: the source must still be there and the target must
    // keep its own bytes.
    EXPECT_EQ(fs_.moveFile(path("a"), path("b")), 183u);
    EXPECT_EQ(content("a"), "source");
    EXPECT_EQ(content("b"), "target");

    EXPECT_EQ(fs_.moveFile(path("a"), path("c")), 0u);
    EXPECT_FALSE(fs_.exists(path("a")));
    EXPECT_EQ(content("c"), "source");

    ASSERT_EQ(fs_.createDirectory(path("d")), 0u);
    writeFile("d/x", "in folder");
    // Mixes a plain source with a prefixed target, to show that both forms name the same place.
    // The folder moves with its contents.
    EXPECT_EQ(fs_.moveFile(u16(path("d")), u"\\\\?\\" + u16(path("e"))), 0u);
    EXPECT_EQ(content("e/x"), "in folder");
}

TEST_F(PosixFsTest, MoveFallbackNeverReplacesTarget) {
    writeFile("a", "source");
    writeFile("b", "target");
    ASSERT_EQ(fs_.createDirectory(path("d")), 0u);
    // Left empty on purpose: rename() silently replaces an empty folder with another folder, so
    // without the check for the target the move from "d" to "e" would succeed.
    ASSERT_EQ(fs_.createDirectory(path("e")), 0u);
    ASSERT_EQ(::symlink("a", path("link").c_str()), 0);
    struct Case {
        const char* from;
        const char* to;
        uint32_t expected;
    } cases[] = {
        {"a", "b", 183}, {"d", "e", 183}, {"d", "b", 183}, {"missing", "x", 2},
        {"a", "nodir/x", 3}, {"a", "c", 0}, {"d", "f", 0}, {"link", "link2", 0},
    };
    // Order matters, as the cases change the folder: the refused moves of "a" and "d" come before
    // those that take them away. By the time "link" is moved, its target "a" has become "c", so
    // the link dangles and must be moved as a link, without being followed.
    for (const Case& c : cases)
        EXPECT_EQ(fsdetail::moveWithoutRenameat2(path(c.from), path(c.to)), c.expected) << c.from;
    EXPECT_EQ(content("b"), "target");
    EXPECT_EQ(content("c"), "source");
    EXPECT_FALSE(fs_.exists(path("a")));
    FileInfo info;
    EXPECT_EQ(fs_.getInfo(path("f"), &info), 0u);
    EXPECT_EQ(info.kind, FileKind::Directory);
    // A fallback that followed the link would not leave a symlink under the new name.
    EXPECT_EQ(fs_.getInfo(path("link2"), &info), 0u);
    EXPECT_EQ(info.kind, FileKind::Symlink);
}

TEST_F(PosixFsTest, ReplaceSwapsContentAtomically) {
    writeFile("new", "new");
    writeFile("old", "old");
    EXPECT_EQ(fs_.replaceFile(path("new"), path("old")), 0u);
    EXPECT_EQ(content("old"), "new");
    EXPECT_FALSE(fs_.exists(path("new")));
    // A missing target is made; a link in the way is replaced, its target untouched.
    ASSERT_EQ(::symlink("old", path("link").c_str()), 0);
    // Each round writes the target's own name as the content, so the check can't be met by bytes
    // left from the other round.
    for (const char* target : {"fresh", "link"}) {
        writeFile("new", target);
        EXPECT_EQ(fs_.replaceFile(path("new"), path(target)), 0u) << target;
        EXPECT_EQ(content(target), target);
        EXPECT_FALSE(fs_.exists(path("new"))) << target;
    }
    // Had the replace followed the link, "old" would now hold "link".
    EXPECT_EQ(content("old"), "new");
}

TEST_F(PosixFsTest, DeleteRemovesLinkNotTarget) {
    writeFile("target", "kept");
    // An absolute target, so the link resolves to the real file and a delete that followed it
    // would remove "target".
    ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(fs_.deleteFile(path("link")), 0u);
    EXPECT_FALSE(fs_.exists(path("link")));
    EXPECT_EQ(content("target"), "kept");
}

TEST_F(PosixFsTest, LastWriteTimeRoundTrips) {
    writeFile("f", "x");
    ASSERT_EQ(fs_.createDirectory(path("d")), 0u);
    // The second value needs full 100 ns precision: it is second 1700000000 plus 123456700 ns, and
    // a layer that kept microseconds would lose the last digit. The third is 946684800 s after
    // 1970, the start of the year 2000.
    for (uint64_t ft : {uint64_t{kFiletimeUnixEpoch}, uint64_t{133444736001234567ULL},
                        uint64_t{125911584000000000ULL}}) {
        for (const char* name : {"f", "d"}) {
            ASSERT_EQ(fs_.setLastWriteTime(path(name), ft), 0u);
            FileInfo info;
            ASSERT_EQ(fs_.getInfo(path(name), &info), 0u);
            EXPECT_EQ(info.lastWriteTime, ft) << name;
        }
    }
    struct stat st;
    ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
    ASSERT_EQ(fs_.setLastWriteTime(path("f"), kFiletimeUnixEpoch), 0u);
    // Read with stat() rather than getInfo, so that a wrong offset applied both when writing and
    // when reading can't cancel itself out.
    ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 0);

    std::unique_ptr<File> file;
    // ReadWrite because the time is both set and read back through the one handle.
    ASSERT_EQ(fs_.openFile(path("f"), Access::ReadWrite, Disposition::OpenExisting, &file), 0u);
    ASSERT_EQ(file->setLastWriteTime(133444736001234567ULL), 0u);
    uint64_t ft = 0;
    ASSERT_EQ(file->lastWriteTime(&ft), 0u);
    EXPECT_EQ(ft, 133444736001234567ULL);
}

TEST_F(PosixFsTest, AttributesAreSynthesised) {
    writeFile("file", "12345");
    writeFile("readonly", "x");
    ASSERT_EQ(fs_.setAttributes(path("readonly"), kAttrReadOnly), 0u);
    writeFile(".dotfile", "x");
    ASSERT_EQ(fs_.createDirectory(path("dir")), 0u);
    ASSERT_EQ(fs_.createDirectory(path(".dotdir")), 0u);
    ASSERT_EQ(::mkfifo(path(".fifo").c_str(), 0644), 0);
    // A relative link to a folder: getInfo must describe the link itself and not report the folder
    // behind it.
    ASSERT_EQ(::symlink("dir", path(".link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", path("dangling").c_str()), 0);
    // The expected bits are 0x20 archive, 0x01 read-only, 0x02 hidden, 0x10 folder, 0x40 device
    // and 0x400 reparse point. A leading dot adds hidden to files and folders, so ".dotdir" is
    // 0x10 + 0x02 = 0x12. The fifo and the links get their single bit, dot or not.
    struct Case {
        const char* name;
        FileKind kind;
        uint32_t attributes;
    } cases[] = {
        {"file", FileKind::Regular, 0x20},     {"readonly", FileKind::Regular, 0x21},
        {".dotfile", FileKind::Regular, 0x22}, {"dir", FileKind::Directory, 0x10},
        {".dotdir", FileKind::Directory, 0x12}, {".fifo", FileKind::Special, 0x40},
        {".link", FileKind::Symlink, 0x400},   {"dangling", FileKind::Symlink, 0x400},
    };
    for (const Case& c : cases) {
        FileInfo info;
        ASSERT_EQ(fs_.getInfo(path(c.name), &info), 0u) << c.name;
        EXPECT_EQ(info.kind, c.kind) << c.name;
        EXPECT_EQ(info.attributes, c.attributes) << c.name;
    }
    FileInfo info;
    ASSERT_EQ(fs_.getInfo(path("file"), &info), 0u);
    EXPECT_EQ(info.size, 5u);

    // Setting attributes without the read-only bit takes it away, so 0x21 becomes 0x20.
    ASSERT_EQ(fs_.setAttributes(path("readonly"), kAttrArchive), 0u);
    EXPECT_EQ(attributesOf("readonly"), 0x20u);
    // A special file refuses the change with 5 instead of ignoring it.
    EXPECT_EQ(fs_.setAttributes(path(".fifo"), 0), 5u);
}

TEST_F(PosixFsTest, LinksAndSpecialFilesAreNeverOpened) {
    writeFile("file", "x");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);  // opening it would block
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
    std::unique_ptr<File> file;
    // Code 1920 means that the file can't be accessed. It is expected for reading and writing
    // alike, and for a link even though its target is an ordinary file.
    for (const char* name : {"fifo", "link"}) {
        for (Access access : {Access::Read, Access::Write}) {
            EXPECT_EQ(fs_.openFile(path(name), access, Disposition::OpenAlways, &file), 1920u)
                << name;
        }
    }
    // Creating over them, or over a dangling link, neither opens them nor makes a target.
    ASSERT_EQ(::symlink("missing", path("dangling").c_str()), 0);
    // With CreateNew the taken name decides and gives 80, even for a dangling link; with
    // CreateAlways the kind of entry decides and gives 1920.
    for (const char* name : {"fifo", "link", "dangling"}) {
        EXPECT_EQ(fs_.openFile(path(name), Access::Write, Disposition::CreateAlways, &file), 1920u) << name;
        EXPECT_EQ(fs_.openFile(path(name), Access::Write, Disposition::CreateNew, &file), 80u) << name;
    }
    // CreateAlways through "link" would have emptied this file.
    EXPECT_EQ(content("file"), "x");
    EXPECT_FALSE(fs_.exists(path("missing")));
}

TEST_F(PosixFsTest, OpenDispositionsAndAccess) {
    std::unique_ptr<File> file;
    ASSERT_EQ(fs_.openFile(path("f"), Access::Write, Disposition::OpenAlways, &file), 0u);
    ASSERT_EQ(file->write("hello world"), 0u);
    ASSERT_EQ(file->truncate(5), 0u);
    ASSERT_EQ(file->close(), 0u);
    // The object outlives its close, and later calls on it report 6, an invalid handle.
    EXPECT_EQ(file->write("x"), 6u);
    EXPECT_EQ(content("f"), "hello");

    ASSERT_EQ(fs_.openFile(path("f"), Access::Append, Disposition::OpenExisting, &file), 0u);
    ASSERT_EQ(file->write(" again"), 0u);
    // Dropping the handle closes the file before its content is read back through a separate open.
    file.reset();
    EXPECT_EQ(content("f"), "hello again");

    ASSERT_EQ(fs_.openFile(path("f"), Access::ReadWrite, Disposition::OpenExisting, &file), 0u);
    // Offset 6 is the start of "again" in the 11 bytes of "hello again". Reading 5 bytes ends
    // exactly at the end of the file, so asking for one more gives 38, end of file.
    ASSERT_EQ(file->seek(6), 0u);
    char buffer[5];
    ASSERT_EQ(file->readExact(buffer, 5), 0u);
    EXPECT_EQ(std::string(buffer, 5), "again");
    EXPECT_EQ(file->readExact(buffer, 1), 38u);
    uint64_t size = 0;
    ASSERT_EQ(file->size(&size), 0u);
    EXPECT_EQ(size, 11u);

    ASSERT_EQ(fs_.openFile(path("f"), Access::Write, Disposition::CreateAlways, &file), 0u);
    file.reset();
    EXPECT_EQ(content("f"), "");

    ASSERT_EQ(fs_.setAttributes(path("f"), kAttrReadOnly), 0u);
    ASSERT_EQ(fs_.openFile(path("f"), Access::Read, Disposition::OpenExisting, &file), 0u);
    // The refusal comes from how the handle was opened: Read allows no writes, and an Append
    // handle below likewise allows no reads.
    EXPECT_EQ(file->write("x"), 5u);
    ASSERT_EQ(fs_.openFile(path("g"), Access::Append, Disposition::CreateNew, &file), 0u);
    size_t got = 0;
    EXPECT_EQ(file->read(buffer, 1, &got), 5u);
}

// Names of the root's entries whose contents were changed (truncated or written)
// while `act` ran.
std::set<std::string> modifiedDuring(const std::string& root, const std::function<void()>& act) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    // Watching the folder makes events carry the entry's name. The mask is limited to IN_MODIFY,
    // so creating, opening or closing a file without changing its bytes leaves no event.
    EXPECT_GE(::inotify_add_watch(watch, root.c_str(), IN_MODIFY), 0);
    act();
    // A fence written last: every event before it has been read once it arrives.
    const int fence = ::open((root + "/fence").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(fence, "x", 1), 1);
    ::close(fence);
    std::set<std::string> names;
    // Aligned because the raw bytes are read in place as inotify_event structures.
    alignas(inotify_event) char buffer[4096];
    // The read blocks while no event is waiting, so the fence is also what ends the loop when
    // `act` changed nothing.
    while (!names.count("fence")) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            // Events vary in length: a fixed header, then `len` bytes of name padded with NULs.
            // With a 16-byte header and a 16-byte name field the next event starts 32 bytes on, so
            // stepping by the header alone would land inside the name.
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) names.insert(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    // The fence is this function's own write and must not show up as a change made by `act`.
    names.erase("fence");
    return names;
}

TEST_F(PosixFsTest, OnlyAFileThatExistedIsTruncated) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // no value: missing
        Disposition disposition;
        bool truncated;
    };
    const Case cases[] = {
        // Truncating a new file costs a flush at its close on ext4.
        {"new file", std::nullopt, Disposition::CreateAlways, false},
        {"file with bytes", "old", Disposition::CreateAlways, true},
        {"empty file", "", Disposition::CreateAlways, true},
        {"existing file truncated", "old", Disposition::TruncateExisting, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the watch starts, so this write is not counted. The test is for a value,
        // not for emptiness: "" makes an empty file, while nullopt leaves it missing.
        if (c.before) writeFile("f", *c.before);
        const auto modified = modifiedDuring(root_, [&] {
            std::unique_ptr<File> file;
            ASSERT_EQ(fs_.openFile(path("f"), Access::Write, c.disposition, &file), 0u);
            ASSERT_EQ(file->close(), 0u);
        });
        // An existing file is reported even when it was already empty, while a new file must give
        // an empty set.
        EXPECT_EQ(modified, c.truncated ? std::set<std::string>{"f"} : std::set<std::string>{});
        EXPECT_EQ(content("f"), "");
        // The next case must start from its own `before` state, not from this one's result.
        ASSERT_EQ(fs_.deleteFile(path("f")), 0u);
    }
}

TEST_F(PosixFsTest, OwnerOnlyFilesAreCreatedForTheOwnerAlone) {
    // A fixed mask makes the expected mode independent of the caller's: 0666 without 022 is 0644.
    const mode_t old = ::umask(022);
    std::unique_ptr<File> file;
    ASSERT_EQ(fs_.openFile(path("shared"), Access::Write, Disposition::CreateNew, &file), 0u);
    // Uses Append and OpenAlways, so the owner-only mode is shown to hold when a file is made in a
    // way other than CreateNew.
    ASSERT_EQ(fs_.openFile(path("private"), Access::Append, Disposition::OpenAlways, &file,
                           CreateMode::OwnerOnly),
              0u);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(path("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PosixFsTest, PermissionsAndLinks) {
    // With no mask, the permissions on disk are exactly those asked for at creation, so 0600 can't
    // be the work of the umask.
    const mode_t old = ::umask(0);
    std::unique_ptr<File> file;
    ASSERT_EQ(fs_.openFile(path("private"), Access::Write, Disposition::CreateNew, &file, CreateMode::OwnerOnly),
              0u);
    ASSERT_EQ(fs_.openFile(path("open"), Access::Write, Disposition::CreateNew, &file), 0u);
    // The result must follow the umask in force at the time of the call. It is 0666 here and, once
    // a usual mask of 022 is back, 0644; a value remembered from the first call would fail the
    // second check.
    EXPECT_EQ(newFilePermissions(), 0666u);
    ::umask(old);
    EXPECT_EQ(newFilePermissions(), 0666u & ~uint32_t(old));
    FileInfo info;
    ASSERT_EQ(fs_.getInfo(path("private"), &info), 0u);
    EXPECT_EQ(info.permissions, 0600u);
    ASSERT_EQ(fs_.getInfo(path("open"), &info), 0u);
    EXPECT_EQ(info.permissions, 0666u);

    ASSERT_EQ(fs_.setPermissions(path("private"), 0640), 0u);
    ASSERT_EQ(fs_.getInfo(path("private"), &info), 0u);
    EXPECT_EQ(info.permissions, 0640u);

    // The target need not exist: readLink must return the stored text as it is, neither resolved
    // nor made absolute.
    ASSERT_EQ(::symlink("../elsewhere/target", path("link").c_str()), 0);
    std::string target;
    ASSERT_EQ(fs_.readLink(path("link"), &target), 0u);
    EXPECT_EQ(target, "../elsewhere/target");
    // An entry that is there but is no link gives a different code from a missing one, so callers
    // can tell the two apart.
    EXPECT_EQ(fs_.readLink(path("open"), &target), uint32_t(winerr::InvalidParameter));
    EXPECT_EQ(fs_.readLink(path("missing"), &target), uint32_t(winerr::FileNotFound));
    EXPECT_EQ(fs_.setPermissions(path("link"), 0600), uint32_t(winerr::AccessDenied));
}

TEST_F(PosixFsTest, ReadFileHonoursLimit) {
    writeFile("f", std::string(100, 'z'));
    std::string data = "unchanged";
    // The limit is inclusive: 100 bytes fail with 223 under a limit of 99 and pass under 100. On
    // failure the caller's string keeps its old value.
    EXPECT_EQ(fs_.readFile(path("f"), &data, 99), 223u);
    EXPECT_EQ(data, "unchanged");
    EXPECT_EQ(fs_.readFile(path("f"), &data, 100), 0u);
    EXPECT_EQ(data.size(), 100u);
}

TEST_F(PosixFsTest, AtomicWriteLeavesNoTemporaryFile) {
    writeFile("f", "first");
    // The second write meets an existing target, so both creating and replacing have run before
    // the folder is listed.
    writeFile("f", "second");
    EXPECT_EQ(content("f"), "second");
    std::vector<DirEntry> entries;
    ASSERT_EQ(fs_.listDirectory(root_, &entries), 0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].nativeName, "f");
}

TEST_F(PosixFsTest, ListsNonAsciiAndAstralNames) {
    const std::u16string names[] = {u"a.txt", u"caf\u00e9", u"\u65e5\u672c\u8a9e",
                                    u"\U0001F600.txt", u".hidden"};
    for (const auto& name : names) writeFile(u8(name), u8(name));
    ASSERT_EQ(fs_.createDirectory(path("sub")), 0u);
    // These bytes are not valid UTF-8. The content is 3 bytes for a 2-byte name, so the size rule
    // used below does not apply to this entry.
    writeFile("\xff\xfe", "bad");
    ASSERT_EQ(fs_.setLastWriteTime(path("a.txt"), 133444736001234567ULL), 0u);

    std::vector<DirEntry> entries;
    // The prefixed UTF-16 form of the folder must list the same entries as its native path.
    ASSERT_EQ(fs_.listDirectory(u"\\\\?\\" + u16(root_), &entries), 0u);
    std::vector<std::string> listed;
    for (const DirEntry& e : entries) listed.push_back(e.nativeName);
    // Byte order of the UTF-8 names; "." and ".." left out.
    EXPECT_EQ(listed, (std::vector<std::string>{".hidden", "a.txt", "caf\xc3\xa9", "sub",
                                                "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                                "\xf0\x9f\x98\x80.txt", "\xff\xfe"}));
    for (const DirEntry& e : entries) {
        // A name that can't be converted has no faithful UTF-16 form to compare with; it is
        // checked on its own at the end.
        if (!e.validName) continue;
        EXPECT_EQ(e.name, u16(e.nativeName));
        if (e.info.kind == FileKind::Regular) {
            EXPECT_EQ(e.info.size, e.nativeName.size());
        }
    }
    // The indexes from here on rely on the order checked above: 0 is ".hidden", 1 "a.txt", 3
    // "sub", 5 the astral name and 6 the invalid one.
    EXPECT_EQ(entries[0].info.attributes, 0x22u);
    EXPECT_EQ(entries[1].info.lastWriteTime, 133444736001234567ULL);
    EXPECT_EQ(entries[3].info.attributes, 0x10u);
    EXPECT_EQ(entries[5].name, u"\U0001F600.txt");
    EXPECT_EQ(entries[5].name.size(), 6u);  // a surrogate pair and ".txt"
    EXPECT_FALSE(entries[6].validName);
    // Each bad byte becomes one U+FFFD. Different bad names can therefore look the same here, and
    // nativeName is what tells them apart.
    EXPECT_EQ(entries[6].name, u"\uFFFD\uFFFD");
    // The native name still reaches the file.
    EXPECT_EQ(fs_.deleteFile(root_ + "/" + entries[6].nativeName), 0u);
}

// A folder its user may read but not search (chmod 644): its names can be read, their
// status cannot. Its listing fails; a status read below it answers neither found nor
// absent. Root passes every permission check, so the reads run as another user.
TEST_F(PosixFsTest, WhatCannotBeReadIsNeverReportedAbsent) {
    if (!testing::canRunUnprivileged()) GTEST_SKIP() << "needs root to take another uid";
    ASSERT_EQ(fs_.createDirectory(path("d")), 0u);
    writeFile("d/a.txt", "a");
    ASSERT_EQ(fs_.createDirectory(path("d/sub")), 0u);
    testing::shareWithOthers(root_);
    ASSERT_EQ(::chmod(path("d").c_str(), 0644), 0);
    // The body answers with a number, 0 for success or the number of the check that failed, so
    // `rc` shows where it stopped.
    const int rc = testing::runUnprivileged([&] {
        std::vector<DirEntry> entries;
        if (fs_.listDirectory(path("d"), &entries) != winerr::AccessDenied) return 1;
        FileInfo info;
        if (fs_.getInfo(path("d/a.txt"), &info) != winerr::AccessDenied) return 2;
        // Unknown counts as existing: exists() answers false only for a name known to be absent,
        // so a caller does not take a permission error for a free name.
        if (fs_.presence(path("d/a.txt")) != Presence::Unknown || !fs_.exists(path("d/a.txt"))) return 3;
        // The status of "d" itself depends on searching its parent, which is still allowed, so it
        // is found although what lies below it can't be read.
        if (fs_.presence(path("d")) != Presence::Found) return 4;
        if (fs_.presence(path("gone")) != Presence::Absent || fs_.exists(path("gone"))) return 5;
        // The path goes on below a name whose own status can't be read, so even this one, which
        // can't exist below a file, must not be called absent.
        if (fs_.presence(path("d/a.txt/x")) != Presence::Unknown) return 6;
        return 0;
    });
    ::chmod(path("d").c_str(), 0755);
    EXPECT_EQ(rc, 0);
}

TEST_F(PosixFsTest, CreateDirectoriesMakesMissingParents) {
    // Doubled and trailing slashes add no folders of their own: the result is plain a/b/c.
    EXPECT_EQ(fs_.createDirectories(path("a/b//c/")), 0u);
    FileInfo info;
    ASSERT_EQ(fs_.getInfo(path("a/b/c"), &info), 0u);
    EXPECT_EQ(info.kind, FileKind::Directory);
    // Unlike createDirectory, which gives 183, a folder that is already there counts as success.
    EXPECT_EQ(fs_.createDirectories(path("a/b")), 0u);
    writeFile("a/file", "x");
    // A file as the last part is a name already taken, 183; a file in the middle is an unusable
    // parent, 3.
    EXPECT_EQ(fs_.createDirectories(path("a/file")), 183u);
    EXPECT_EQ(fs_.createDirectories(path("a/file/d/e")), 3u);
    EXPECT_EQ(fs_.createDirectories(u""), 3u);
}

TEST(CurrentFileSystem, ScopedOverrideRestoresPrevious) {
    FileSystem* original = &fileSystem();
    EXPECT_EQ(original, defaultFileSystem());
    // Each operation answers 50, which a delete of a missing file on the real layer would not
    // give. The 50 below thus shows that the call reached the override.
    struct Probe : FileSystem {
        uint32_t openFile(const FsPath&, Access, Disposition, std::unique_ptr<File>*, CreateMode) override {
            return 50;
        }
        uint32_t moveFile(const FsPath&, const FsPath&) override { return 50; }
        uint32_t replaceFile(const FsPath&, const FsPath&) override { return 50; }
        uint32_t deleteFile(const FsPath&) override { return 50; }
        uint32_t createDirectory(const FsPath&) override { return 50; }
        uint32_t removeDirectory(const FsPath&) override { return 50; }
        uint32_t getInfo(const FsPath&, FileInfo*) override { return 50; }
        uint32_t setAttributes(const FsPath&, uint32_t) override { return 50; }
        uint32_t setPermissions(const FsPath&, uint32_t) override { return 50; }
        uint32_t readLink(const FsPath&, std::string*) override { return 50; }
        uint32_t setLastWriteTime(const FsPath&, uint64_t) override { return 50; }
        uint32_t listDirectory(const FsPath&, std::vector<DirEntry>*) override { return 50; }
    } probe;
    {
        // The override lasts as long as this object, so the closing brace is what brings the
        // earlier file system back.
        ScopedFileSystem scoped(&probe);
        EXPECT_EQ(&fileSystem(), &probe);
        EXPECT_EQ(fileSystem().deleteFile("/x"), 50u);
    }
    EXPECT_EQ(&fileSystem(), original);
}

}  // namespace
}  // namespace qor
