/*
 * Checks how getServerUrl picks between the built-in address and one from a JSON file beside the
 * program. A registry switch decides whether the file counts, so each table row sets both the
 * switch and the file before making the call.
 */
#include "qorworksync/include/qorworksync/server_url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/folders/folders.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"

using namespace qorsync;

namespace {

TEST(ServerUrlTest, DebugSwitchAndConfigurationFile) {
    qor::testing::ScopedTestEnv env;
    std::string folder = qor::programPath();
    // Keeps the final slash, so the file name can be appended directly.
    folder.erase(folder.rfind('/') + 1);
    const std::string config = folder + "qorwork.json";
    struct Case {
        const char* name;
        std::optional<qor::reg::Value> debug;
        const char* file;  // null: no file
        std::string expected;
    };
    // Builds the raw bytes of a registry text: each UTF-16 unit low byte first, with a terminating
    // zero unit.
    auto text = [](std::u16string t) {
        qor::reg::Value v{qor::reg::ValueType::Sz, {}};
        for (char16_t c : t + u'\0') {
            v.data.push_back(static_cast<uint8_t>(c));
            v.data.push_back(static_cast<uint8_t>(c >> 8));
        }
        return v;
    };
    const std::string builtIn = kBuiltInServerUrl;
    // The switch is on only for a text beginning with "1"; the number 1 does not count. A file
    // that is not JSON falls back to the built-in address, but valid JSON without a text in "main"
    // gives an empty one.
    const Case cases[] = {
        {"no switch", std::nullopt, "{\"main\": \"https://dev.local\"}", builtIn},
        {"switch off", text(u"0"), "{\"main\": \"https://dev.local\"}", builtIn},
        {"switch on, no file", text(u"1"), nullptr, builtIn},
        {"switch on", text(u"1"), "{\"main\": \"https://dev.local\"}", "https://dev.local"},
        {"switch text beginning with 1", text(u"10"), "{\"main\": \"https://dev.local\"}",
         "https://dev.local"},
        {"switch as a number", qor::reg::Value{qor::reg::ValueType::Dword, {1, 0, 0, 0}},
         "{\"main\": \"https://dev.local\"}", builtIn},
        {"file without main", text(u"1"), "{\"other\": 1}", ""},
        {"main not a text", text(u"1"), "{\"main\": 5}", ""},
        {"file not JSON", text(u"1"), "main=https://dev.local", builtIn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hive = qor::reg::Hive::CurrentUser;
        // Clears what the previous row left; a value that was never there is fine.
        const int cleared = qor::reg::deleteValue(hive, "SOFTWARE\\Marbrook\\QorWork", "enable_debug");
        ASSERT_TRUE(cleared == qor::reg::kErrorSuccess || cleared == qor::reg::kErrorFileNotFound) << cleared;
        if (c.debug) {
            ASSERT_EQ(qor::reg::setValue(hive, u"SOFTWARE\\Marbrook\\QorWork", u"enable_debug", *c.debug), 0);
        }
        std::filesystem::remove(config);
        if (c.file) std::ofstream(config) << c.file;
        EXPECT_EQ(getServerUrl(), c.expected);
    }
    // The file lies in the program's folder, not in the test home, so it must be removed
    // explicitly.
    std::filesystem::remove(config);
}

}  // namespace
