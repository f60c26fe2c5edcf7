/*
 * Tests starting programs and opening targets with real processes: small scripts stand in for the
 * handlers and write the arguments they receive to a record file, which the test reads back. The
 * fixture puts a new folder at the front of PATH, where a test places its own xdg-open or scheme
 * handler. Started programs run on their own, so a test waits for the record before comparing.
 * Tables that use one record path for several cases delete the record after each.
 */
#include "platform/shell/shell_exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/testing/recording_program.h"
#include "platform/testing/test_env.h"

namespace {

using Args = std::vector<std::string>;

class ShellExecTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = env_.root() + "/bin";
        ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

    // Writes the two values that make a scheme count as registered. "URL Protocol" is a mark whose
    // text may be empty; the command is the default value, which is why its name is empty.
    void registerScheme(const std::string& scheme, const std::string& command) {
        using qor::reg::Hive;
        ASSERT_EQ(qor::reg::setString(Hive::ClassesRoot, scheme, "URL Protocol", ""), 0);
        ASSERT_EQ(qor::reg::setString(Hive::ClassesRoot, scheme + "\\shell\\open\\command", "", command), 0);
    }

    qor::testing::ScopedTestEnv env_;
    std::string bin_;
    std::string savedPath_;
};

TEST_F(ShellExecTest, ArgumentsArriveUnchanged) {
    const std::string program = bin_ + "/recorder";
    const std::string record = env_.tmp() + "/args";
    ASSERT_TRUE(qor::testing::writeRecordingProgram(program, record));
    // Each argument would change if a shell read it: quotes and blanks, a command substitution
    // with a wildcard, and an empty string that would vanish. The non-ASCII name checks that the
    // bytes pass through as they are.
    const Args args = {"/data/a \"quoted\" name.txt", "$(touch x); rm -rf *", "历史 版本.docx", ""};
    const pid_t pid = qor::startDetachedProcess(program, args);
    ASSERT_GT(pid, 0);
    // The process is not our child, so waitpid cannot tell when it is done; the record's
    // appearance does.
    const auto recorded = qor::testing::waitForRecordedArgs(record);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, args);
}

TEST_F(ShellExecTest, AProgramThatCannotStartFails) {
    int error = 0;
    // The start fails at exec, yet the call itself must report it rather than return the pid of a
    // process that dies at once.
    EXPECT_EQ(qor::startDetachedProcess(bin_ + "/missing", {"x"}, &error), -1);
    EXPECT_EQ(error, ENOENT);
    // A complete script that lacks only its execute bits, so the mode alone must cause EACCES.
    // `error` still holds ENOENT from the call above, which shows that it is written anew.
    const std::string plain = bin_ + "/not-executable";
    ASSERT_TRUE(qor::testing::writeRecordingProgram(plain, env_.tmp() + "/never"));
    ASSERT_EQ(::chmod(plain.c_str(), 0600), 0);
    EXPECT_EQ(qor::startDetachedProcess(plain, {}, &error), -1);
    EXPECT_EQ(error, EACCES);
}

TEST_F(ShellExecTest, UrlProtocolCommands) {
    registerScheme("vantrel", "\"/opt/van trel/open\" --url \"%1\" x%1y");
    ASSERT_EQ(qor::reg::setString(qor::reg::Hive::ClassesRoot, "plain\\shell\\open\\command", "", "/bin/true %1"), 0);
    struct Case {
        const char* scheme;
        Args expected;
    } cases[] = {
        {"vantrel", {"/opt/van trel/open", "--url", "vantrel://a b", "xvantrel://a by"}},
        {"VANTREL", {"/opt/van trel/open", "--url", "vantrel://a b", "xvantrel://a by"}},
        {"plain", {}},  // no "URL Protocol" value
        {"other", {}},
        {"", {}},
    };
    // The URL is the same in every row and only the scheme argument selects the key. The
    // upper-case row must find the lower-case key, and an empty scheme must give no command.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        EXPECT_EQ(qor::urlProtocolCommand(c.scheme, "vantrel://a b"), c.expected);
    }
}

TEST_F(ShellExecTest, OpenUsesTheRegisteredSchemeFirstThenXdgOpen) {
    ASSERT_TRUE(qor::testing::writeRecordingProgram(bin_ + "/vantrel-open", env_.tmp() + "/scheme"));
    registerScheme("vantrel", bin_ + "/vantrel-open \"%1\"");
    // In a shell each "&" would end the command; here the whole URL has to arrive as one argument.
    const std::string url = "vantrel://type=open&fileid=12&historyid=700001";
    EXPECT_EQ(qor::shellOpen(qor::u16(url)), 0);
    auto recorded = qor::testing::waitForRecordedArgs(env_.tmp() + "/scheme");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, Args{url});

    // The same URL fails first and succeeds once the program exists, so a failed lookup must not
    // be remembered. Its blank is passed on without being encoded.
    EXPECT_EQ(qor::shellOpen(u"https://example.com/a b"), ENOENT);  // no xdg-open yet
    ASSERT_TRUE(qor::testing::writeRecordingProgram(bin_ + "/xdg-open", env_.tmp() + "/xdg"));
    EXPECT_EQ(qor::shellOpen(u"https://example.com/a b"), 0);
    recorded = qor::testing::waitForRecordedArgs(env_.tmp() + "/xdg");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, Args{"https://example.com/a b"});

    EXPECT_EQ(qor::shellOpen(u""), EINVAL);
}

}  // namespace

// Only web and mail addresses reach xdg-open; an unregistered scheme, a file URL or a
// bare path could name a launcher or a program, which xdg-open would run.
TEST_F(ShellExecTest, OpenHandsOnlyWebAndMailAddressesToXdgOpen) {
    // Installed before the table runs, so ENOENT in a row means that the target was refused and
    // not that xdg-open is missing.
    ASSERT_TRUE(qor::testing::writeRecordingProgram(bin_ + "/xdg-open", env_.tmp() + "/xdg"));
    const struct {
        const char16_t* target;
        int expected;
    } cases[] = {
        {u"http://example.com/", 0},
        {u"HTTPS://example.com/", 0},
        {u"mailto:someone@example.com", 0},
        {u"vantrel://type=open&fileid=12&historyid=7", ENOENT},  // no handler registered
        {u"file:///usr/share/applications/xterm.desktop", ENOENT},
        {u"/usr/share/applications/xterm.desktop", ENOENT},
        {u"xterm.desktop", ENOENT},
        {u"javascript:alert(1)", ENOENT},
        {u"-h", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qor::u8(c.target));
        ASSERT_EQ(qor::shellOpen(c.target), c.expected);
        // Refused targets are judged by the return value alone, as no record is due for them.
        if (c.expected != 0) continue;
        const auto recorded = qor::testing::waitForRecordedArgs(env_.tmp() + "/xdg");
        ASSERT_TRUE(recorded);
        EXPECT_EQ(*recorded, Args{qor::u8(c.target)});
        // Without this the next accepted row could read the old record before its own handler has
        // written one.
        ASSERT_EQ(::unlink((env_.tmp() + "/xdg").c_str()), 0);
    }
}

// Folders go to xdg-open as their path; anything that is not an existing directory (a
// launcher file above all) never does.
TEST_F(ShellExecTest, OpenFolderHandsOnlyDirectoriesToXdgOpen) {
    const std::string folder = env_.tmp() + "/a folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/x.desktop";
    // The temporary stream closes at the end of the statement, so the launcher is complete on disk
    // before the cases use it.
    std::ofstream(file) << "[Desktop Entry]\n";
    EXPECT_EQ(qor::shellOpenFolder(folder), ENOENT) << "no xdg-open yet";
    ASSERT_TRUE(qor::testing::writeRecordingProgram(bin_ + "/xdg-open", env_.tmp() + "/xdg"));
    // The launcher exists and has an absolute path, so only its not being a directory can refuse
    // it. "a folder" is refused for being relative, before it matters whether such a folder
    // exists.
    const struct {
        std::string path;
        int expected;
    } cases[] = {
        {folder, 0},
        {file, ENOTDIR},
        {folder + "/missing", ENOTDIR},
        {"a folder", EINVAL},
        {"", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(qor::shellOpenFolder(c.path), c.expected);
        if (c.expected != 0) continue;
        const auto recorded = qor::testing::waitForRecordedArgs(env_.tmp() + "/xdg");
        ASSERT_TRUE(recorded);
        EXPECT_EQ(*recorded, Args{c.path});
        ASSERT_EQ(::unlink((env_.tmp() + "/xdg").c_str()), 0);
    }
}

// Downloaded documents go to xdg-open as their path; executables, launchers, folders and
// relative paths never do.
TEST_F(ShellExecTest, OpenFileHandsOnlyPlainDocumentsToXdgOpen) {
    ASSERT_TRUE(qor::testing::writeRecordingProgram(bin_ + "/xdg-open", env_.tmp() + "/xdg"));
    const std::string dir = env_.tmp() + "/downloads";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    auto make = [&](const std::string& name, mode_t mode) {
        const std::string path = dir + "/" + name;
        // The umask limits the mode of a file made by ofstream, so chmod then sets the exact bits
        // that the case needs.
        std::ofstream(path) << "x";
        ::chmod(path.c_str(), mode);
        return path;
    };
    // "report -h.pdf" would give a separate -h option if it were split at the blank. Mode 0610
    // lets only the group execute, which is already enough for EACCES. "app.DESKTOP" has no
    // execute bit, so it must be refused by its ending, whatever the letter case.
    const struct {
        std::string path;
        int expected;
    } cases[] = {
        {make("report -h.pdf", 0600), 0},
        {make("setup.sh", 0700), EACCES},
        {make("group.sh", 0610), EACCES},
        {make("app.DESKTOP", 0600), EACCES},
        {dir, ENOENT},
        {dir + "/missing.pdf", ENOENT},
        {"downloads/report.pdf", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(qor::shellOpenFile(c.path), c.expected);
        if (c.expected != 0) continue;
        const auto recorded = qor::testing::waitForRecordedArgs(env_.tmp() + "/xdg");
        ASSERT_TRUE(recorded);
        EXPECT_EQ(*recorded, Args{c.path});
        ASSERT_EQ(::unlink((env_.tmp() + "/xdg").c_str()), 0);
    }
}

// A caller whose own standard input is closed still starts programs with all three
// standard streams open (on /dev/null).
TEST_F(ShellExecTest, TheStandardStreamsAreOpenEvenWhenTheCallersAreNot) {
    const std::string program = bin_ + "/streams";
    const std::string record = env_.tmp() + "/streams";
    {
        // The inner scope closes the script before it is started, since running a file that is
        // still open for writing can fail with ETXTBSY.
        std::ofstream out(program);
        // The script writes through descriptor 3, leaving 0 to 2 as it found them, and lists those
        // that exist, each followed by a NUL. The record gets its final name only when complete,
        // so a waiting reader cannot see half of it.
        out << "#!/bin/sh\nexec 3>'" << record << ".part'\n"
            << "for fd in 0 1 2; do [ -e /proc/self/fd/$fd ] && printf '%s\\0' $fd >&3; done\n"
            << "exec 3>&-\nmv '" << record << ".part' '" << record << "'\n";
    }
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // With 0 closed, the next descriptor opened in this process gets number 0. The start code
    // therefore meets the case where a file it opens itself lands among the standard streams.
    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    const pid_t pid = qor::startDetachedProcess(program, {});
    ::dup2(savedInput, 0);
    ::close(savedInput);
    // Checked only after standard input is restored; a failed assertion leaves the test at once
    // and would otherwise keep it closed for the tests that follow.
    ASSERT_GT(pid, 0);
    const auto recorded = qor::testing::waitForRecordedArgs(record);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, (Args{"0", "1", "2"}));
}
