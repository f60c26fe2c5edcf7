#pragma once
// A stand-in program for tests of code that starts other programs: a shell script that
// records the arguments it was started with into a file (each followed by a NUL byte;
// written under a temporary name and renamed, so the file appears complete).
//
//   ASSERT_TRUE(qor::testing::writeRecordingProgram(dir + "/qorversions", dir + "/args"));
//   ... code under test starts dir + "/qorversions" ...
//   auto args = qor::testing::waitForRecordedArgs(dir + "/args");
//   ASSERT_TRUE(args);
//   EXPECT_EQ(*args, std::vector<std::string>{"/a b/\"c\".txt"});

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qor::testing {

[[nodiscard]] inline bool writeRecordingProgram(const std::string& programPath, const std::string& recordPath) {
    {
        std::ofstream out(programPath, std::ios::trunc);
        out << "#!/bin/sh\n"
            << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << recordPath << ".part'\n"
            << "mv '" << recordPath << ".part' '" << recordPath << "'\n";
        if (!out) return false;
    }
    return ::chmod(programPath.c_str(), 0755) == 0;
}

// The recorded arguments once the file exists, or nothing after `timeout`.
inline std::optional<std::vector<std::string>> waitForRecordedArgs(
    const std::string& recordPath, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream in(recordPath, std::ios::binary);
        if (in) {
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<std::string> args;
            size_t start = 0;
            for (size_t nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', start)) {
                args.push_back(bytes.substr(start, nul - start));
                start = nul + 1;
            }
            return args;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qor::testing
