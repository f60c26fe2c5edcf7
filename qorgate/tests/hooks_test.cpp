// Loads libqorgate.so by name from the build's program folder and calls its exports as
// the client does.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorgate/helpers.h"
#include "qorgate/tests/gate_test_support.h"

namespace qorgate {
namespace {

using devcloud::testing::DevCloud;
using Hook = int (*)(char16_t*, int);
using qor::reg::Hive;
using testing::countLogLines;

// Relative to the current user's hive. Each reported user has one value here, named by the MD5 of
// the decimal user id and holding "1".
const char16_t kReportKey[] = u"Software\\Marbrook\\QorWork\\report";

// Loads the library once per process and keeps the result, even a failed one. It is never closed,
// so detached report threads cannot lose the code they run. RTLD_NOW makes an unresolved symbol
// fail here rather than in the middle of a test.
void* library() {
    static void* handle = [] {
        const char* bin = std::getenv("QOR_TEST_BIN");
        std::string path = std::string(bin ? bin : ".") + "/libqorgate.so";
        return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }();
    return handle;
}

// Null when the library did not load or does not export the name, which is how the tests check the
// export list.
Hook hook(const char* name) {
    return library() ? reinterpret_cast<Hook>(dlsym(library(), name)) : nullptr;
}

// The report runs on detached threads; this process has no other threads, so they are
// done when the main thread is alone again.
void waitForReports() {
    auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    // Polls for up to 3000 steps of 10 ms, about 30 seconds. The assertion after it leaves only
    // this function, so a calling test goes on after the failure is recorded.
    for (int i = 0; i < 3000 && threads() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(threads(), 1) << "report threads did not end";
}

std::string hostName() {
    // The array is zeroed and the call is given one byte less than its size, so even a name that
    // was cut short ends in a NUL.
    char name[1024] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// The marker of a user, or "" when there is none.
std::u16string marker(int64_t userId) {
    std::u16string value;
    (void)qor::reg::getString(Hive::CurrentUser, kReportKey, qor::u16(Md5Hex(std::to_string(userId))), &value);
    return value;
}

// Parse errors are dropped here; callers find out by checking the type or the fields of the value.
Json::Value parse(const std::string& text) {
    Json::Value value;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

class HooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library(), nullptr) << dlerror();
        testing::createLogFolder();
    }

    // Separate from SetUp because some tests need no server. The CA bundle has to be exported
    // before a hook connects, since an https report without it fails.
    void startCloud() {
        cloud_ = std::make_unique<DevCloud>();
        ASSERT_TRUE(cloud_->start()) << cloud_->error();
        cloud_->exportCaBundle();
    }

    // `version` goes into the JSON text as it is, so quotes in it must arrive already escaped: the
    // characters 5.1 \"beta\" are parsed back as 5.1 "beta".
    std::string login(int64_t userId, const std::string& version = "5.1.0") {
        return "{\"user_id\":" + std::to_string(userId) + ",\"company_id\":7,\"version\":\"" + version +
               "\",\"host\":\"" + cloud_->url() + "\"}";
    }

    // Calls AfterLogin with `json` in a buffer of 4096 units, reuses the buffer at once,
    // and waits for the report thread.
    void afterLogin(const std::string& json) {
        std::u16string buffer(4096, u'\0');
        std::u16string text = qor::u16(json);
        // At most 4095 of the 4096 units are filled, so the text always ends in a NUL.
        text.copy(buffer.data(), 4095);
        EXPECT_EQ(hook("AfterLogin")(buffer.data(), 4096), 0);
        // The report thread may still be running at this point. If the hook had kept the pointer
        // instead of copying the text, the thread would now read "x" units and the report would be
        // missing or wrong.
        std::fill(buffer.begin(), buffer.end(), u'x');
        waitForReports();
    }

    qor::testing::ScopedTestEnv env_;
    // Declared after `env_` and so destroyed before it: the server stops while the test
    // environment still stands.
    std::unique_ptr<DevCloud> cloud_;
};

TEST_F(HooksTest, EveryHookIsExportedAndTheQuietOnesChangeNothing) {
    for (const char* name : {"AfterLogin", "AfterLogout", "AutoLogin", "AutoLoginFailed", "BeforeLogin",
                             "BeforeLogout", "OnInstall", "OnUnistall", "ReadTokenInfo"}) {
        EXPECT_NE(hook(name), nullptr) << name;
    }
    // The internal function behind AfterLogin must not be visible as an export.
    EXPECT_EQ(hook("ReportInstallation"), nullptr);
    // AfterLogin and OnUnistall are left out because they do act. The others must return 0, leave
    // the buffer as it was and accept a null buffer.
    for (const char* name : {"AfterLogout", "AutoLogin", "AutoLoginFailed", "BeforeLogin", "BeforeLogout",
                             "OnInstall", "ReadTokenInfo"}) {
        char16_t buffer[32] = u"{\"user_id\":1}";
        EXPECT_EQ(hook(name)(buffer, 32), 0) << name;
        EXPECT_EQ(std::u16string(buffer), u"{\"user_id\":1}") << name;
        EXPECT_EQ(hook(name)(nullptr, 0), 0) << name;
    }
}

TEST_F(HooksTest, FirstLoginReportsOnceAndMarksTheUser) {
    startCloud();
    afterLogin(login(42, "5.1 \\\"beta\\\" \u00e9"));
    Json::Value reports = cloud_->reports();
    ASSERT_EQ(reports.size(), 1u) << testing::readLog();
    EXPECT_EQ(reports[0]["company"].asString(), "7");
    Json::Value body = parse(reports[0]["body"].asString());
    ASSERT_TRUE(body.isObject()) << reports[0]["body"].asString();
    // Member names come back sorted, so comparing the full list also catches a field that should
    // not be sent.
    EXPECT_EQ(body.getMemberNames(), (std::vector<std::string>{"company_id", "computer_name", "user_id", "version"}));
    EXPECT_EQ(body["user_id"].asInt64(), 42);
    EXPECT_EQ(body["company_id"].asInt64(), 7);
    EXPECT_EQ(body["version"].asString(), "5.1 \"beta\" \u00e9");
    EXPECT_EQ(body["computer_name"].asString(), hostName());
    std::u16string value;
    // The digest of "42" is written out rather than computed, so a change in how markers are named
    // fails here.
    ASSERT_EQ(qor::reg::getString(Hive::CurrentUser, kReportKey, u"a1d0c6e83f027327d8461063f4ac58a6", &value), 0);
    EXPECT_EQ(value, u"1");

    // The version differs from the first login, yet nothing is sent: the marker depends on the
    // user id alone.
    afterLogin(login(42));
    EXPECT_EQ(cloud_->count("reportInstallation"), 1);
    EXPECT_EQ(countLogLines("installation report sucessfully!"), 1);
}

TEST_F(HooksTest, OnlyAnAcceptedReportMarksTheUser) {
    startCloud();
    const struct {
        int64_t userId;
        const char* pieces;
        bool marked;
    } cases[] = {
        {1, R"(["{\"code\":0}"])", true},
        {2, R"(["{\"code\":1}"])", false},
        {3, R"(["{\"code\":\"0\"}"])", false},
        {4, R"(["{\"co", "de\"", ":0}"])", true},
    };
    for (const auto& c : cases) {
        // The reply is queued before the login that consumes it. The pieces for user 4 arrive 200
        // ms apart and join to {"code":0}, so judging the first piece alone would wrongly reject
        // it.
        ASSERT_TRUE(testing::queueReportReply(*cloud_, c.pieces, 200));
        afterLogin(login(c.userId));
        EXPECT_EQ(marker(c.userId), c.marked ? u"1" : u"") << c.pieces;
    }
    EXPECT_EQ(countLogLines("report pc user installation failed!"), 2);

    // Counting starts anew here. Otherwise the count below would be 6, four first reports and two
    // repeats, instead of 2. No replies are queued for this round, so the server's normal answer
    // accepts users 2 and 3.
    cloud_->counters(true);
    for (const auto& c : cases) afterLogin(login(c.userId));
    EXPECT_EQ(cloud_->count("reportInstallation"), 2) << "the rejected ones are sent again";
    EXPECT_EQ(marker(2), u"1");
    EXPECT_EQ(marker(3), u"1");
}

TEST_F(HooksTest, UserIdOfAnotherTypeCountsAsZero) {
    startCloud();
    // The id is a string, which is not converted to 42 but read as 0. The report is still sent,
    // and the marker is set for user 0. The missing version becomes an empty text.
    afterLogin("{\"user_id\":\"42\",\"company_id\":7,\"host\":\"" + cloud_->url() + "\"}");
    EXPECT_EQ(marker(0), u"1");
    EXPECT_EQ(marker(42), u"");
    ASSERT_EQ(cloud_->reports().size(), 1u);
    Json::Value body = parse(cloud_->reports()[0]["body"].asString());
    EXPECT_EQ(body["user_id"].asInt64(), 0);
    EXPECT_EQ(body["version"].asString(), "");
}

TEST_F(HooksTest, BadInputGivesZeroAndReportsNothing) {
    // The first 20 units are {"user_id":1,"host": and end before the host's value. Read whole, the
    // text would have a host that splits properly, and the expected "option host error!" would not
    // be logged.
    const std::u16string cut = u"{\"user_id\":1,\"host\":\"https://127.0.0.1\"}";
    const struct {
        const char16_t* text;  // null: a null buffer
        int capacity;
    } cases[] = {
        {u"not json", 64}, {u"[1,2]", 64}, {u"{}", 64}, {u"", 64},
        {u"{\"host\":\"127.0.0.1\"}", 64}, {u"{\"host\":42}", 64},
        {cut.c_str(), 20},  // only the first 20 units count: no longer JSON
        {u"{}", 0}, {u"{}", -5}, {nullptr, 64}, {nullptr, 0},
    };
    for (const auto& c : cases) {
        // Most texts are much shorter than the stated capacity of 64, so the hook has to stop at
        // the NUL and not read on to the capacity.
        std::u16string buffer = c.text ? c.text : u"";
        EXPECT_EQ(hook("AfterLogin")(c.text ? buffer.data() : nullptr, c.capacity), 0);
    }
    // One wait after the loop is enough, because only totals are compared: every case adds one
    // line of each kind.
    waitForReports();
    EXPECT_EQ(countLogLines("option host error!"), int(std::size(cases))) << testing::readLog();
    EXPECT_EQ(countLogLines("report pc user installation failed!"), int(std::size(cases)));
    std::vector<std::u16string> values;
    // The key itself must be absent, which shows that no marker was written for any id, 0
    // included.
    EXPECT_EQ(qor::reg::openKey(Hive::CurrentUser, kReportKey), qor::reg::kErrorFileNotFound);
}

TEST_F(HooksTest, UninstallRemovesEveryMarker) {
    ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, kReportKey, u"a1d0c6e83f027327d8461063f4ac58a6", u"1"), 0);
    // A subkey makes sure that the whole tree goes, and the value set next in the parent key must
    // survive the removal.
    ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, std::u16string(kReportKey) + u"\\sub", u"x", u"1"), 0);
    ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, u"Software\\Marbrook\\QorWork", u"enable_debug", u"1"), 0);
    EXPECT_EQ(hook("OnUnistall")(nullptr, 0), 0);
    EXPECT_EQ(qor::reg::openKey(Hive::CurrentUser, kReportKey), qor::reg::kErrorFileNotFound);
    std::u16string kept;
    EXPECT_EQ(qor::reg::getString(Hive::CurrentUser, u"Software\\Marbrook\\QorWork", u"enable_debug", &kept), 0);
    EXPECT_EQ(countLogLines("OnUnistall"), 0);

    // With the key already gone the hook still returns 0; only the log tells, with result 2 for
    // not found.
    EXPECT_EQ(hook("OnUnistall")(nullptr, 0), 0);
    EXPECT_EQ(countLogLines("OnUnistall: Fail to delete the report key. result=2"), 1);
}

}  // namespace
}  // namespace qorgate
