// Opening links outside the client: which links reach the desktop's handler
// (a recording xdg-open on PATH) or a scheme registered for the suite, and which never
// start anything, and why nothing opened without a desktop handler.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QString>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "platform/registry/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/api/kapishell.h"
#include "qorwork/src/api/testing/kapitestbench.h"
#include "qorwork/src/common/kshell.h"
#include "qorwork/tests/test_support.h"

namespace {

// Sends links through KShell, directly and through the shell.openExternal call, and checks which
// programs really start. Two small shell scripts take the place of the desktop's handler and of a
// suite program, and each start adds a line to one shared log file. SetUp puts the scripts' folder
// first on PATH and registers the vantrel scheme, so the lookup finds them before any installed
// program. The starts run as separate processes, so tests wait for the log to fill before
// comparing it.
class ShellOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is made first, since the scripts, PATH and the registered command all refer
        // to it.
        bin_ = env_.root() + "/bin";
        ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
        log_ = env_.tmp() + "/started";
        // Each start appends one line: the program's name and its one argument.
        writeAppender(bin_ + "/xdg-open", "xdg-open");
        writeAppender(bin_ + "/suite-handler", "suite-handler");
        // PATH belongs to the whole process, so the old value is kept for TearDown to put back.
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
        using qor::reg::Hive;
        ASSERT_EQ(qor::reg::setString(Hive::ClassesRoot, "vantrel", "URL Protocol", ""), 0);
        // The quotes round the program and round %1 keep each a single argument; the link takes
        // the place of %1.
        ASSERT_EQ(qor::reg::setString(Hive::ClassesRoot, "vantrel\\shell\\open\\command", "",
                                      "\"" + bin_ + "/suite-handler\" \"%1\""),
                  0);
        // A scheme with a key but no open command.
        ASSERT_EQ(qor::reg::setString(Hive::ClassesRoot, "bare", "URL Protocol", ""), 0);
    }
    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

    void writeAppender(const std::string& path, const std::string& name) {
        {
            // The inner block closes the file before it is made executable. Linux refuses to run a
            // file that is still open for writing.
            std::ofstream out(path);
            // The link is an argument of printf and not part of its format, so a link with %20 in
            // it is logged unchanged. Appending keeps the lines of earlier starts.
            out << "#!/bin/sh\nprintf '%s %s\\n' '" << name << "' \"$1\" >> '" << log_ << "'\n";
        }
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }

    // A multiset ignores the order in which the processes finish but still counts a link opened
    // twice. Before the first start there is no log file, and the result is empty.
    std::multiset<std::string> started() const {
        std::multiset<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.insert(line);
        return lines;
    }

    // Waits (bounded) until `expected` many starts are logged.
    std::multiset<std::string> waitForStarts(size_t expected) const {
        // The outcome of the wait is not checked here. On a time-out the caller gets the lines
        // logged so far, and its comparison shows which are absent.
        qor::testing::eventually([&] { return started().size() >= expected; }, std::chrono::seconds(30));
        return started();
    }

    qor::testing::ScopedTestEnv env_;
    std::string bin_, log_, savedPath_;
    KShell shell_;
};

TEST_F(ShellOpenTest, OnlyWebMailAndSuiteLinksAreOpened) {
    struct Case {
        QString url;
        const char* started;  // the logged start, or null when nothing may start
    };
    const Case cases[] = {
        {"https://work.qorwork.example/docs?id=7#top", "xdg-open https://work.qorwork.example/docs?id=7#top"},
        {"http://127.0.0.1:8443/a%20b", "xdg-open http://127.0.0.1:8443/a%20b"},
        {"HTTP://example.com/", "xdg-open http://example.com/"},
        {"mailto:ann@example.com?subject=hi", "xdg-open mailto:ann@example.com?subject=hi"},
        {"vantrel://open?doc=12", "suite-handler vantrel://open?doc=12"},
        // Qt cannot read it: a registered scheme still takes the text as it is.
        {"vantrel://[bad", "suite-handler vantrel://[bad"},
        {"file:///usr/bin/xterm", nullptr},
        {"file:///tmp/report.doc", nullptr},
        {"/usr/bin/xterm", nullptr},
        {"report.desktop", nullptr},
        {"javascript:alert(1)", nullptr},
        {"data:text/html,<script>x</script>", nullptr},
        {"ftp://example.com/file", nullptr},
        {"smb://server/share", nullptr},
        {"unknown:thing", nullptr},
        {"bare:thing", nullptr},
        {"http://exa mple.com/[", nullptr},
        {"zzz://[bad", nullptr},
        {"", nullptr},
        {"vantrel://[" + QString(3000, 'x'), nullptr},
    };
    std::multiset<std::string> expected;
    for (const Case& c : cases) {
        // Cut to 60 characters so that the 3011-character link does not flood the failure message.
        SCOPED_TRACE(c.url.left(60).toStdString());
        // The return value must agree with the table for refused links too; the log is compared
        // only after the loop.
        EXPECT_EQ(shell_.OpenExternal(c.url), c.started != nullptr);
        if (c.started) expected.insert(c.started);
    }
    // The wait ends at six lines, one for each link that should open. Comparing whole sets also
    // catches a logged start that no case expects.
    EXPECT_EQ(waitForStarts(expected.size()), expected);
}

TEST_F(ShellOpenTest, OpenExternalAnswers) {
    KApiTestBench bench;
    KApiShell::Register(&bench.Proxy(), [this] { return &shell_; });
    struct Case {
        QJsonObject args;
        int err;
        const char* msg;
    };
    // Three kinds of answer: 0 for an opened link, 1 for a well-formed call whose link is refused,
    // and -2 when url is absent or is not a string, as with the number 7 or an array.
    const Case cases[] = {
        {{{"url", "https://work.qorwork.example/"}}, 0, nullptr},
        {{{"url", "file:///usr/bin/xterm"}}, 1, "S_API_FALSE"},
        {{{"url", "javascript:alert(1)"}}, 1, "S_API_FALSE"},
        {{}, -2, "E_API_INVALIDARGS"},
        {{{"url", 7}}, -2, "E_API_INVALIDARGS"},
        {{{"url", QJsonArray{"https://a.example/"}}}, -2, "E_API_INVALIDARGS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument(c.args).toJson(QJsonDocument::Compact).toStdString());
        const KApiTestBench::Reply reply = bench.Invoke("shell.openExternal", c.args);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(reply.json["err"].toInt(), c.err);
        // A null msg in the table stands for an empty text, which is also what a reply without a
        // msg field gives.
        EXPECT_EQ(reply.json["msg"].toString(), QString(c.msg ? c.msg : ""));
    }
    // Only the first case may have started anything.
    EXPECT_EQ(waitForStarts(1), std::multiset<std::string>{"xdg-open https://work.qorwork.example/"});
}

// Without a desktop handler nothing opens: the call answers 1 and the log says why.
TEST_F(ShellOpenTest, WithoutADesktopHandlerTheCallAnswersOneAndLogsWhy) {
    // Removing the script is not enough, because /usr/bin may hold a real xdg-open. PATH is
    // therefore cut down to the test's own folder as well.
    ASSERT_EQ(::unlink((bin_ + "/xdg-open").c_str()), 0);
    ::setenv("PATH", bin_.c_str(), 1);
    // Capturing starts before the call so that its log line is caught.
    qorwork::testing::LogCapture log;
    KApiTestBench bench;
    KApiShell::Register(&bench.Proxy(), [this] { return &shell_; });
    const KApiTestBench::Reply reply = bench.Invoke("shell.openExternal", {{"url", "https://work.qorwork.example/a?secret=1"}});
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(reply.json["err"].toInt(), 1);
    EXPECT_EQ(reply.json["msg"].toString(), "S_API_FALSE");
    // Other lines may be logged too; exactly one must come from OpenExternal.
    const QStringList why = log.lines().filter("OpenExternal");
    ASSERT_EQ(why.size(), 1) << log.lines().join("\n").toStdString();
    // The line names the scheme and the program that was looked for, which is enough to explain
    // the failure without the link's query.
    EXPECT_TRUE(why[0].contains("\"https\"") && why[0].contains("xdg-open")) << why[0].toStdString();
    EXPECT_FALSE(why[0].contains("secret")) << "the link itself is not logged";
}

}  // namespace
