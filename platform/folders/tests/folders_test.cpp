/*
 * Checks folder lookup by changing environment variables and files on disk, then comparing the
 * returned paths with paths built from the test environment's home and root. The plain folder
 * tests go from variable to result, with user-dirs.dirs as a second source for Desktop and
 * Documents. The program path tests use the running binary and libc instead. The namespace folder
 * tests prepare a good or bad folder first, then check the errno, the output path and the
 * explanation text together.
 */
#include "platform/folders/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/test_env.h"
#include "platform/text/text.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
protected:
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before a lookup reads it. An ofstream creates no folders: .config has to exist
    // already.
    void writeUserDirs(const std::string& text) {
        std::ofstream(env_.home() + "/.config/user-dirs.dirs") << text;
    }

    testing::ScopedTestEnv env_;
};

TEST_F(FoldersTest, EnvironmentFoldersAndTheirFallbacks) {
    struct Case {
        const char* name;
        const char* value;  // nullptr unsets
        SpecialFolder folder;
        std::string expected;
    };
    // The expected paths are built from this copy before the loop changes any variable, HOME
    // included.
    const std::string home = env_.home();
    const Case cases[] = {
        {"XDG_DATA_HOME", "/data/share/", SpecialFolder::RoamingAppData, "/data/share"},
        {"XDG_DATA_HOME", "/data/share", SpecialFolder::LocalAppData, "/data/share"},
        {"XDG_DATA_HOME", "relative/share", SpecialFolder::RoamingAppData, home + "/.local/share"},
        {"XDG_DATA_HOME", nullptr, SpecialFolder::LocalAppData, home + "/.local/share"},
        {"TMPDIR", "/scratch//", SpecialFolder::Temp, "/scratch"},
        {"TMPDIR", "", SpecialFolder::Temp, "/tmp"},
        {"TMPDIR", nullptr, SpecialFolder::Temp, "/tmp"},
        {"HOME", "/home/someone/", SpecialFolder::Profile, "/home/someone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
        // setenv may invalidate the pointer getenv returned, so the value is copied at once.
        // Afterwards `old` only tells whether the variable was set, which keeps unset apart from
        // empty when restoring.
        const char* old = std::getenv(c.name);
        const std::string saved = old ? old : "";
        c.value ? ::setenv(c.name, c.value, 1) : ::unsetenv(c.name);
        EXPECT_EQ(c.expected, specialFolder(c.folder));
        old ? ::setenv(c.name, saved.c_str(), 1) : ::unsetenv(c.name);
    }
}

TEST_F(FoldersTest, DesktopAndDocumentsWithoutUserDirsFallBackToHome) {
    EXPECT_EQ(env_.home() + "/Desktop", specialFolder(SpecialFolder::Desktop));
    EXPECT_EQ(env_.home() + "/Documents", specialFolder(SpecialFolder::Documents));
}

TEST_F(FoldersTest, UserDirsExpandHomeAndIgnoreInvalidLines) {
    // The two invalid Desktop lines follow a valid one and must not replace it. $HOMEWORK must not
    // be read as $HOME plus "WORK", and the name ending in _OLD must not match as a prefix. In the
    // Documents line the file holds \" for each inner quote, which comes back as a plain quote,
    // and the final slash is dropped.
    writeUserDirs(
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "XDG_DESKTOP_DIR=\"relative/ignored\"\n"
        "XDG_DESKTOP_DIR=\"$HOMEWORK/ignored\"\n"
        "XDG_DOCUMENTS_DIR=\"/data/My \\\"Docs\\\"/\"\n"
        "XDG_DOCUMENTS_DIR_OLD=\"/ignored\"\n");
    EXPECT_EQ(env_.home() + "/Schreibtisch", specialFolder(SpecialFolder::Desktop));
    EXPECT_EQ("/data/My \"Docs\"", specialFolder(SpecialFolder::Documents));
}

TEST_F(FoldersTest, UserDirsAreReadFromXdgConfigHome) {
    const std::string config = env_.root() + "/elsewhere";
    fs::create_directories(config);
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_EQ(env_.home() + "/Bureau", specialFolder(SpecialFolder::Desktop));
}

TEST_F(FoldersTest, Utf16FormsMatchUtf8Forms) {
    // The name holds two-byte and three-byte UTF-8 sequences, so widening byte by byte would fail
    // the comparison.
    const std::string home = env_.root() + "/h\xC3\xB6me \xE6\xA1\x8C";
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(u16(home), specialFolderU16(SpecialFolder::Profile));
    EXPECT_EQ(u16(home + "/Desktop"), specialFolderU16(SpecialFolder::Desktop));
}

TEST(ProgramPathTest, ProgramAndModuleFolders) {
    const std::string program = programPath();
    ASSERT_FALSE(program.empty());
    // Compares the file itself, not the spelling of the path, as /proc/self/exe is a link.
    EXPECT_TRUE(fs::equivalent(program, "/proc/self/exe"));
    EXPECT_EQ(fs::path(program).parent_path().string(), specialFolder(SpecialFolder::Program));
    // A function of this program, and one of a shared library.
    EXPECT_EQ(program, modulePath(reinterpret_cast<const void*>(&programPath)));
    const std::string libc = modulePath(reinterpret_cast<const void*>(&::strlen));
    EXPECT_NE(std::string::npos, libc.find("libc.so")) << libc;
    EXPECT_EQ(fs::path(libc).parent_path().string(), moduleFolder(reinterpret_cast<const void*>(&::strlen)));
    EXPECT_EQ(u16(libc), modulePathU16(reinterpret_cast<const void*>(&::strlen)));
    EXPECT_EQ("", modulePath(nullptr));
}

class NamespaceFolderTest : public ::testing::Test {
protected:
    // Holds while env_ points XDG_RUNTIME_DIR at root()/run.
    std::string expected() const { return env_.root() + "/run/qorwork"; }
    testing::ScopedTestEnv env_;
};

TEST_F(NamespaceFolderTest, CreatedPrivateEvenWithAnOpenUmask) {
    // With a umask of 0 nothing is masked, so a mode that is too wide would show; a umask of 077
    // would turn even 0777 into 0700. The old value is restored before the first ASSERT, which
    // could leave the test early.
    const mode_t old = ::umask(0);
    std::string path;
    EXPECT_EQ(0, namespaceFolder(path));
    ::umask(old);
    EXPECT_EQ(expected(), path);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 07777 also covers the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(0, namespaceFolder(path));  // existing and sound
    EXPECT_EQ(expected(), path);
}

TEST_F(NamespaceFolderTest, UnsafeExistingFoldersAreRefused) {
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& root);
        int error;
        const char* problem;  // after the folder's path
    };
    // chmod follows mkdir because the umask cuts the mode mkdir is given: 0703 under umask 022
    // would become 0701.
    const Case cases[] = {
        {"group readable", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0750); ::chmod(p.c_str(), 0750); }, EPERM,
         " has mode 0750; it must be private to its user (0700)"},
        {"world writable", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0703); }, EPERM,
         " has mode 0703; it must be private to its user (0700)"},
        {"symlink to a private folder", [](const std::string& p, const std::string& root) {
             ::mkdir((root + "/target").c_str(), 0700);
             ::symlink((root + "/target").c_str(), p.c_str());
         }, ELOOP, " is a symbolic link"},
        {"regular file", [](const std::string& p, const std::string&) { std::ofstream(p) << "x"; }, ENOTDIR, " is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // remove_all deletes a link without following it, so the link's target needs its own
        // removal. A missing path is no error.
        fs::remove_all(expected(), ec);
        fs::remove_all(env_.root() + "/target", ec);
        c.make(expected(), env_.root());
        // A non-empty start value shows that a refusal clears the path.
        std::string path = "stale";
        const int error = namespaceFolder(path);
        EXPECT_EQ(c.error, error);
        EXPECT_EQ("", path);
        EXPECT_EQ("the runtime folder " + expected() + c.problem, namespaceFolderProblem(error));
    }
}

TEST_F(NamespaceFolderTest, FolderOwnedByAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    ASSERT_EQ(0, ::mkdir(expected().c_str(), 0700));
    ASSERT_EQ(0, ::chown(expected().c_str(), 12345, 12345));
    std::string path;
    EXPECT_EQ(EPERM, namespaceFolder(path));
    // The 0 in the text is this process's user, which the root check above guarantees.
    EXPECT_EQ("the runtime folder " + expected() + " belongs to user 12345, not to this user (0)",
              namespaceFolderProblem(EPERM));
}

TEST_F(NamespaceFolderTest, WithoutRuntimeDirUsesAPerUserTmpFolder) {
    ::unsetenv("XDG_RUNTIME_DIR");
    // This folder lies in the real /tmp, outside root(), and stays after the test. A later run
    // finds it there, and 0 is the answer for both a new and an existing private folder.
    std::string path;
    EXPECT_EQ(0, namespaceFolder(path));
    EXPECT_EQ("/tmp/qorwork-" + std::to_string(::geteuid()), path);
}

}  // namespace
}  // namespace qor
