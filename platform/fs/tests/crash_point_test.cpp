// Crash points ending a child process between two writes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fs/crash_point.h"
#include "platform/fs/fs.h"
#include "platform/testing/test_env.h"

namespace qor {
namespace {

// Writes "first", passes the crash point "between" twice, then writes "second".
void writeTwoFiles(const std::string& folder) {
    EXPECT_EQ(fileSystem().writeFileAtomically(folder + "/first", "1"), winerr::Success);
    QOR_CRASH_POINT("between");
    QOR_CRASH_POINT("between");
    EXPECT_EQ(fileSystem().writeFileAtomically(folder + "/second", "2"), winerr::Success);
}

// Runs `child` in a forked process and returns its exit status (-1 when it did not exit).
template <typename F>
int runInChild(F child) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // When child() returns, _exit(0) ends the copy without running exit handlers or flushing
        // stdio buffers inherited from the parent. Status 0 therefore means that no crash point
        // fired.
        child();
        ::_exit(0);
    }
    int status = 0;
    // A child killed by a signal also gives -1, so a real crash can't pass for the crash point's
    // own exit code.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class CrashPointTest : public ::testing::Test {
protected:
    // Arming goes through free functions and outlives the test body, so what a test armed or
    // hooked in this process is cleared before the next one runs.
    ~CrashPointTest() override { clearCrashPoints(); }
    testing::ScopedTestEnv env_;
};

TEST_F(CrashPointTest, ArmedPointEndsProcessBetweenWrites) {
    // Both hits lie between the two writes, so dying at hit 1 or at hit 2 leaves the same files:
    // "first" present, "second" absent.
    for (int hit : {1, 2}) {
        std::string folder = env_.tmp() + "/hit" + std::to_string(hit);
        ASSERT_EQ(fileSystem().createDirectory(folder), 0u);
        int status = runInChild([&] {
            // Armed inside the child, so the parent's own crash points stay as they were.
            armCrashPoint("between", hit);
            writeTwoFiles(folder);
        });
        EXPECT_EQ(status, kCrashPointExitCode);
        EXPECT_TRUE(fileSystem().exists(folder + "/first"));
        EXPECT_FALSE(fileSystem().exists(folder + "/second"));
    }
}

TEST_F(CrashPointTest, UnarmedOrClearedPointsPass) {
    int status = runInChild([&] {
        armCrashPoint("elsewhere");
        armCrashPoint("between", 3);  // two hits only
        writeTwoFiles(env_.tmp());
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fileSystem().exists(env_.tmp() + "/second"));

    // This part runs in the test process itself: if clearing did not disarm the point, the whole
    // test program would end here.
    armCrashPoint("between");
    clearCrashPoints();
    QOR_CRASH_POINT("between");
}

TEST_F(CrashPointTest, HookRunsAtEveryHit) {
    int hits = 0;
    setCrashPointHook("between", [&] {
        // The hook runs in the middle of writeTwoFiles and uses the file layer itself, so a hook
        // may do file work. Two passes give two hits, and the second write replaces "during".
        ++hits;
        EXPECT_EQ(fileSystem().writeFileAtomically(env_.tmp() + "/during", "x"), winerr::Success);
    });
    writeTwoFiles(env_.tmp());
    EXPECT_EQ(hits, 2);
    EXPECT_TRUE(fileSystem().exists(env_.tmp() + "/during"));
    // A null hook removes the old one, so the next pass leaves hits at 2.
    setCrashPointHook("between", nullptr);
    QOR_CRASH_POINT("between");
    EXPECT_EQ(hits, 2);
}

// Run by EnvironmentArmsChildProgram in a fresh process; skipped on its own.
TEST(CrashPointChild, WritesTwoFiles) {
    const char* folder = std::getenv("QOR_CRASH_TEST_DIR");
    if (!folder) GTEST_SKIP() << "runs only as a child of EnvironmentArmsChildProgram";
    writeTwoFiles(folder);
}

TEST_F(CrashPointTest, EnvironmentArmsChildProgram) {
    std::string folder = env_.tmp();
    // The exec replaces the forked copy with a fresh run of this same program, so only the
    // environment can arm the point: "between:2" means the second hit. If execl fails it returns,
    // the child exits with 0 and the status check below fails.
    int status = runInChild([&] {
        ::setenv("QOR_CRASH_POINT", "between:2", 1);
        ::setenv("QOR_CRASH_TEST_DIR", folder.c_str(), 1);
        ::execl("/proc/self/exe", "fs_test", "--gtest_filter=CrashPointChild.WritesTwoFiles",
                static_cast<char*>(nullptr));
    });
    EXPECT_EQ(status, kCrashPointExitCode);
    EXPECT_TRUE(fileSystem().exists(folder + "/first"));
    EXPECT_FALSE(fileSystem().exists(folder + "/second"));
}

}  // namespace
}  // namespace qor
