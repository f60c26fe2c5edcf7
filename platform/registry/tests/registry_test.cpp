/*
 * Exercises the registry store through its public functions, from hive names and the store's
 * location to keys, batches, typed values and raw byte layouts. Cases that touch the store usually
 * write with the setters, then read back through getters, enumeration or raw values, and compare
 * error codes as well as data. The fixture gives each test a fresh ScopedTestEnv, so tests can
 * share key names such as K and still start without them. Setup steps use ASSERT, so that later
 * checks do not run on a state that was never reached. The byte layout cases work on plain vectors
 * and need no store.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testing/damaged_database.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"

namespace qor::reg {
namespace {

constexpr Hive kCU = Hive::CurrentUser;

class RegistryTest : public ::testing::Test {
protected:
    // gtest builds one fixture object per test, so this is constructed before each test body and
    // destroyed after it. Tests call setenv and unsetenv freely and count on it for a known
    // starting environment.
    qor::testing::ScopedTestEnv env_;
};

// ---- Names and paths -------------------------------------------------------------

TEST(RegistryNames, ParsesHiveNamesInAnyCase) {
    // The rejected rows list CurrentUser because that is what the loop puts in the output
    // beforehand: a failed parse must leave it alone. HKCUX shows that the whole name has to
    // match, not just its beginning.
    const struct {
        const char* name;
        int rc;
        Hive hive;
    } cases[] = {
        {"HKCU", kErrorSuccess, Hive::CurrentUser},
        {"hkcu", kErrorSuccess, Hive::CurrentUser},
        {"HKEY_CURRENT_USER", kErrorSuccess, Hive::CurrentUser},
        {"Hkey_Classes_Root", kErrorSuccess, Hive::ClassesRoot},
        {"HKCR", kErrorSuccess, Hive::ClassesRoot},
        {"HKLM", kErrorSuccess, Hive::LocalMachine},
        {"hkey_local_machine", kErrorSuccess, Hive::LocalMachine},
        {"HKU", kErrorBadKey, Hive::CurrentUser},
        {"HKCC", kErrorBadKey, Hive::CurrentUser},
        {"HKCUX", kErrorBadKey, Hive::CurrentUser},
        {"", kErrorBadKey, Hive::CurrentUser},
    };
    for (const auto& c : cases) {
        Hive hive = Hive::CurrentUser;
        EXPECT_EQ(c.rc, parseHive(std::string_view(c.name), &hive)) << c.name;
        EXPECT_EQ(c.hive, hive) << c.name;
    }
}

TEST(RegistryNames, SplitsFullKeyPaths) {
    // A bare hive name and one followed by a single backslash both mean the hive's root, which
    // gives an empty key path. In the last row the hive part before the backslash is empty and
    // matches no name.
    const struct {
        const char* full;
        int rc;
        Hive hive;
        const char* path;
    } cases[] = {
        {"HKCU\\Software\\Marbrook\\QorWork", kErrorSuccess, Hive::CurrentUser, "Software\\Marbrook\\QorWork"},
        {"HKEY_CLASSES_ROOT\\CLSID", kErrorSuccess, Hive::ClassesRoot, "CLSID"},
        {"HKLM", kErrorSuccess, Hive::LocalMachine, ""},
        {"HKLM\\", kErrorSuccess, Hive::LocalMachine, ""},
        {"HKXX\\Software", kErrorBadKey, Hive::CurrentUser, "unchanged"},
        {"\\Software", kErrorBadKey, Hive::CurrentUser, "unchanged"},
    };
    for (const auto& c : cases) {
        Hive hive = Hive::CurrentUser;
        // Preset so that the failing rows can show that neither output is written on an error.
        std::string path = "unchanged";
        EXPECT_EQ(c.rc, parseKeyPath(std::string_view(c.full), &hive, &path)) << c.full;
        EXPECT_EQ(c.hive, hive) << c.full;
        EXPECT_EQ(c.path, path) << c.full;
    }
    EXPECT_EQ(u"HKEY_LOCAL_MACHINE", hiveName(Hive::LocalMachine));
    EXPECT_EQ(u"HKCR", hiveShortName(Hive::ClassesRoot));
}

TEST(RegistryNames, StorePathFollowsTheEnvironment) {
    // A plain TEST has no fixture, so this test holds its own environment object while it changes
    // the variables and finally removes HOME.
    qor::testing::ScopedTestEnv env;
    ::setenv("QOR_REGISTRY", "/x/reg.db", 1);
    // QOR_REGISTRY names the database file itself, so nothing is appended to it, and it is taken
    // as it stands.
    EXPECT_EQ("/x/reg.db", storePath());
    ::unsetenv("QOR_REGISTRY");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // XDG_CONFIG_HOME names a folder, so the store's own folder and file name are added to it.
    EXPECT_EQ("/cfg/qorwork/registry.db", storePath());
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    // A relative XDG_CONFIG_HOME is ignored, and the result is the same as when the variable is
    // unset: .config under the home folder.
    EXPECT_EQ(env.home() + "/.config/qorwork/registry.db", storePath());
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(env.home() + "/.config/qorwork/registry.db", storePath());
    ::unsetenv("HOME");
    // With none of the three variables set there is no place for a store. The path is then empty,
    // and a write reports kErrorBadDb instead of creating a file somewhere else.
    EXPECT_EQ("", storePath());
    EXPECT_EQ(kErrorBadDb, createKey(kCU, "Software"));
}

// ---- Store file ------------------------------------------------------------------

TEST_F(RegistryTest, CreatesPrivateStoreAndFolderOnFirstUse) {
    ::unsetenv("QOR_REGISTRY");
    // With QOR_REGISTRY unset the store goes to the default place under the test's home. The
    // folder must be absent first, or the test could not show that createKey makes it.
    const std::string folder = env_.home() + "/.config/qorwork";
    struct stat st {};
    ASSERT_NE(0, ::stat(folder.c_str(), &st));

    ASSERT_EQ(kErrorSuccess, createKey(kCU, "Software"));
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    // The mask 0777 drops the file type bits from st_mode, leaving the permissions. Group and
    // others get none, neither on the folder (0700) nor on the database file (0600).
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((folder + "/registry.db").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// The store in use follows the environment from call to call within one process. Going back to the
// first file must find "first", untouched by the write of "second" to the other one.
TEST_F(RegistryTest, FollowsAChangedStorePath) {
    ASSERT_EQ(kErrorSuccess, setString(kCU, "K", "v", "first"));
    ::setenv("QOR_REGISTRY", (env_.tmp() + "/other/reg.db").c_str(), 1);
    // Nothing exists at the new path yet, and a lookup there reports a missing key rather than a
    // database error.
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, "K"));
    ASSERT_EQ(kErrorSuccess, setString(kCU, "K", "v", "second"));
    ::setenv("QOR_REGISTRY", (env_.home() + "/.config/qorwork/registry.db").c_str(), 1);
    std::string text;
    ASSERT_EQ(kErrorSuccess, getString(kCU, "K", "v", &text));
    EXPECT_EQ("first", text);
}

TEST_F(RegistryTest, CorruptStoreGivesAnErrorCode) {
    // No registry call has run yet that would have created the folder, so the test makes it by
    // hand.
    std::filesystem::create_directories(std::filesystem::path(storePath()).parent_path());
    // A run of x has no SQLite file header, so the file is not a database. Reading and writing
    // must both return an error code for it, and the write must not replace the file with a new
    // store.
    std::ofstream(storePath()) << std::string(8192, 'x');
    std::string text;
    EXPECT_EQ(kErrorBadDb, getString(kCU, "K", "v", &text));
    EXPECT_EQ(kErrorBadDb, setString(kCU, "K", "v", "x"));
}

TEST_F(RegistryTest, CheckStoreTellsDamageFromASoundStore) {
    EXPECT_EQ(kErrorSuccess, checkStore());  // none yet
    ASSERT_EQ(kErrorSuccess, setString(kCU, "Software\\K", "v", "x"));
    // The file is about to be copied and overwritten as raw bytes, so the store is closed first:
    // an open connection could go on using pages it had cached from the earlier content.
    closeStore();
    EXPECT_EQ(kErrorSuccess, checkStore());
    const std::string store = storePath();
    const std::string sound = qor::testing::readWhole(store);
    for (const auto& damage : qor::testing::kDatabaseDamage) {
        SCOPED_TRACE(damage.name);
        // Each round starts from the sound copy, so one kind of damage does not add to the one
        // before.
        qor::testing::writeWhole(store, sound);
        damage.apply(store);
        EXPECT_EQ(kErrorRegistryCorrupt, checkStore());
        std::string text;
        // A read may fail in different ways depending on which part is damaged, so the test asks
        // only that it does not succeed.
        EXPECT_NE(kErrorSuccess, getString(kCU, "Software\\K", "v", &text));
        // The read may have opened the damaged file, so the store is closed again before the next
        // round rewrites it.
        closeStore();
    }
    // Tables of another shape: every statement of the store fails on them.
    qor::testing::writeWhole(store, "");
    {
        // SQLite takes a zero-length file as an empty database. That lets the test build a file
        // that is well formed for SQLite but has other columns, and checkStore must report this as
        // corruption too.
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(store.c_str(), &db));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE keys(id INTEGER PRIMARY KEY, label TEXT);"
                                              "CREATE TABLE vals(id INTEGER PRIMARY KEY, blob BLOB);",
                                          nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    EXPECT_EQ(kErrorRegistryCorrupt, checkStore());
}

// ---- Keys ------------------------------------------------------------------------

TEST_F(RegistryTest, RejectsMalformedKeyPaths) {
    // One unit over the longest key name: 256 is refused in the loop, while 255 is accepted
    // further down.
    const std::u16string longName(256, u'k');
    // In turn: a leading backslash, an empty name between two backslashes, a backslash alone, a
    // name that is too long, an embedded NUL and an unpaired surrogate. The explicit length 9
    // (four letters, the NUL, four letters) keeps the NUL in the string, since a plain literal
    // would end at it.
    const std::u16string paths[] = {
        u"\\Software",
        u"Software\\\\Marbrook",
        u"\\",
        u"Software\\" + longName,
        std::u16string(u"Soft\0ware", 9),
        u"Soft\xD800ware",
    };
    for (const std::u16string& path : paths) {
        // Creating, opening and writing report the same code, so a caller can tell a malformed
        // path from a key that is merely absent.
        EXPECT_EQ(kErrorInvalidParameter, createKey(kCU, path)) << u8(path);
        EXPECT_EQ(kErrorInvalidParameter, openKey(kCU, path)) << u8(path);
        EXPECT_EQ(kErrorInvalidParameter, setDword(kCU, path, u"v", 1)) << u8(path);
    }
    std::u16string deep;
    // Each name is a single letter and valid by itself, so what gets refused here is the depth of
    // 513 levels.
    for (int i = 0; i < 513; ++i) deep += u"k\\";
    EXPECT_EQ(kErrorInvalidParameter, createKey(kCU, deep));
    EXPECT_EQ(kErrorSuccess, createKey(kCU, u"Software\\" + std::u16string(255, u'k')));
    // One backslash at the end is accepted and is not part of the name, as opening the key without
    // it shows.
    EXPECT_EQ(kErrorSuccess, createKey(kCU, u"Trailing\\"));
    EXPECT_EQ(kErrorSuccess, openKey(kCU, u"Trailing"));
}

TEST_F(RegistryTest, KeyNamesFoldAsciiCaseAndKeepTheirFirstSpelling) {
    ASSERT_EQ(kErrorSuccess, createKey(kCU, "Software\\Marbrook\\QorWork"));
    EXPECT_EQ(kErrorSuccess, openKey(kCU, "SOFTWARE\\marbrook\\QORWORK"));
    // The two upper levels exist already under another case, so this call adds just the report key
    // beneath them. The enumerations below must show one parent, still in its first spelling.
    ASSERT_EQ(kErrorSuccess, createKey(kCU, "software\\MARBROOK\\report"));

    std::vector<std::string> names;
    ASSERT_EQ(kErrorSuccess, enumSubkeys(kCU, "SOFTWARE", &names));
    EXPECT_EQ(std::vector<std::string>{"Marbrook"}, names);
    ASSERT_EQ(kErrorSuccess, enumSubkeys(kCU, "software\\marbrook", &names));
    EXPECT_EQ((std::vector<std::string>{"QorWork", "report"}), names);

    // Only ASCII folds: these are two different keys.
    ASSERT_EQ(kErrorSuccess, createKey(kCU, u"\u00C4rger"));
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, u"\u00E4rger"));
}

TEST_F(RegistryTest, HivesAreSeparateAndAlwaysExist) {
    // An empty value name is valid and stands for the key's unnamed value.
    ASSERT_EQ(kErrorSuccess, setString(kCU, "Software\\App", "", "cu"));
    EXPECT_EQ(kErrorFileNotFound, openKey(Hive::LocalMachine, "Software\\App"));
    EXPECT_EQ(kErrorFileNotFound, openKey(Hive::ClassesRoot, "Software"));
    for (Hive hive : {Hive::CurrentUser, Hive::ClassesRoot, Hive::LocalMachine}) {
        // An empty path means the hive's root, which opens even in the two hives nothing was
        // written to.
        EXPECT_EQ(kErrorSuccess, openKey(hive, ""));
    }
    std::vector<std::string> names;
    ASSERT_EQ(kErrorSuccess, enumSubkeys(kCU, "", &names));
    // Enumeration goes one level deep: App lies below Software and is not listed.
    EXPECT_EQ(std::vector<std::string>{"Software"}, names);
}

TEST_F(RegistryTest, DeleteTreeRemovesOnlyThatSubtree) {
    ASSERT_EQ(kErrorSuccess, setString(kCU, "A\\B", "v", "b"));
    ASSERT_EQ(kErrorSuccess, setString(kCU, "A\\B\\C\\D", "v", "d"));
    // BC begins with the same letter as B but is its sibling. It would be lost if the deletion
    // matched path text by prefix instead of by whole names.
    ASSERT_EQ(kErrorSuccess, setString(kCU, "A\\BC", "v", "bc"));
    ASSERT_EQ(kErrorSuccess, setString(kCU, "A", "v", "a"));

    // Written in lower case to show that deletion finds the key by its folded name.
    ASSERT_EQ(kErrorSuccess, deleteTree(kCU, "a\\b"));
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, "A\\B"));
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, "A\\B\\C\\D"));
    std::string text;
    EXPECT_EQ(kErrorSuccess, getString(kCU, "A\\BC", "v", &text));
    EXPECT_EQ(kErrorSuccess, getString(kCU, "A", "v", &text));

    // A key created again under the old name starts empty.
    ASSERT_EQ(kErrorSuccess, createKey(kCU, "A\\B\\C"));
    EXPECT_EQ(kErrorFileNotFound, getString(kCU, "A\\B", "v", &text));
    std::vector<NamedValue> values;
    ASSERT_EQ(kErrorSuccess, enumValues(kCU, u"A\\B\\C", &values));
    EXPECT_TRUE(values.empty());

    EXPECT_EQ(kErrorFileNotFound, deleteTree(kCU, "A\\Missing"));
    // The hive's root cannot be deleted: the empty path that openKey accepts counts as an invalid
    // parameter here, and the keys below the root stay.
    EXPECT_EQ(kErrorInvalidParameter, deleteTree(kCU, ""));
    EXPECT_EQ(kErrorSuccess, openKey(kCU, "A"));
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
    ASSERT_EQ(kErrorSuccess, createKey(kCU, "Present"));
    std::string text;
    uint32_t number = 0;
    std::vector<std::string> names;
    std::vector<NamedValue> values;
    Value value;
    // A missing key and a missing value give the same code, so a caller that has to tell them
    // apart needs an openKey as well. This holds for reading, deleting and enumerating alike.
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, "Absent"));
    EXPECT_EQ(kErrorFileNotFound, getString(kCU, "Absent", "v", &text));
    EXPECT_EQ(kErrorFileNotFound, getString(kCU, "Present", "v", &text));
    EXPECT_EQ(kErrorFileNotFound, getDword(kCU, "Present", "", &number));
    EXPECT_EQ(kErrorFileNotFound, getValue(kCU, u"Present", u"v", &value));
    EXPECT_EQ(kErrorFileNotFound, deleteValue(kCU, "Present", "v"));
    EXPECT_EQ(kErrorFileNotFound, deleteValue(kCU, "Absent", "v"));
    EXPECT_EQ(kErrorFileNotFound, enumSubkeys(kCU, "Absent", &names));
    EXPECT_EQ(kErrorFileNotFound, enumValues(kCU, u"Absent", &values));
    // Reads never create anything.
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, "Absent"));
}

TEST_F(RegistryTest, ReadTreeListsTheSubtreeDepthFirst) {
    ASSERT_EQ(kErrorSuccess, setDword(kCU, "Root", "top", 1));
    ASSERT_EQ(kErrorSuccess, setDword(kCU, "Root\\b\\Leaf", "leaf", 2));
    // Created after b but expected before it, so siblings do not come in order of creation.
    ASSERT_EQ(kErrorSuccess, createKey(kCU, "Root\\A"));
    // Shares its first letters with Root without lying below it, so it must not appear among the
    // four entries.
    ASSERT_EQ(kErrorSuccess, createKey(kCU, "Rooted"));

    std::vector<KeyEntry> tree;
    ASSERT_EQ(kErrorSuccess, readTree(kCU, u"root", &tree));
    // Paths are relative to the key asked for, which itself comes first with an empty path. A
    // parent precedes its children, and b has an entry although it was created only on the way to
    // Leaf.
    ASSERT_EQ(4u, tree.size());
    EXPECT_EQ(u"", tree[0].path);
    EXPECT_EQ(u"A", tree[1].path);
    EXPECT_EQ(u"b", tree[2].path);
    EXPECT_EQ(u"b\\Leaf", tree[3].path);
    ASSERT_EQ(1u, tree[0].values.size());
    EXPECT_EQ(u"top", tree[0].values[0].name);
    EXPECT_TRUE(tree[1].values.empty());
    ASSERT_EQ(1u, tree[3].values.size());
    EXPECT_EQ(makeDwordValue(2).data, tree[3].values[0].value.data);

    EXPECT_EQ(kErrorFileNotFound, readTree(kCU, u"Missing", &tree));
    // The failed read leaves the caller's vector as it was, with the four entries of the earlier
    // call.
    EXPECT_EQ(4u, tree.size());
}

TEST_F(RegistryTest, BatchAppliesEverythingOrNothing) {
    ASSERT_EQ(kErrorSuccess, setString(kCU, "Old\\Sub", "v", "old"));
    ASSERT_EQ(kErrorSuccess, setString(kCU, "Keep", "gone", "x"));

    Batch bad;
    // The value name in the last step is an unpaired surrogate. That one bad step fails the whole
    // commit, so neither the creation of New nor the deletion of Old listed before it may take
    // effect.
    bad.setValue(kCU, u"New", u"v", makeDwordValue(1)).deleteTree(kCU, u"Old").deleteValue(kCU, u"Keep", u"\xD800");
    EXPECT_EQ(kErrorInvalidParameter, bad.commit());
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, "New"));
    EXPECT_EQ(kErrorSuccess, openKey(kCU, "Old\\Sub"));
    // A batch refuses to delete a hive's root, just as the direct call does.
    EXPECT_EQ(kErrorInvalidParameter, Batch().deleteTree(kCU, u"").commit());

    // Steps take effect in the order they were added: Old is removed first and then written again,
    // so "new" survives. Deleting a tree or a value that is not there does not fail a batch,
    // although the direct calls return kErrorFileNotFound for it.
    Batch batch;
    batch.deleteTree(kCU, u"Old")
        .deleteTree(kCU, u"NeverThere")
        .setValue(kCU, u"Old\\Sub", u"v", makeStringValue(u"new"))
        .deleteValue(kCU, u"Keep", u"gone")
        .deleteValue(kCU, u"Keep", u"absent")
        .createKey(kCU, u"Empty");
    ASSERT_EQ(kErrorSuccess, batch.commit());
    std::string text;
    ASSERT_EQ(kErrorSuccess, getString(kCU, "Old\\Sub", "v", &text));
    EXPECT_EQ("new", text);
    EXPECT_EQ(kErrorFileNotFound, getString(kCU, "Keep", "gone", &text));
    // A key stays when its last value is deleted.
    EXPECT_EQ(kErrorSuccess, openKey(kCU, "Keep"));
    EXPECT_EQ(kErrorSuccess, openKey(kCU, "Empty"));
    // A batch without steps succeeds.
    EXPECT_EQ(kErrorSuccess, Batch().commit());
}

// ---- Values ----------------------------------------------------------------------

TEST_F(RegistryTest, ValueNamesFoldCaseAndKeepFirstSpellingAndPlace) {
    ASSERT_EQ(kErrorSuccess, setString(kCU, "K", "Enable_Debug", "0"));
    ASSERT_EQ(kErrorSuccess, setDword(kCU, "K", "second", 2));
    // This matches the first write by its folded name, so it replaces the data "0" with "1" but
    // keeps the spelling Enable_Debug and its place ahead of second. Two values are expected
    // below, not three.
    ASSERT_EQ(kErrorSuccess, setString(kCU, "K", "ENABLE_DEBUG", "1"));

    std::string text;
    ASSERT_EQ(kErrorSuccess, getString(kCU, "k", "enable_debug", &text));
    EXPECT_EQ("1", text);
    std::vector<NamedValue> values;
    ASSERT_EQ(kErrorSuccess, enumValues(kCU, u"K", &values));
    ASSERT_EQ(2u, values.size());
    EXPECT_EQ(u"Enable_Debug", values[0].name);
    EXPECT_EQ(u"second", values[1].name);
    EXPECT_EQ(ValueType::Dword, values[1].value.type);

    ASSERT_EQ(kErrorSuccess, deleteValue(kCU, "K", "eNaBlE_dEbUg"));
    EXPECT_EQ(kErrorFileNotFound, getString(kCU, "K", "Enable_Debug", &text));
}

TEST_F(RegistryTest, ReplacingAValueMayChangeItsType) {
    ASSERT_EQ(kErrorSuccess, setString(kCU, "K", "v", "text"));
    // The new write replaces type and data together. If the type of the string stayed behind,
    // getQword would refuse the value.
    ASSERT_EQ(kErrorSuccess, setQword(kCU, "K", "v", 7));
    uint64_t number = 0;
    ASSERT_EQ(kErrorSuccess, getQword(kCU, "K", "v", &number));
    EXPECT_EQ(7u, number);
}

TEST_F(RegistryTest, StringsAreStoredAsNulTerminatedUtf16) {
    // Units are stored low byte first and followed by a zero unit, so even the empty text takes
    // two bytes. U+00E9 becomes E9 00. U+1F600 needs the surrogate pair D83D DE00 and becomes 3D
    // D8 00 DE.
    const struct {
        std::u16string text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {u"1", {'1', 0, 0, 0}},
        {u"", {0, 0}},
        {u"\u00E9\U0001F600", {0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(kErrorSuccess, setString(kCU, u"K", u"", c.text));
        Value value;
        ASSERT_EQ(kErrorSuccess, getValue(kCU, u"K", u"", &value));
        EXPECT_EQ(ValueType::Sz, value.type);
        EXPECT_EQ(c.bytes, value.data);
        std::u16string text;
        ASSERT_EQ(kErrorSuccess, getString(kCU, u"K", u"", &text));
        EXPECT_EQ(c.text, text);
    }
    // getString reads an ExpandSz value like an Sz one and returns %HOME% as written, without
    // expanding it.
    ASSERT_EQ(kErrorSuccess, setString(kCU, "K", "path", "%HOME%/x", ValueType::ExpandSz));
    std::string text;
    ASSERT_EQ(kErrorSuccess, getString(kCU, "K", "path", &text));
    EXPECT_EQ("%HOME%/x", text);
    // A number type is refused for text, so setString cannot store string bytes under Dword.
    EXPECT_EQ(kErrorInvalidParameter, setString(kCU, "K", "v", "x", ValueType::Dword));
}

TEST_F(RegistryTest, TypedValuesRoundTrip) {
    // Zero and all ones are the ends of the range, and the third pattern has four different bytes,
    // so a lost or repeated byte would show.
    for (uint32_t number : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
        ASSERT_EQ(kErrorSuccess, setDword(kCU, "K", "d", number));
        uint32_t read = 0;
        ASSERT_EQ(kErrorSuccess, getDword(kCU, "K", "d", &read));
        EXPECT_EQ(number, read);
    }
    for (uint64_t number : {uint64_t{0}, uint64_t{0x0102030405060708}, ~uint64_t{0}}) {
        ASSERT_EQ(kErrorSuccess, setQword(kCU, "K", "q", number));
        uint64_t read = 0;
        ASSERT_EQ(kErrorSuccess, getQword(kCU, "K", "q", &read));
        EXPECT_EQ(number, read);
    }
    // The value q still holds the last number of the loop above, which is all ones.
    Value raw;
    ASSERT_EQ(kErrorSuccess, getValue(kCU, u"K", u"q", &raw));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), raw.data);
    // The round trips would pass with any byte order used on both sides, so the raw data settles
    // it: 0x01020304 is stored with its lowest byte first, as 4, 3, 2, 1.
    ASSERT_EQ(kErrorSuccess, setDword(kCU, "K", "d", 0x01020304));
    ASSERT_EQ(kErrorSuccess, getValue(kCU, u"K", u"d", &raw));
    EXPECT_EQ((std::vector<uint8_t>{4, 3, 2, 1}), raw.data);

    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0xFF, 0, 7}}) {
        ASSERT_EQ(kErrorSuccess, setBinary(kCU, u"K", u"b", bytes));
        // Starts with one element so that reading the empty value has to clear it.
        std::vector<uint8_t> read{9};
        ASSERT_EQ(kErrorSuccess, getBinary(kCU, u"K", u"b", &read));
        EXPECT_EQ(bytes, read);
    }

    const std::vector<std::u16string> texts{u"one", u"\u00FCber", u"three"};
    ASSERT_EQ(kErrorSuccess, setMultiString(kCU, u"K", u"m", texts));
    std::vector<std::u16string> read;
    ASSERT_EQ(kErrorSuccess, getMultiString(kCU, u"K", u"m", &read));
    EXPECT_EQ(texts, read);
    // An empty list is a valid value. The vector still holds the three texts from before, and the
    // read must remove them.
    ASSERT_EQ(kErrorSuccess, setMultiString(kCU, u"K", u"m", {}));
    ASSERT_EQ(kErrorSuccess, getMultiString(kCU, u"K", u"m", &read));
    EXPECT_TRUE(read.empty());
    // An empty text in the middle would look like the end of the list when read back, so the
    // setter refuses it.
    EXPECT_EQ(kErrorInvalidParameter, setMultiString(kCU, u"K", u"m", {u"a", u"", u"b"}));
}

TEST_F(RegistryTest, TypedGettersCheckTypeAndSize) {
    ASSERT_EQ(kErrorSuccess, setString(kCU, "K", "sz", "1"));
    ASSERT_EQ(kErrorSuccess, setDword(kCU, "K", "dword", 1));
    ASSERT_EQ(kErrorSuccess, setQword(kCU, "K", "qword", 1));
    // setValue does not compare the length of the data with the type. That is how the test gets a
    // Dword of three bytes, a Qword of nine and a value with the type number 0x1234.
    ASSERT_EQ(kErrorSuccess, setValue(kCU, u"K", u"short", Value{ValueType::Dword, {1, 0, 0}}));
    ASSERT_EQ(kErrorSuccess, setValue(kCU, u"K", u"long", Value{ValueType::Qword, {1, 0, 0, 0, 0, 0, 0, 0, 0}}));
    ASSERT_EQ(kErrorSuccess, setValue(kCU, u"K", u"odd", Value{static_cast<ValueType>(0x1234), {5}}));

    // Preset so that the checks at the end can show that a failed getter writes nothing to its
    // output.
    uint32_t dword = 42;
    uint64_t qword = 42;
    std::string text = "unchanged";
    std::vector<uint8_t> bytes;
    std::vector<std::u16string> texts;
    // The getters convert nothing: the text "1" is not parsed as a number, and a Qword holding 1
    // is not narrowed to a Dword.
    for (const char* name : {"sz", "qword", "short", "odd"}) {
        EXPECT_EQ(kErrorInvalidData, getDword(kCU, "K", name, &dword)) << name;
    }
    for (const char* name : {"sz", "dword", "long"}) {
        EXPECT_EQ(kErrorInvalidData, getQword(kCU, "K", name, &qword)) << name;
    }
    EXPECT_EQ(kErrorInvalidData, getString(kCU, "K", "dword", &text));
    EXPECT_EQ(kErrorInvalidData, getBinary(kCU, u"K", u"sz", &bytes));
    EXPECT_EQ(kErrorInvalidData, getMultiString(kCU, u"K", u"sz", &texts));
    EXPECT_EQ(42u, dword);
    EXPECT_EQ(42u, qword);
    EXPECT_EQ("unchanged", text);

    Value value;
    // getValue makes no such check and hands back the unusual type number and its single byte
    // unchanged.
    ASSERT_EQ(kErrorSuccess, getValue(kCU, u"K", u"odd", &value));
    EXPECT_EQ(0x1234u, static_cast<uint32_t>(value.type));
    EXPECT_EQ(std::vector<uint8_t>{5}, value.data);
}

TEST_F(RegistryTest, RejectsMalformedValueNames) {
    // The first name is one unit over the limit, the explicit length 3 keeps the NUL inside the
    // second, and the third is a low surrogate with no high one before it.
    const std::u16string names[] = {
        std::u16string(16384, u'v'),
        std::u16string(u"a\0b", 3),
        u"\xDC00",
    };
    for (const std::u16string& name : names) {
        EXPECT_EQ(kErrorInvalidParameter, setDword(kCU, u"K", name, 1));
        uint32_t number = 0;
        // K does not exist at this point, yet the answer is an invalid parameter and not a missing
        // key: the name is judged before the lookup result is reported.
        EXPECT_EQ(kErrorInvalidParameter, getDword(kCU, u"K", name, &number));
        EXPECT_EQ(kErrorInvalidParameter, deleteValue(kCU, u"K", name));
    }
    // A rejected write leaves nothing behind, not even its key.
    EXPECT_EQ(kErrorFileNotFound, openKey(kCU, "K"));
    // 16383 units is the longest value name accepted.
    EXPECT_EQ(kErrorSuccess, setDword(kCU, u"K", std::u16string(16383, u'v'), 1));
    // A backslash separates names in key paths only, so a value name may contain one.
    EXPECT_EQ(kErrorSuccess, setDword(kCU, u"K", u"back\\slash", 1));
}

// ---- Byte layouts ----------------------------------------------------------------

TEST(RegistryBytes, DecodesImperfectStringData) {
    EXPECT_EQ(u"ab", stringFromBytes({'a', 0, 'b', 0}));             // no terminator
    EXPECT_EQ(u"a", stringFromBytes({'a', 0, 0, 0, 'b', 0, 0, 0}));  // stops at the first NUL
    EXPECT_EQ(u"a", stringFromBytes({'a', 0, 'b'}));                  // odd trailing byte
    EXPECT_EQ(u"", stringFromBytes({}));

    using Texts = std::vector<std::u16string>;
    // First a complete list, then one whose last text has no terminator.
    EXPECT_EQ((Texts{u"a", u"b"}), multiStringFromBytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
    EXPECT_EQ((Texts{u"a", u"b"}), multiStringFromBytes({'a', 0, 0, 0, 'b', 0}));
    // As units this is a, 0, 0, b, 0. The second zero stands where a text would start, so it ends
    // the list and b is not read.
    EXPECT_EQ((Texts{u"a"}), multiStringFromBytes({'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0}));
    EXPECT_EQ(Texts{}, multiStringFromBytes({0, 0}));

    Value value;
    // Each text gets its own zero unit and one more closes the list, so two texts of one letter
    // take five units, or ten bytes.
    ASSERT_EQ(kErrorSuccess, makeMultiStringValue({u"a", u"b"}, &value));
    EXPECT_EQ((std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), value.data);
}

}  // namespace
}  // namespace qor::reg
