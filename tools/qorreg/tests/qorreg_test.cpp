// Runs the qorreg program against a private registry store and checks exit codes,
// output and the values it leaves in the store.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"

namespace {

using namespace qor::reg;

constexpr Hive kCU = Hive::CurrentUser;
// The same key in three spellings: kKey is what goes on the command line, kPath is what the
// registry library takes next to a separate hive, and kShown is what qorreg prints, with the short
// root name expanded.
const std::string kKey = "HKCU\\Software\\Marbrook\\QorWork";
const std::string kPath = "Software\\Marbrook\\QorWork";
const std::string kShown = "HKEY_CURRENT_USER\\Software\\Marbrook\\QorWork";
const std::string kDone = "The operation completed successfully.\n";

// An exitCode of -1 means the child did not end by exiting, for example because a signal killed
// it.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps the bytes as written, so comparisons with expected output are exact. A file
// that cannot be opened yields an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// googletest builds a new fixture for each test, so each one starts from its own environment
// holding the single value that SetUp writes. Tests change the store either through the library in
// this process or by running qorreg, then check the effect through the other side.
class QorregTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running. That matters because run() builds
        // a std::string from this variable, which must not be null.
        ASSERT_NE(nullptr, std::getenv("QOR_TEST_BIN")) << "QOR_TEST_BIN names the folder holding qorreg";
        // The tests rely on this seed: it is the value that unconfirmed commands must leave alone,
        // and it comes first in the listings and the export.
        ASSERT_EQ(kErrorSuccess, setString(kCU, kPath, "enable_debug", "1"));
    }

    // Runs qorreg with `args`; stdin is /dev/null, so nothing can be confirmed.
    Result run(const std::vector<std::string>& args) {
        const std::string bin = std::string(std::getenv("QOR_TEST_BIN")) + "/qorreg";
        // Both paths are fixed before the fork, so the child writes where the parent later reads.
        // The child truncates the files on opening, so output from an earlier run in the same test
        // does not mix in.
        const std::string outPath = env_.tmp() + "/out", errPath = env_.tmp() + "/err";
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The pointers borrow from bin and args, which stay alive until execv replaces the
            // process image. execv wants non-const pointers and a null pointer after the last
            // argument; argv[0] is the program path.
            std::vector<char*> argv{const_cast<char*>(bin.c_str())};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
        // Waiting comes before reading the files, since only then has the child finished writing
        // its output.
        int status = 0;
        ::waitpid(pid, &status, 0);
        Result result;
        // If execv fails, the child exits with 127, so a missing binary shows up as that exit code
        // and not as a qorreg error.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }

    // Builds the full output expected when a single value under kKey is queried: a blank line, the
    // key, the value indented by four spaces with four spaces between columns, and a closing blank
    // line. For ("V", "REG_DWORD", "0x2a") the value line is "    V    REG_DWORD    0x2a".
    std::string queryValue(const std::string& name, const std::string& type, const std::string& data) {
        return "\n" + kShown + "\n    " + name + "    " + type + "    " + data + "\n\n";
    }

    // As a member it is constructed before SetUp touches the registry and destroyed after the test
    // body, so it covers every registry call and child process of a test. Its tmp() folder also
    // holds the captured output.
    qor::testing::ScopedTestEnv env_;
};

// Exit code 2 stands for a malformed command line, such as an unknown command or switch, and 1 for
// a well-formed command that fails on its key, its data or a missing confirmation.
TEST_F(QorregTest, BadInputFailsWithOneMessageAndChangesNothing) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        // Only the start of the message is compared, so an entry may leave out the tail when the
        // wording there does not matter.
        std::string error;
    } cases[] = {
        {{}, 2, "ERROR: Missing command or key"},
        {{"frob", kKey}, 2, "ERROR: Unknown command \"frob\""},
        {{"query", kKey, "/v"}, 2, "ERROR: Switch /v needs a value."},
        {{"query", kKey, "/x"}, 2, "ERROR: Unknown switch /x for query."},
        {{"query", kKey, "/t", "REG_SZ"}, 2, "ERROR: Unknown switch /t for query."},
        {{"query", kKey, "/v", "a", "/ve"}, 2, "ERROR: Switch /ve given twice or together with /v."},
        {{"add", kKey, "/f", "/F"}, 2, "ERROR: Switch /F given twice"},
        {{"export", kKey}, 2, "ERROR: export needs a KEY and a FILE."},
        {{"query", "HKXX\\Software"}, 1, "ERROR: Unknown root key in \"HKXX\\Software\""},
        {{"add", "HKU\\Software"}, 1, "ERROR: Unknown root key"},
        {{"query", "HKCU\\Nope"}, 1, "ERROR: Key not found: HKEY_CURRENT_USER\\Nope."},
        {{"query", kKey, "/v", "missing"}, 1, "ERROR: Value \"missing\" not found in " + kShown + "."},
        {{"delete", kKey, "/v", "missing", "/f"}, 1, "ERROR: Value \"missing\" not found"},
        {{"delete", "HKCU\\Nope", "/f"}, 1, "ERROR: Key not found"},
        {{"delete", "HKCU", "/f"}, 1, "ERROR: A whole root key cannot be deleted."},
        {{"add", "HKCU\\a\\\\b"}, 1, "ERROR: Invalid key path or value name."},
        {{"add", kKey, "/v", "n", "/t", "REG_FOO", "/d", "1"}, 1, "ERROR: Unknown type \"REG_FOO\""},
        {{"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "abc"}, 1, "ERROR: Invalid REG_DWORD data \"abc\""},
        {{"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"}, 1, "ERROR: Invalid REG_DWORD data"},
        {{"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "-1"}, 1, "ERROR: Invalid REG_DWORD data"},
        {{"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "0x"}, 1, "ERROR: Invalid REG_DWORD data"},
        {{"add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", " 1"}, 1, "ERROR: Invalid REG_DWORD data"},
        {{"add", kKey, "/v", "n", "/t", "REG_QWORD", "/d", "18446744073709551616"}, 1, "ERROR: Invalid REG_QWORD"},
        {{"add", kKey, "/v", "n", "/t", "REG_BINARY", "/d", "abc"}, 1, "ERROR: Invalid REG_BINARY data"},
        {{"add", kKey, "/v", "n", "/t", "REG_BINARY", "/d", "zz"}, 1, "ERROR: Invalid REG_BINARY data"},
        {{"add", kKey, "/v", "n", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, 1, "ERROR: Invalid REG_MULTI_SZ"},
        {{"add", kKey, "/v", "n", "/t", "REG_MULTI_SZ", "/s", "", "/d", "a"}, 1, "ERROR: The separator"},
        // Without /f nobody can confirm, so existing data stays.
        {{"add", kKey, "/v", "ENABLE_DEBUG", "/d", "0"}, 1, "ERROR: Not confirmed; add /f"},
        {{"delete", kKey, "/v", "enable_debug"}, 1, "ERROR: Not confirmed; add /f"},
        {{"delete", kKey}, 1, "ERROR: Not confirmed; add /f"},
    };
    // All cases share one store with no reset between them, so a single check after the loop
    // catches a write by any of them.
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        const Result result = run(c.args);
        EXPECT_EQ(c.exitCode, result.exitCode) << line;
        EXPECT_EQ("", result.out) << line;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: a match elsewhere gives npos, not 0.
        EXPECT_EQ(0u, result.err.rfind(c.error, 0)) << line << "\n" << result.err;
        // One newline in total means one message, with no usage text or second error after it.
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << line << "\n" << result.err;
    }
    std::vector<NamedValue> values;
    ASSERT_EQ(kErrorSuccess, enumValues(kCU, qor::u16(kPath), &values));
    // A rejected add that still stored "n" would make this two, and a delete that went ahead
    // unconfirmed would make it zero or fail the call above.
    ASSERT_EQ(1u, values.size());
    EXPECT_EQ(makeStringValue(u"1").data, values[0].value.data);
    // The path "a\\b" has an empty middle part. It must be refused as a whole, before its valid
    // first part is created as a key.
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, "a"));
}

// Each case is checked twice: the raw bytes through the library, then the text that query prints.
// A mistake made in both parsing and printing therefore cannot cancel itself out.
TEST_F(QorregTest, AddStoresTypedDataThatQueryShows) {
    const struct {
        std::string type;
        std::string data;
        // Differs from the type given when that is not in upper case: "reg_dword" is accepted but
        // shown as "REG_DWORD".
        std::string shownType;
        // Numbers come back in lower-case hexadecimal whatever form they were entered in, so 42
        // shows as 0x2a, while binary data comes back in upper case.
        std::string shown;
        // Strings are stored as UTF-16LE with terminators. The multi-string "a\0b c" takes 14
        // bytes: "a" and a NUL, "b c" and a NUL, then one more NUL that ends the list.
        Value stored;
    } cases[] = {
        {"REG_SZ", "hello w\xC3\xB6rld", "REG_SZ", "hello w\xC3\xB6rld", makeStringValue(u"hello w\u00F6rld")},
        {"REG_EXPAND_SZ", "%HOME%\\x", "REG_EXPAND_SZ", "%HOME%\\x", makeStringValue(u"%HOME%\\x", ValueType::ExpandSz)},
        {"REG_DWORD", "42", "REG_DWORD", "0x2a", makeDwordValue(42)},
        {"reg_dword", "0xFFFFFFFF", "REG_DWORD", "0xffffffff", makeDwordValue(0xFFFFFFFF)},
        {"REG_DWORD", "", "REG_DWORD", "0x0", makeDwordValue(0)},
        {"REG_QWORD", "0x123456789abcdef0", "REG_QWORD", "0x123456789abcdef0", makeQwordValue(0x123456789abcdef0)},
        {"REG_QWORD", "18446744073709551615", "REG_QWORD", "0xffffffffffffffff", makeQwordValue(~uint64_t{0})},
        {"REG_BINARY", "00ff7A", "REG_BINARY", "00FF7A", Value{ValueType::Binary, {0, 0xFF, 0x7A}}},
        {"REG_BINARY", "", "REG_BINARY", "", Value{ValueType::Binary, {}}},
        {"REG_MULTI_SZ", "a\\0b c", "REG_MULTI_SZ", "a\\0b c",
         Value{ValueType::MultiSz, {'a', 0, 0, 0, 'b', 0, ' ', 0, 'c', 0, 0, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        const std::string what = c.type + " " + c.data;
        // Every round writes the same value, so from the second one on there is something to
        // replace and /f is needed.
        const Result added = run({"add", kKey, "/v", "v", "/t", c.type, "/d", c.data, "/f"});
        EXPECT_EQ(0, added.exitCode) << what << added.err;
        EXPECT_EQ(kDone, added.out) << what;
        Value value;
        ASSERT_EQ(kErrorSuccess, getValue(kCU, qor::u16(kPath), u"v", &value)) << what;
        EXPECT_EQ(c.stored.type, value.type) << what;
        EXPECT_EQ(c.stored.data, value.data) << what;

        // The value was added as "v" and is queried as "V": lookup ignores case, and the output
        // repeats the spelling from the command line.
        const Result queried = run({"query", kKey, "/v", "V"});
        EXPECT_EQ(0, queried.exitCode) << what;
        EXPECT_EQ(queryValue("V", c.shownType, c.shown), queried.out) << what;
        EXPECT_EQ("", queried.err) << what;
    }
}

TEST_F(QorregTest, NoWriteAheadLogIsLeftBehind) {
    // This process holds no connection while qorreg runs (fork closes it), so qorreg's
    // is the last one: closing it folds the log into the store.
    const std::string wal = storePath() + "-wal";
    // Each round is a separate process with its own last connection, so the log has to be gone or
    // empty after every one, not just at the end.
    for (int i = 0; i < 3; ++i) {
        const Result added = run({"add", kKey, "/v", "n" + std::to_string(i), "/t", "REG_SZ", "/d", "x", "/f"});
        ASSERT_EQ(0, added.exitCode) << added.err;
        // Opening at the end makes tellg() return the file size. A log that does not exist passes
        // as well.
        std::ifstream log(wal, std::ios::binary | std::ios::ate);
        EXPECT_TRUE(!log || log.tellg() == 0) << wal << " holds " << log.tellg() << " bytes";
    }
    // Reading the last value back shows that the empty log comes with stored data and not with a
    // lost write.
    std::string text;
    EXPECT_EQ(kErrorSuccess, getString(kCU, kPath, "n2", &text));
}

TEST_F(QorregTest, AddWithoutValueCreatesKeyAndDefaultValueIsSupported) {
    EXPECT_EQ(0, run({"add", "HKLM\\SOFTWARE\\Classes\\Empty"}).exitCode);
    // The key is opened in a different case than it was created in, since key names are matched
    // without regard to case.
    EXPECT_EQ(kErrorSuccess, openKey(Hive::LocalMachine, "Software\\classes\\empty"));
    std::vector<NamedValue> values;
    ASSERT_EQ(kErrorSuccess, enumValues(Hive::LocalMachine, u"SOFTWARE\\Classes\\Empty", &values));
    // Without /v or /ve only the key is made; no empty default value appears in it.
    EXPECT_TRUE(values.empty());

    // No /t is given, so the data is stored as REG_SZ, and no /f is needed because there is no
    // value yet to replace. The query below uses the long root name, which is accepted like the
    // short one.
    EXPECT_EQ(0, run({"add", "HKCR\\QorWork.SyncService", "/ve", "/d", "Sync service"}).exitCode);
    std::string text;
    // The library addresses the default value by an empty name, which query prints as "(Default)".
    ASSERT_EQ(kErrorSuccess, getString(Hive::ClassesRoot, "QorWork.SyncService", "", &text));
    EXPECT_EQ("Sync service", text);
    EXPECT_EQ("\nHKEY_CLASSES_ROOT\\QorWork.SyncService\n    (Default)    REG_SZ    Sync service\n\n",
              run({"query", "HKEY_CLASSES_ROOT\\QorWork.SyncService", "/ve"}).out);

    // The counterpart of the unconfirmed add in the bad-input cases: with /f the existing value is
    // overwritten.
    const Result replaced = run({"add", kKey, "/v", "enable_debug", "/d", "0", "/f"});
    EXPECT_EQ(0, replaced.exitCode);
    ASSERT_EQ(kErrorSuccess, getString(kCU, kPath, "enable_debug", &text));
    EXPECT_EQ("0", text);
}

TEST_F(QorregTest, QueryListsValuesThenSubkeys) {
    // The default value is written after enable_debug and is expected after it, so values are not
    // sorted by name, where an empty name would come first.
    ASSERT_EQ(kErrorSuccess, setDword(kCU, kPath, "", 5));
    ASSERT_EQ(kErrorSuccess, setString(kCU, kPath + "\\report", "abc", "1"));
    // Created after "report" but listed before it, so subkeys do not follow creation order.
    // "Inner" adds a second level, which only the query with /s may show.
    ASSERT_EQ(kErrorSuccess, createKey(kCU, kPath + "\\Alpha\\Inner"));

    // The trailing backslash is dropped and the root expanded, but the rest of the path is printed
    // as typed. Subkey names keep their stored case.
    const Result plain = run({"query", "hkcu\\software\\marbrook\\qorwork\\"});
    EXPECT_EQ(0, plain.exitCode);
    EXPECT_EQ("\nHKEY_CURRENT_USER\\software\\marbrook\\qorwork\n"
              "    enable_debug    REG_SZ    1\n"
              "    (Default)    REG_DWORD    0x5\n"
              "\n"
              "HKEY_CURRENT_USER\\software\\marbrook\\qorwork\\Alpha\n"
              "HKEY_CURRENT_USER\\software\\marbrook\\qorwork\\report\n",
              plain.out);

    // With /s each key gets its own block, parents before children, and a key without values such
    // as Alpha still prints its name.
    const Result all = run({"query", kKey, "/s"});
    EXPECT_EQ(0, all.exitCode);
    EXPECT_EQ("\n" + kShown + "\n    enable_debug    REG_SZ    1\n    (Default)    REG_DWORD    0x5\n" +
                  "\n" + kShown + "\\Alpha\n" + "\n" + kShown + "\\Alpha\\Inner\n" +
                  "\n" + kShown + "\\report\n    abc    REG_SZ    1\n",
              all.out);
}

TEST_F(QorregTest, DeleteRemovesValuesAndWholeKeys) {
    // Puts a key below "report", so deleting "report" later has to remove more than one level.
    ASSERT_EQ(kErrorSuccess, setString(kCU, kPath + "\\report\\deep", "x", "1"));
    ASSERT_EQ(kErrorSuccess, setString(kCU, kPath, "keep", "1"));

    Result result = run({"delete", kKey, "/v", "Enable_Debug", "/f"});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(kDone, result.out);
    std::string text;
    EXPECT_EQ(kErrorFileNotFound, getString(kCU, kPath, "enable_debug", &text));
    // Deleting one value must leave its neighbour in the same key alone.
    EXPECT_EQ(kErrorSuccess, getString(kCU, kPath, "keep", &text));

    // Both the key name and the switch are given in another case than usual, and both must still
    // be recognised.
    result = run({"delete", kKey + "\\REPORT", "/F"});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, kPath + "\\report"));
    // The parent of the deleted key has to survive.
    EXPECT_EQ(kErrorSuccess, openKey(kCU, kPath));
}

TEST_F(QorregTest, ExportWritesRegFileOfTheWholeSubtree) {
    // The values are picked so that each takes a different form in the file: a padded dword, an
    // escaped string, a string with a line break written as bytes, plain binary, and typed hex for
    // the 64-bit number and the string list.
    ASSERT_EQ(kErrorSuccess, setDword(kCU, kPath, "", 0x1F));
    ASSERT_EQ(kErrorSuccess, setString(kCU, kPath, "path", "C:\\say \"hi\""));
    ASSERT_EQ(kErrorSuccess, setString(kCU, kPath, "lines", "a\nb"));
    ASSERT_EQ(kErrorSuccess, setBinary(kCU, qor::u16(kPath), u"bin", {0x00, 0xAB}));
    ASSERT_EQ(kErrorSuccess, setQword(kCU, kPath, "big", 1));
    ASSERT_EQ(kErrorSuccess, setMultiString(kCU, qor::u16(kPath), u"list", {u"a", u"b"}));
    ASSERT_EQ(kErrorSuccess, setString(kCU, kPath + "\\report", "abc", "1"));
    ASSERT_EQ(kErrorSuccess, createKey(kCU, kPath + "\\Alpha"));

    const std::string file = env_.tmp() + "/out.reg";
    const Result result = run({"export", kKey, file});
    EXPECT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ(kDone, result.out);
    EXPECT_EQ("Windows Registry Editor Version 5.00\n"
              "\n"
              "[" + kShown + "]\n"
              "\"enable_debug\"=\"1\"\n"
              "@=dword:0000001f\n"
              "\"path\"=\"C:\\\\say \\\"hi\\\"\"\n"
              "\"lines\"=hex(1):61,00,0a,00,62,00,00,00\n"
              "\"bin\"=hex:00,ab\n"
              "\"big\"=hex(b):01,00,00,00,00,00,00,00\n"
              "\"list\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
              "\n"
              "[" + kShown + "\\Alpha]\n"
              "\n"
              "[" + kShown + "\\report]\n"
              "\"abc\"=\"1\"\n"
              "\n",
              readFile(file));

    // An existing file is replaced only with /y.
    std::ofstream(file) << "old";
    // The stream that wrote "old" was a temporary, closed at the end of its statement, so the text
    // is on disk before qorreg looks at the file.
    const Result refused = run({"export", kKey, file});
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_EQ("ERROR: Not confirmed; add /y to go ahead without asking.\n", refused.err);
    EXPECT_EQ("old", readFile(file));
    // The file must then hold only the new export, which shows that it is replaced and not
    // appended to, and that exporting a subkey leaves out its parent's values.
    EXPECT_EQ(0, run({"export", kKey + "\\report", file, "/y"}).exitCode);
    EXPECT_EQ("Windows Registry Editor Version 5.00\n\n[" + kShown + "\\report]\n\"abc\"=\"1\"\n\n", readFile(file));

    // Agreeing to overwrite does not hide a missing key; that is still reported as an error.
    const Result missing = run({"export", "HKCU\\Nope", file, "/y"});
    EXPECT_EQ(1, missing.exitCode);
    EXPECT_EQ("ERROR: Key not found: HKEY_CURRENT_USER\\Nope.\n", missing.err);
}

}  // namespace
