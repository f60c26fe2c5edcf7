// Part of every test program (qor_add_test links it): the program runs with a private
// home (test_env.h) from before main to its end, so neither a test nor anything it starts
// writes into the folders of whoever runs the tests, whatever the test forgets. A test
// that wants a fresh home of its own still makes a ScopedTestEnv inside this one.

#include <cstdlib>
#include <optional>

#include "platform/testing/test_env.h"

namespace {

// Set for the processes a test program starts: a test program started by a test (a
// helper process, the program itself in another role) keeps the home it was given.
constexpr char kProgramHome[] = "QOR_TEST_PROGRAM_HOME";

struct ProgramEnv {
    ProgramEnv() {
        if (std::getenv(kProgramHome) != nullptr) return;
        env.emplace();
        ::setenv(kProgramHome, env->root().c_str(), 1);
    }
    std::optional<qor::testing::ScopedTestEnv> env;
};

// Constructed before main, while the program has no other thread.
const ProgramEnv programEnv;

}  // namespace
