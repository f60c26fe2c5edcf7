// A child process installs the handler and dies; the parent reads the dump it left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/crash.h"
#include "platform/testing/test_env.h"

namespace {

namespace fs = std::filesystem;

// The volatile accesses keep the compiler from dropping the faulting operations. The closing raise
// serves any other signal, and processors where integer division by zero does not trap.
[[gnu::noinline]] void crashWith(int sig) {
    if (sig == SIGSEGV) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (sig == SIGABRT) {
        std::abort();
    } else if (sig == SIGFPE) {
        volatile int zero = 0;
        volatile int result = 1 / zero;
        (void)result;
    }
    ::raise(sig);
}

// Runs a child that installs the handler into `folder` and dies of `sig`; returns the
// wait status.
int runCrashingChild(const std::string& folder, int sig) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The exit codes tell a failed install (90) from a child that survived its crash (91).
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        if (qor::installCrashHandler(folder, "QorWork2.5.8.4_") != 0) ::_exit(90);
        crashWith(sig);
        ::_exit(91);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // By now the child has ended, so its dump can be read without racing the writer.
    return status;
}

// Lists every entry, not just .dmp files, so a stray file also breaks the count the tests check.
std::vector<fs::path> dumps(const std::string& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The name serves twice: as the text expected in the dump and as the suffix of the test's name.
struct CrashCase {
    int sig;
    const char* name;
};

// GoogleTest builds a new fixture for each parameter value, so env_ is constructed afresh for each
// signal.
class CrashTest : public ::testing::TestWithParam<CrashCase> {
protected:
    qor::testing::ScopedTestEnv env_;
};

TEST_P(CrashTest, LeavesOneWellFormedDumpAndDiesOfTheSignal) {
    const CrashCase& c = GetParam();
    std::string folder = env_.tmp();
    int status = runCrashingChild(folder, c.sig);
    // A child that left through _exit fails here; code 90, for example, shows as status 23040 (90
    // * 256).
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);

    std::vector<fs::path> files = dumps(folder);
    ASSERT_EQ(files.size(), 1u);
    // The fixed 4 and the [89ab] class check the version and variant bits that newUuid sets.
    static const std::regex name(
        "QorWork2\\.5\\.8\\.4_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.dmp");
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];

    std::string text = readFile(files[0]);
    std::string head = std::string("QorWork crash dump\nsignal: ") + std::to_string(c.sig) + " " + c.name +
                       "\ncode: ";
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // code's value is left out of the head because it depends on how the signal arose.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 200);
    EXPECT_TRUE(std::regex_search(text, std::regex("\naddress: 0x[0-9a-f]{16}\npid: [0-9]+\nbacktrace:\n")));
    size_t backtrace = text.find("backtrace:\n");
    size_t modules = text.find("\nmodules:\n");
    ASSERT_NE(backtrace, std::string::npos);
    ASSERT_NE(modules, std::string::npos);
    // "backtrace:\n" is 11 characters long, and modules points at the newline before "modules:".
    // With no frames that newline is the one ending the backtrace heading, at backtrace + 10, so
    // the check fails.
    EXPECT_GT(modules, backtrace + 11) << "no frames";
    EXPECT_NE(text.find("crash_test", modules), std::string::npos) << "the program is in the module map";
    EXPECT_EQ(text.substr(text.size() - 4), "end\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashTest,
                         ::testing::Values(CrashCase{SIGSEGV, "SIGSEGV"}, CrashCase{SIGABRT, "SIGABRT"},
                                           CrashCase{SIGFPE, "SIGFPE"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashHandler, SegvFaultAddressIsTheNullPointer) {
    qor::testing::ScopedTestEnv env;
    runCrashingChild(env.tmp(), SIGSEGV);
    std::vector<fs::path> files = dumps(env.tmp());
    ASSERT_EQ(files.size(), 1u);
    // The store through a null pointer faults at address 0, which writeHex pads to 16 digits.
    EXPECT_NE(readFile(files[0]).find("\naddress: 0x0000000000000000\n"), std::string::npos);
}

// Several threads fault at once: the first writes the whole dump, the others do not end
// the process under it.
TEST(CrashHandler, FaultsInSeveralThreadsLeaveOneWholeDump) {
    // How the threads interleave varies, so several runs give an early process end more chances to
    // show.
    constexpr int kRuns = 5;
    constexpr int kThreads = 6;
    for (int run = 0; run < kRuns; ++run) {
        qor::testing::ScopedTestEnv env;
        pid_t pid = ::fork();
        if (pid == 0) {
            if (qor::installCrashHandler(env.tmp(), "QorWork2.5.8.4_") != 0) ::_exit(90);
            // Static storage lets the lambda use the counter without a capture. Only the children
            // increment it, so each fork starts from 0.
            static std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([] {
                    ready.fetch_add(1);
                    // Spins until all six threads have arrived, so that their faults fall close
                    // together.
                    while (ready.load() < kThreads) {
                    }
                    crashWith(SIGSEGV);
                });
            }
            // The joins are not expected to finish, since the signal ends the process first;
            // getting past them leads to exit code 91.
            for (auto& t : threads) t.join();
            ::_exit(91);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        std::vector<fs::path> files = dumps(env.tmp());
        ASSERT_EQ(files.size(), 1u);
        std::string text = readFile(files[0]);
        ASSERT_GE(text.size(), 4u);
        EXPECT_EQ(text.substr(text.size() - 4), "end\n") << "run " << run << ": dump cut short";
    }
}

// Runs in the test process itself. The path stays empty because the refusal comes before anything
// is stored, and the other tests install only in forked children.
TEST(CrashHandler, RefusesAnEmptyFolder) {
    EXPECT_EQ(qor::installCrashHandler("", "x"), EINVAL);
    EXPECT_EQ(qor::crashDumpPath(), "");
}

}  // namespace
