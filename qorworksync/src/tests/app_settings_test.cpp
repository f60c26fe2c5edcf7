/*
 * Checks how AppSettings moves a user's settings between memory and the per-user registry profile.
 * The fixture gives each test its own environment and a settings object already bound to one user;
 * tests write raw registry texts, call load(), and read the fields back, or change fields, call
 * save(), and read the registry. The user id has to be set before either call, since it selects
 * the profile key. Other tests swap in a fault-injecting file system to follow how the data root
 * is chosen, created and probed.
 */
#include "qorworksync/src/app_settings.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs/fault_fs.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/tests/process_logger.h"

namespace {

namespace reg = qor::reg;
// Larger than 32 bits can hold, so an id cut short on its way into the key name would show up as
// 410065409.
constexpr int64_t kUser = 9000000001;

class AppSettingsTest : public ::testing::Test {
protected:
    // The profile key contains the user id, so the id is set before key_ is taken. key_ stays on
    // this user even when a test later switches settings_ to another one.
    AppSettingsTest() {
        settings_.setUserId(kUser);
        key_ = qor::u16(settings_.profileKey());
    }

    // Returns void because ASSERT_ macros need that; a failure leaves only this helper, and the
    // calling test goes on.
    void store(const char16_t* name, std::u16string_view text) {
        ASSERT_EQ(reg::setString(reg::Hive::CurrentUser, key_, name, text), reg::kErrorSuccess);
    }
    // A failed read of whatever kind gives the marker, which keeps an absent value distinct from
    // one stored as empty text.
    std::u16string stored(const char16_t* name) {
        std::u16string text;
        return reg::getString(reg::Hive::CurrentUser, key_, name, &text) == reg::kErrorSuccess
                   ? text
                   : u"<missing>";
    }
    // The non-ASCII folder name makes the default-root tests cover the UTF-8 to UTF-16 conversion
    // too.
    std::u16string defaultRoot() const { return qor::u16(env_.home() + "/同步目录"); }
    // The log belongs to the whole process, so the text can also hold lines written by earlier
    // tests.
    std::string logText() {
        std::ifstream in(Logger::instance().filePath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Declared first so that the environment exists before settings_ is built and outlives it.
    qor::testing::ScopedTestEnv env_;
    AppSettings settings_;
    std::u16string key_;
};

TEST_F(AppSettingsTest, ProfileKeyIsNamedAfterTheUser) {
    EXPECT_EQ(settings_.profileKey(), "SOFTWARE\\Marbrook\\qor_work_sync\\profiles\\9000000001");
}

TEST_F(AppSettingsTest, InitialValues) {
    AppSettings fresh;
    EXPECT_TRUE(fresh.enabled());
    EXPECT_EQ(fresh.dataRoot(), u"");
    EXPECT_EQ(fresh.defaultDataRoot(), u"");
    EXPECT_EQ(fresh.userId(), 0);
    EXPECT_TRUE(fresh.groups().empty());
    EXPECT_EQ(fresh.syncInterval(), 15);
}

// Only the exact lower-case text without surrounding blanks counts as true; other text, even "1",
// reads as false.
TEST_F(AppSettingsTest, EnabledTexts) {
    const struct {
        const char16_t* text;
        bool enabled;
    } cases[] = {{u"true", true},   {u"True", false}, {u"TRUE", false}, {u"false", false},
                 {u"", false},      {u"1", false},    {u" true", false}, {u"true ", false}};
    for (const auto& c : cases) {
        store(u"enabled", c.text);
        // Starts from the opposite of the expected value, so a load that left the field untouched
        // would fail the case.
        settings_.setEnabled(!c.enabled);
        settings_.load();
        EXPECT_EQ(settings_.enabled(), c.enabled) << qor::u8(c.text);
    }
}

TEST_F(AppSettingsTest, EnabledMissingOrNotATextReadsTrue) {
    settings_.setEnabled(false);
    settings_.load();  // no profile key at all
    EXPECT_TRUE(settings_.enabled());

    // A number is not a text, so even 0 does not switch syncing off; the field falls back to true
    // as if the value were absent.
    ASSERT_EQ(reg::setDword(reg::Hive::CurrentUser, key_, u"enabled", 0), reg::kErrorSuccess);
    settings_.setEnabled(false);
    settings_.load();
    EXPECT_TRUE(settings_.enabled());
}

// The leading number is taken after blanks and a sign, then held within 5 to 21600. " 42s" gives
// 42, "4.9e3" stops at 4 and is raised to 5, "0x100" stops at 0 and also becomes 5, and numbers
// too long for an integer end at the limit on their side.
TEST_F(AppSettingsTest, SyncIntervalTexts) {
    const struct {
        const char16_t* text;
        int32_t interval;
    } cases[] = {
        {u"30", 30},       {u"2", 5},         {u"5", 5},          {u"21600", 21600},
        {u"21601", 21600}, {u"99999999999999999999", 21600},      {u"abc", 5},
        {u"", 5},          {u" 42s", 42},     {u"+60", 60},       {u"-8", 5},
        {u"-99999999999999999999", 5},        {u"4.9e3", 5},      {u"0x100", 5},
    };
    for (const auto& c : cases) {
        store(u"sync_interval", c.text);
        settings_.load();
        EXPECT_EQ(settings_.syncInterval(), c.interval) << qor::u8(c.text);
    }
}

// An absent interval is not clamped or reset by load(), and save() writes the other fields without
// creating the value.
TEST_F(AppSettingsTest, SyncIntervalMissingKeeps15AndIsNeverWritten) {
    store(u"enabled", u"true");
    settings_.load();
    EXPECT_EQ(settings_.syncInterval(), 15);
    settings_.save();
    EXPECT_EQ(stored(u"sync_interval"), u"<missing>");
}

TEST_F(AppSettingsTest, GroupTextsOnlyAddIds) {
    // Added before the load to show that the stored ids join those in memory instead of replacing
    // them.
    settings_.addGroup(99);
    store(u"groups", u"12, 34;x56");
    settings_.load();
    EXPECT_EQ(settings_.groups(), (std::set<int64_t>{12, 34, 56, 99}));

    // Empties the set so that what remains after the loop comes from these three texts. "-7"
    // yields 7 because the sign is just a separator, and the two later texts, having no digits, do
    // not take it away again.
    for (int64_t id : {12, 34, 56, 99}) settings_.removeGroup(id);
    for (const char16_t* text : {u"-7", u"junk", u""}) {
        store(u"groups", text);
        settings_.load();
    }
    EXPECT_EQ(settings_.groups(), (std::set<int64_t>{7}));
}

TEST_F(AppSettingsTest, EachUserKeepsTheirOwnGroups) {
    constexpr int64_t kOther = 9000000002;
    store(u"groups", u"1,2");
    const std::u16string otherKey = qor::u16(std::string(AppSettings::kKeyPath) + "\\profiles\\9000000002");
    ASSERT_EQ(reg::setString(reg::Hive::CurrentUser, otherKey, u"groups", u"3"), reg::kErrorSuccess);
    settings_.load();
    ASSERT_EQ(settings_.groups(), (std::set<int64_t>{1, 2}));

    // A new session: a group chosen before its user is known joins that user's own.
    settings_.setSid("second session");
    // At this point the new session has no user. The id 5 is kept when the user becomes known and
    // merges with the stored 3, while 1 and 2 from the earlier session are gone.
    settings_.addGroup(5);
    settings_.setUserId(kOther);
    settings_.load();
    EXPECT_EQ(settings_.groups(), (std::set<int64_t>{3, 5}));
    settings_.save();
    std::u16string text;
    ASSERT_EQ(reg::getString(reg::Hive::CurrentUser, otherKey, u"groups", &text), reg::kErrorSuccess);
    EXPECT_EQ(text, u"3,5");
    // Saving for the second user must leave the first user's profile as it was.
    EXPECT_EQ(stored(u"groups"), u"1,2");

    // Back to the first user without a new session.
    settings_.setUserId(kUser);
    settings_.load();
    // Going from one known user to another drops the ids in memory, so 3 and 5 do not leak into
    // the first user's groups.
    EXPECT_EQ(settings_.groups(), (std::set<int64_t>{1, 2}));
}

TEST_F(AppSettingsTest, DataRootIsNormalised) {
    const std::string root = env_.home() + "/data";
    store(u"dataRoot", qor::u16(env_.home() + "//data/"));
    settings_.load();
    EXPECT_EQ(settings_.dataRoot(), qor::u16(root));
    EXPECT_EQ(settings_.effectiveDataRoot(), qor::u16(root));
}

TEST_F(AppSettingsTest, OverlongTextsLeaveTheirFieldsAlone) {
    settings_.setDataRoot(u"/kept");
    // One unit over the limit: the slash plus kMaxValueUnits letters. The groups text is over by
    // one as well, and the enabled text by four.
    store(u"dataRoot", u"/" + std::u16string(AppSettings::kMaxValueUnits, u'x'));
    store(u"groups", std::u16string(AppSettings::kMaxValueUnits + 1, u'1'));
    store(u"enabled", u"true" + std::u16string(AppSettings::kMaxValueUnits, u' '));
    settings_.setEnabled(false);
    settings_.load();
    EXPECT_EQ(settings_.dataRoot(), u"/kept");
    EXPECT_TRUE(settings_.groups().empty());
    // Unlike the data root, which keeps its old value, enabled was false before the load and comes
    // back true, the same result as for a missing value.
    EXPECT_TRUE(settings_.enabled());

    // Exactly kMaxValueUnits units including the slash, the longest text that is still accepted.
    store(u"dataRoot", u"/" + std::u16string(AppSettings::kMaxValueUnits - 1, u'x'));
    settings_.load();
    EXPECT_EQ(settings_.dataRoot().size(), AppSettings::kMaxValueUnits);
}

TEST_F(AppSettingsTest, DefaultDataRootIsCreatedInHome) {
    settings_.load();
    EXPECT_EQ(settings_.defaultDataRoot(), defaultRoot());
    EXPECT_EQ(settings_.effectiveDataRoot(), defaultRoot());
    EXPECT_TRUE(qor::fileSystem().exists(defaultRoot()));
}

// With a usable stored root the default path is still worked out and reported, but no empty folder
// may be left behind in the home.
TEST_F(AppSettingsTest, WithAStoredRootTheCreatedDefaultIsRemovedAgain) {
    const std::string root = env_.home() + "/chosen";
    ASSERT_EQ(qor::fileSystem().createDirectory(root), 0u);
    store(u"dataRoot", qor::u16(root));
    settings_.load();
    EXPECT_EQ(settings_.defaultDataRoot(), defaultRoot());
    EXPECT_FALSE(qor::fileSystem().exists(defaultRoot()));
    EXPECT_EQ(settings_.effectiveDataRoot(), qor::u16(root));
}

TEST_F(AppSettingsTest, ExistingDefaultIsProbedAndTheProbeRemoved) {
    ASSERT_EQ(qor::fileSystem().createDirectory(defaultRoot()), 0u);
    qor::FaultInjectingFileSystem faults(qor::defaultFileSystem());
    // Declared after faults, so the override ends before the wrapper it points to is destroyed.
    qor::ScopedFileSystem use(&faults);
    std::vector<std::string> opened;
    faults.setHook([&](qor::FsOp op, const std::string& path) {
        if (op == qor::FsOp::Open) opened.push_back(path);
    });
    settings_.load();
    EXPECT_EQ(settings_.defaultDataRoot(), defaultRoot());
    // A folder that already exists is tested by opening a probe file in it; the empty listing
    // below shows the probe is deleted afterwards.
    EXPECT_NE(std::find(opened.begin(), opened.end(),
                        qor::u8(defaultRoot()) + "/qwstest_1357.qorsync.tmp"),
              opened.end());
    std::vector<qor::DirEntry> entries;
    ASSERT_EQ(qor::fileSystem().listDirectory(defaultRoot(), &entries), 0u);
    EXPECT_TRUE(entries.empty());
}

TEST_F(AppSettingsTest, UnusableHomeFallsBackUnchecked) {
    qor::FaultInjectingFileSystem faults(qor::defaultFileSystem());
    qor::ScopedFileSystem use(&faults);
    // Even when the folder cannot be created, the home path is still reported as the default, so
    // callers must not take a non-empty default as proof that the folder exists.
    faults.failAlways(qor::FsOp::CreateDirectory, defaultRoot(), qor::winerr::AccessDenied);
    settings_.load();
    EXPECT_EQ(settings_.defaultDataRoot(), defaultRoot());
    EXPECT_FALSE(qor::fileSystem().exists(defaultRoot()));
    EXPECT_NE(logText().find("Failed to location data root at partition roots, resort to home "
                             "directory"),
              std::string::npos);
}

// A missing folder is created, but only one level deep, so a missing parent fails. An existing one
// must let the probe file be opened, and a plain file in its place is refused.
TEST_F(AppSettingsTest, ValidateDataRoot) {
    const std::u16string missingParent = qor::u16(env_.home() + "/no/such");
    EXPECT_FALSE(validateDataRoot(missingParent, false));

    const std::u16string fresh = qor::u16(env_.home() + "/fresh");
    EXPECT_TRUE(validateDataRoot(fresh, false));
    EXPECT_TRUE(qor::fileSystem().exists(fresh));
    EXPECT_TRUE(validateDataRoot(fresh, false));  // now probed

    qor::FaultInjectingFileSystem faults(qor::defaultFileSystem());
    qor::ScopedFileSystem use(&faults);
    faults.failAlways(qor::FsOp::Open, qor::u8(fresh) + "/qwstest_1357.qorsync.tmp",
                      qor::winerr::AccessDenied);
    EXPECT_FALSE(validateDataRoot(fresh, false));

    const std::u16string file = qor::u16(env_.home() + "/plain");
    std::ofstream(qor::u8(file)) << "x";
    EXPECT_FALSE(validateDataRoot(file, false));
}

TEST_F(AppSettingsTest, SaveWritesTheProfileAndRestarts) {
    int restarts = 0;
    settings_.setSavedHandler([&] { ++restarts; });
    settings_.setEnabled(false);
    for (int64_t id : {56, 12, 34}) settings_.addGroup(id);
    settings_.save();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(stored(u"enabled"), u"false");
    // An empty data root is not written at all, whereas an empty group list is stored as empty
    // text; otherwise the old ids would return at the next load.
    EXPECT_EQ(stored(u"dataRoot"), u"<missing>");
    EXPECT_EQ(stored(u"groups"), u"12,34,56");

    settings_.setEnabled(true);
    settings_.setDataRoot(u"/data/同步目录");
    for (int64_t id : {56, 12, 34}) settings_.removeGroup(id);
    settings_.save();
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(stored(u"enabled"), u"true");
    EXPECT_EQ(stored(u"dataRoot"), u"/data/同步目录");
    EXPECT_EQ(stored(u"groups"), u"");

    // A second object starts with no state of its own, so its values can only come from the
    // registry.
    AppSettings reloaded;
    reloaded.setUserId(kUser);
    reloaded.load();
    EXPECT_TRUE(reloaded.enabled());
    EXPECT_EQ(reloaded.dataRoot(), u"/data/同步目录");
}

TEST_F(AppSettingsTest, SaveBeforeTheUserIsKnownDoesNothing) {
    int restarts = 0;
    settings_.setSavedHandler([&] { ++restarts; });
    // A new session resets the user id to 0, and without a user there is no profile to write, so
    // save() neither stores anything nor calls the handler.
    settings_.setSid("new-session");
    EXPECT_EQ(settings_.userId(), 0);
    EXPECT_EQ(settings_.sessionId(), "new-session");
    settings_.save();
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(stored(u"enabled"), u"<missing>");
    std::vector<std::string> profiles;
    const int listed = reg::enumSubkeys(reg::Hive::CurrentUser,
                                        std::string_view("SOFTWARE\\Marbrook\\qor_work_sync\\profiles"), &profiles);
    // Both an empty profiles key and no such key at all mean that nothing was saved.
    EXPECT_TRUE(listed == reg::kErrorSuccess || listed == reg::kErrorFileNotFound) << listed;
    EXPECT_TRUE(profiles.empty());
}

// Nothing can be created beneath /dev/null, so the store cannot be opened; the handler must still
// run exactly once.
TEST_F(AppSettingsTest, SaveRestartsEvenWhenTheStoreFails) {
    ::setenv("QOR_REGISTRY", "/dev/null/registry.db", 1);
    int restarts = 0;
    settings_.setSavedHandler([&] { ++restarts; });
    settings_.save();
    EXPECT_EQ(restarts, 1);
}

}  // namespace
