/*
 * Checks the helpers under the hooks: hashing, splitting, registry paths, registry text and the
 * log. The pure functions run through tables of inputs and results without any setup. The registry
 * and log tests share a fixture that supplies a test environment and the log folder, because a
 * failed read or write is checked twice, by its return code and by the line it logs.
 */
#include "qorgate/helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorgate/tests/gate_test_support.h"

namespace qorgate {
namespace {

using qor::reg::Hive;
using testing::countLogLines;
using testing::readLog;

// The hooks hash a user id's decimal text into the name of its marker value, hence the plain
// numbers and the smallest 64-bit integer. The expected text is lower-case hex.
TEST(Md5HexTest, KnownDigests) {
    const struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"42", "a1d0c6e83f027327d8461063f4ac58a6"},
        {"0", "cfcd208495d565ef66e7dff9f98764da"},
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"-9223372036854775808", "e12c22bb0312e7872c49884f8304d882"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.text), c.hex) << c.text;
}

TEST(SplitStringTest, KeepsEmptyPieces) {
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"https://host", {"https:", "", "host"}},
        {"https://host/", {"https:", "", "host", ""}},
        {"host", {"host"}},
        {"", {""}},
        {"/", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitString(c.text, '/'), c.pieces) << c.text;
}

TEST(RegistryPathTest, RootAndValueNameAreCutOff) {
    const struct {
        const char16_t* path;
        std::optional<Hive> hive;
        const char16_t* key;
        const char16_t* name;
    } cases[] = {
        {u"HKEY_CURRENT_USER\\Software\\A\\v", Hive::CurrentUser, u"Software\\A", u"v"},
        {u"hkcu\\Software\\v", Hive::CurrentUser, u"Software", u"v"},
        {u"HkLm\\k\\v", Hive::LocalMachine, u"k", u"v"},
        {u"HKCR\\v", Hive::ClassesRoot, u"", u""},  // no "\\" left: no value name
        {u"HKU\\k\\v", std::nullopt, u"k", u"v"},
        {u"HKCC\\k\\v", std::nullopt, u"k", u"v"},
        {u"HKEY_WHATEVER\\k\\v", std::nullopt, u"k", u"v"},
        {u"HKCU", std::nullopt, u"", u""},
    };
    // The order matters, since both calls shorten the same path. "HKEY_CURRENT_USER\Software\A\v"
    // first loses its root and becomes "Software\A\v", then loses its last part, which leaves the
    // key "Software\A" and the name "v". A known root with nothing after it, as in "HKCU", gives
    // no hive.
    for (const auto& c : cases) {
        std::u16string path = c.path;
        EXPECT_EQ(ParseRootKey(&path), c.hive) << qor::u8(c.path);
        EXPECT_EQ(SplitValueName(&path), c.name) << qor::u8(c.path);
        EXPECT_EQ(path, c.key) << qor::u8(c.path);
    }
}

class GateHelpersTest : public ::testing::Test {
protected:
    // Log lines are dropped while the folder is missing, so it must exist before a test counts
    // them. `env_` is built before SetUp runs, so the folder lands in the test's own environment.
    void SetUp() override { testing::createLogFolder(); }
    qor::testing::ScopedTestEnv env_;
};

TEST_F(GateHelpersTest, WrittenTextReadsBackUnderAnyRootSpelling) {
    ASSERT_EQ(WriteStr(u"HKEY_CURRENT_USER\\Software\\Marbrook\\QorWork\\report\\abc", u"1"), 0);
    std::u16string text;
    // Reading through the registry layer directly, in another letter case, shows where the text
    // really went and that key names ignore case.
    ASSERT_EQ(qor::reg::getString(Hive::CurrentUser, u"software\\marbrook\\qorwork\\REPORT", u"abc", &text), 0);
    EXPECT_EQ(text, u"1");
    for (const char16_t* path : {u"HKCU\\Software\\Marbrook\\QorWork\\report\\abc",
                                 u"hkcu\\Software\\Marbrook\\QorWork\\report\\ABC"}) {
        // The buffer starts full of "x", so a missing NUL would show up as "1xxx..." instead of
        // "1".
        char16_t buffer[16] = u"xxxxxxxxxxxxxxx";
        EXPECT_EQ(ReadStr(path, buffer, 16, false), 0) << qor::u8(path);
        EXPECT_EQ(std::u16string(buffer), u"1");
    }
}

TEST_F(GateHelpersTest, WholeKeyFlagReadsTheDefaultValue) {
    ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, u"Software\\K", u"", u"default"), 0);
    ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, u"Software\\K", u"K", u"named"), 0);
    char16_t buffer[32];
    ASSERT_EQ(ReadStr(u"HKCU\\Software\\K", buffer, 32, true), 0);
    EXPECT_EQ(std::u16string(buffer), u"default");
    // Without the flag the last part of the path is a value name, so this looks for the value "K"
    // in the key "Software" and gets 2, not found. With it, the whole path is the key.
    EXPECT_EQ(ReadStr(u"HKCU\\Software\\K", buffer, 32, false), 2) << "no value K in Software";
}

TEST_F(GateHelpersTest, ReadFailuresAreLoggedWithTheirStep) {
    ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, u"Software\\K", u"v", u"12345"), 0);
    const struct {
        const char16_t* path;
        size_t capacity;
        int result;
        const char* line;
    } cases[] = {
        {u"HKU\\Software\\K\\v", 8, kErrorInvalidHandle, "ReadStr: Fail to exec RegOpenKeyExw. result=6"},
        {u"BOGUS\\Software\\K\\v", 8, kErrorInvalidHandle, "ReadStr: Fail to exec RegOpenKeyExw. result=6"},
        {u"HKCU\\Software\\Missing\\v", 8, 2, "ReadStr: Fail to exec RegOpenKeyExw. result=2"},
        {u"HKCU\\Software\\K\\missing", 8, 2, "ReadStr: Fail to exec RegQueryValueExW. result=2"},
        {u"HKCU\\Software\\K\\v", 5, kErrorMoreData, "ReadStr: Fail to exec RegQueryValueExW. result=234"},
        {u"HKCU\\Software\\K\\v", 0, 87, "ReadStr: Fail to exec RegQueryValueExW. result=87"},
    };
    for (const auto& c : cases) {
        char16_t buffer[8] = u"";
        // The first two rows log the same line, so the test compares with the count before the
        // call instead of expecting 1.
        int before = countLogLines(c.line);
        EXPECT_EQ(ReadStr(c.path, buffer, c.capacity, false), c.result) << qor::u8(c.path);
        EXPECT_EQ(countLogLines(c.line), before + 1) << c.line;
    }
    char16_t exact[6];
    // The capacity counts units and includes the NUL: "12345" needs 6. The table above has 5
    // failing with 234 and 0 failing with 87.
    EXPECT_EQ(ReadStr(u"HKCU\\Software\\K\\v", exact, 6, false), 0) << "five units and the NUL fit";
    EXPECT_EQ(std::u16string(exact), u"12345");
}

TEST_F(GateHelpersTest, WriteFailuresAreLoggedWithTheirStep) {
    EXPECT_EQ(WriteStr(u"HKCC\\Software\\K\\v", u"1"), kErrorInvalidHandle);
    EXPECT_EQ(countLogLines("WriteStr: Fail to exec RegCreateKeyExW. result=6"), 1);
    // The doubled backslash leaves an empty part in the key, which is refused as an invalid
    // parameter, 87, where an unsupported root gives 6.
    EXPECT_EQ(WriteStr(u"HKCU\\Software\\\\K\\v", u"1"), qor::reg::kErrorInvalidParameter);
    EXPECT_EQ(countLogLines("WriteStr: Fail to exec RegCreateKeyExW. result=87"), 1);
}

TEST_F(GateHelpersTest, LogLinesCarryTagTimeAndOneMessageEach) {
    WriteLogA("first");
    WriteLog(u"zweite \u00e4\nforged line");
    // The line break in the message must come out as a space, or one message could pass for two
    // log entries. regex_match has to cover the whole log, so a third line would fail the test as
    // well.
    std::string log = readLog();
    std::regex lines(
        "\\[qorgate\\]\\d{8} \\d{2}:\\d{2}:\\d{2} first\n"
        "\\[qorgate\\]\\d{8} \\d{2}:\\d{2}:\\d{2} zweite \u00e4 forged line\n");
    EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

// Does without the fixture, whose SetUp would create the folder. The second check shows that
// logging does not create the folder either.
TEST(GateLogTest, MissingFolderDropsLinesQuietly) {
    qor::testing::ScopedTestEnv env;
    WriteLogA("lost");
    EXPECT_FALSE(std::filesystem::exists(testing::logFile()));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(testing::logFile()).parent_path()));
}

}  // namespace
}  // namespace qorgate
