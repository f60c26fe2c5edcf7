#pragma once
// For test programs whose tests read the process's log file (Logger::instance()): the
// logger fixes its folder at its first use, so it is opened before the first test, in the
// program's own private home (platform/testing/program_env.cpp) that lasts the whole run,
// not in the home of whichever test logs first, which goes with that test.

#include <gtest/gtest.h>

#include "qorworksync/src/logger.h"

namespace qorsync::testing {

class ProcessLoggerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Logger::instance(); }
};

inline ::testing::Environment* const processLoggerEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProcessLoggerEnvironment);

}  // namespace qorsync::testing
