// synctl as a person meets it: exit codes for mistakes and for an engine that cannot
// be reached, and one conversation with a real engine.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/testing/test_env.h"

namespace {

std::string binFolder() {
    const char* bin = std::getenv("QOR_TEST_BIN");
    return bin ? bin : ".";
}

struct Outcome {
    int exitCode;
    std::string out;
};

// Runs a program of the bin folder with fixed, quoted-free arguments.
Outcome run(const std::string& program, const std::string& args) {
    Outcome outcome{-1, {}};
    FILE* pipe = ::popen((binFolder() + "/" + program + " " + args + " 2>/dev/null").c_str(), "r");
    if (!pipe) return outcome;
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) outcome.out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    return outcome;
}

TEST(SynctlTest, MistakesAreUsageErrorsWithoutReachingTheEngine) {
    qor::testing::ScopedTestEnv env;  // nothing registered: reaching the engine gives 3
    const std::pair<const char*, int> cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"session", 2},
        {"groups extra", 2},
        {"add-group abc", 2},
        {"remove-group 12x", 2},
        {"add-group 99999999999999999999", 2},
        {"set-sync yes", 2},
        {"call Frobnicate", 2},
        {"call GetSync {}", 2},
        {"call IsAlive", 2},
        {"get-sync", 3},
        {"add-group 5", 3},
        {"call SetSync", 3},
    };
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(run("synctl", args).exitCode, expected) << args;
    }
}

TEST(SynctlTest, DrivesARegisteredEngine) {
    qor::testing::ScopedTestEnv env;
    ASSERT_EQ(run("qorworksync", "/RegServer").exitCode, 0);
    EXPECT_EQ(run("synctl", "set-sync 0").exitCode, 0);
    const Outcome sync = run("synctl", "get-sync");
    EXPECT_EQ(sync.exitCode, 0);
    EXPECT_EQ(sync.out, "{\"sync\": false}\n");
    const Outcome groups = run("synctl", "call GetSyncGroups");
    EXPECT_EQ(groups.exitCode, 0);
    EXPECT_EQ(groups.out, "{\"err\":0,\"groupids\":[]}\n");
    const Outcome history = run("synctl", "history /x");
    EXPECT_EQ(history.out, "null\n");
    EXPECT_EQ(run("synctl", "exit").exitCode, 0);
}

}  // namespace
