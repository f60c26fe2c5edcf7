// synctl as a person meets it: exit codes for mistakes and for an engine that cannot
// be reached, and one conversation with a real engine.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/damaged_database.h"
#include "platform/testing/test_env.h"

namespace {

// Falls back to the current directory when QOR_TEST_BIN is unset, so the programs must then be
// there.
std::string binFolder() {
    const char* bin = std::getenv("QOR_TEST_BIN");
    return bin ? bin : ".";
}

// `exitCode` stays -1 when the pipe cannot be opened or the command does not exit normally, so it
// matches no expected code.
struct Outcome {
    int exitCode;
    std::string out;
};

// Runs a program of the bin folder with fixed, quoted-free arguments; `out` is its
// standard output, with `errors` its error output as well.
Outcome run(const std::string& program, const std::string& args, bool errors = false) {
    Outcome outcome{-1, {}};
    // The command passes through the shell, so a missing program gives the shell's 127 rather than
    // -1, and `args` is split at blanks.
    FILE* pipe = ::popen((binFolder() + "/" + program + " " + args + (errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!pipe) return outcome;
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) outcome.out.append(buffer, n);
    // Closed only after reading to end of file; closing earlier could break the program's pending
    // writes and change its exit status.
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    return outcome;
}

TEST(SynctlTest, MistakesAreUsageErrorsWithoutReachingTheEngine) {
    qor::testing::ScopedTestEnv env;  // nothing registered: reaching the engine gives 3
    // Code 2 means parseCommand gave no action; 3 means parsing passed and activation failed. The
    // twenty-digit id overflows strtoll, which sets errno. IsAlive is in neither method table,
    // while "call SetSync" without JSON is accepted and carries an empty text.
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

TEST(SynctlTest, SaysWhyTheEngineCannotBeReached) {
    qor::testing::ScopedTestEnv env;
    const Outcome unregistered = run("synctl", "alive", true);
    EXPECT_EQ(unregistered.exitCode, 3);
    EXPECT_NE(unregistered.out.find("register it with \"qorworksync /RegServer\""), std::string::npos)
        << unregistered.out;

    // With the engine registered, the folder's mode is what remains to make the next call fail.
    ASSERT_EQ(run("qorworksync", "/RegServer").exitCode, 0);
    const std::string folder = env.root() + "/run/qorwork";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const Outcome refused = run("synctl", "alive", true);
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.out.find("the runtime folder " + folder + " has mode 0755"), std::string::npos) << refused.out;
    // whyUnreachable tests the folder before the registration codes, so no registration hint may
    // appear.
    EXPECT_EQ(refused.out.find("RegServer"), std::string::npos) << refused.out;

    const char* store = std::getenv("QOR_REGISTRY");
    // Files left beside the store go first, so that the next run meets only the damaged main file.
    for (const char* leftover : {"-wal", "-shm"}) std::filesystem::remove(std::string(store) + leftover);
    qor::testing::kDatabaseDamage[2].apply(store);  // random bytes
    const Outcome damaged = run("synctl", "alive", true);
    EXPECT_EQ(damaged.exitCode, 3);
    EXPECT_NE(damaged.out.find("the registry store " + std::string(store) + " is damaged"), std::string::npos)
        << damaged.out;
    EXPECT_EQ(damaged.out.find("register it"), std::string::npos) << damaged.out;
}

TEST(SynctlTest, DrivesARegisteredEngine) {
    qor::testing::ScopedTestEnv env;
    ASSERT_EQ(run("qorworksync", "/RegServer").exitCode, 0);
    EXPECT_EQ(run("synctl", "set-sync 0").exitCode, 0);
    const Outcome sync = run("synctl", "get-sync");
    EXPECT_EQ(sync.exitCode, 0);
    // The space after the colon is the engine's own text: callGetter prints replies unparsed and
    // adds a newline only if one is missing.
    EXPECT_EQ(sync.out, "{\"sync\": false}\n");
    const Outcome groups = run("synctl", "call GetSyncGroups");
    EXPECT_EQ(groups.exitCode, 0);
    EXPECT_EQ(groups.out, "{\"err\":0,\"groupids\":[]}\n");
    const Outcome history = run("synctl", "history /x");
    // A null reply string is printed as the word null.
    EXPECT_EQ(history.out, "null\n");
    EXPECT_EQ(run("synctl", "exit").exitCode, 0);
}

}  // namespace
