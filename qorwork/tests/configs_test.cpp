// The configuration: package file, override file, channel table, portal settings fetched
// from devcloud (with faults), the whitelist built from them.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QRegularExpression>
#include <QThreadPool>

#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/api/kqueryrouter.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcookies.h"
#include "qorwork/src/context/knetwork.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;

// Checks configuration values at three levels: the built-in package, the override file that a
// debug setting admits, and portal settings fetched from a local devcloud server. The plain tests
// need only a temporary app folder, with a fresh KSettings and KConfigs in each. The portal
// fixture reuses the override path to point "main" at devcloud, then joins settings,
// configuration, cookies and network by raw pointers. Its tests sign in, shape the reply or add a
// fault, read values, and compare the server's count of "portalSettings" calls. Tests that start
// background fetches drain the global thread pool before they count.
class ConfigsTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = q(env_.root()) + "/app";
        QDir().mkpath(app_);
    }
    // The value stays in the user hive until it is set again, so a test that wants it unset must
    // look before its first call. A failed ASSERT here only leaves this helper; the test itself
    // runs on with the failure recorded.
    void setDebug(const char* value) {
        ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", value), 0);
    }
    void writeOverride(const QByteArray& json) { ASSERT_TRUE(qorwork::testing::writeFile(app_ + "/qorwork.json", json)); }

    qor::testing::ScopedTestEnv env_;
    QString app_;
};

TEST_F(ConfigsTest, BuiltInPackage) {
    KSettings settings(app_);
    KConfigs configs(&settings, app_);
    // Nothing is read before Load(), so the size is Qt's invalid QSize(-1, -1) rather than a
    // usable default.
    EXPECT_EQ(configs.MainWindowSize(), QSize(-1, -1));
    configs.Load();
    EXPECT_EQ(configs.MainUrl(), QStringLiteral("https://work.qorwork.example"));
    EXPECT_EQ(configs.Version(), "2.5.8.4");
    EXPECT_EQ(configs.MainWindowSize(), QSize(960, 600));
    EXPECT_EQ(configs.LoginWindowSize(), QSize(420, 400));
    EXPECT_EQ(configs.LoginUrl(), "https://work.qorwork.example/cts");
    EXPECT_FALSE(configs.IsLoginWindow());
    EXPECT_FALSE(configs.IgnoreCertificateErrors());
    EXPECT_TRUE(configs.IsChannel(0)) << "the built-in channel \"qorwork\" is 0";
}

TEST_F(ConfigsTest, ChannelTable) {
    // 0 is both the built-in channel and the answer for a name that matches nothing. Matching is
    // case-sensitive: "orla" gives 3, but "ORLA" falls back to 0.
    const std::pair<const char*, int> table[] = {{"ferrow", 1}, {"malt", 2}, {"orla", 3}, {"qor", 4},
                                                 {"qorwork", 0}, {"ORLA", 0}, {"", 0}};
    for (const auto& [name, channel] : table) EXPECT_EQ(KConfigs::ChannelFromName(name), channel) << name;
}

TEST_F(ConfigsTest, OverrideFileOnlyWithDebugStartingWithOne) {
    writeOverride(R"({"channel": "orla", "loginwindow": true})");
    // The order of the rows matters: nullptr means "leave the value alone", so the unset case has
    // to come before the rows that write it.
    struct Case {
        const char* debug;
        int channel;
        bool loginWindow;
    } cases[] = {{nullptr, 0, false}, {"true", 0, false}, {"1", 3, true}};
    for (const Case& c : cases) {
        if (c.debug) setDebug(c.debug);
        // New objects in each round, so that Load() starts from the built-in values and not from
        // what the round before left behind.
        KSettings settings(app_);
        KConfigs configs(&settings, app_);
        configs.Load();
        EXPECT_EQ(configs.Channel(), c.channel) << (c.debug ? c.debug : "unset");
        EXPECT_EQ(configs.IsLoginWindow(), c.loginWindow);
        EXPECT_EQ(configs.MainUrl(), "https://work.qorwork.example") << "keys the override lacks stay";
    }
}

TEST_F(ConfigsTest, UnreadableOverrideCountsAsEmpty) {
    // With debug off the file would be ignored and the test would pass without reading it.
    setDebug("1");
    // This is valid JSON, but an array and not an object, so there is no "main" key to take from
    // it.
    writeOverride("[1, 2]");
    KSettings settings(app_);
    KConfigs configs(&settings, app_);
    configs.Load();
    EXPECT_EQ(configs.MainUrl(), "https://work.qorwork.example");
}

// The configuration against devcloud, through the network object and a session cookie.
class PortalTest : public ConfigsTest {
protected:
    // The order is fixed by what each step needs: the server's URL goes into the override, and the
    // override and the debug value must be there before Load() reads them.
    void SetUp() override {
        ConfigsTest::SetUp();
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        cloud_.exportCaBundle();
        cloud_.seed(R"({"users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}]})");
        ASSERT_TRUE(qorwork::testing::startEngine(env_.home()));
        setDebug("1");
        writeOverride(QStringLiteral(R"({"main": "%1"})").arg(q(cloud_.url())).toUtf8());
        settings_ = std::make_unique<KSettings>(app_);
        configs_ = std::make_unique<KConfigs>(settings_.get(), app_);
        configs_->Load();
        cookies_ = std::make_unique<KCookies>(configs_.get(), settings_.get());
        network_ = std::make_unique<KNetwork>(configs_.get(), settings_.get(), cookies_.get(), q(env_.root()) + "/netcache");
        // KNetwork is built from the configuration, and the configuration fetches through the
        // network, so one side of the cycle has to be joined afterwards.
        configs_->SetNetwork(network_.get());
    }
    // Background fetches use the configuration and the network, which die with the fixture right
    // after this, so the pool is drained first. The engine page goes before the engine.
    void TearDown() override {
        QThreadPool::globalInstance()->waitForDone(30000);
        qorwork::testing::releaseEnginePage();
        qor::browser::shutdown();
    }
    // Puts the session straight into the engine's cookie store, without a sign-in page. The id
    // must be the one seeded for Ann in SetUp.
    void signIn() { ASSERT_TRUE(qorwork::testing::setEngineCookie(QUrl(q(cloud_.url())), "qor_sid", "sid-ann")); }
    void setPortalReply(const std::string& json) {
        devcloud::testing::HttpRequest r;
        r.method = "POST";
        r.url = cloud_.controlUrl() + "/control/portal-settings";
        r.body = json;
        ASSERT_EQ(devcloud::testing::httpRequest(r).status, 200);
    }
    QString host() { return QUrl(q(cloud_.url())).host(); }

    devcloud::testing::DevCloud cloud_;
    // Members are destroyed from the bottom up, so the network goes before the cookies,
    // configuration and settings it points to.
    std::unique_ptr<KSettings> settings_;
    std::unique_ptr<KConfigs> configs_;
    std::unique_ptr<KCookies> cookies_;
    std::unique_ptr<KNetwork> network_;
};

TEST_F(PortalTest, FetchedSettingsAndAnEscapedWhitelist) {
    signIn();
    ASSERT_TRUE(configs_->LoadPortalSettings());
    EXPECT_EQ(cloud_.count("portalSettings"), 1);
    QString hostPort = QUrl(q(cloud_.url())).authority();
    EXPECT_EQ(configs_->ServerConfig(KConfigs::NimboHostKey), hostPort);
    // The security-document server is named by its URL, not a host.
    EXPECT_EQ(configs_->ServerConfig(KConfigs::SecurityDocHostKey), q(cloud_.url()) + "/securitydoc/docs");
    EXPECT_EQ(cloud_.count("portalSettings"), 1) << "fetched once per process";

    // The stored host has a port, as the authority above does, but the pattern holds the bare host
    // with its dots escaped.
    QStringList whitelist = configs_->OpenUrlWhitelist();
    ASSERT_EQ(whitelist.size(), 1);
    EXPECT_EQ(whitelist[0], "^(https?://)?127\\.0\\.0\\.1/mservice/");
    QRegularExpression re(whitelist[0]);
    EXPECT_TRUE(re.match("https://127.0.0.1/mservice/x").hasMatch());
    EXPECT_FALSE(re.match("https://127a0b0c1/mservice/x").hasMatch()) << "a look-alike host must not pass";
}

TEST_F(PortalTest, FailedFetchLeavesDefaultsThatAreNotCached) {
    signIn();
    setPortalReply(R"({"pc_openurl_whitelist_pattern": ["^https://%nimbo_host%/a/", 5, ""]})");
    devcloud::testing::FaultRule fault;
    fault.call = "portalSettings";
    fault.kind = "status";
    fault.status = 500;
    // Two failures cover the direct load and the ServerConfig read below; the fetch that
    // PortalValue starts later then meets the reply set above.
    fault.times = 2;
    ASSERT_GE(cloud_.addFault(fault), 0);
    EXPECT_FALSE(configs_->LoadPortalSettings());
    EXPECT_EQ(configs_->ServerConfig(KConfigs::NimboHostKey), "") << "LoadServerConfig Failed";

    bool usedDefault = false;
    // The default comes back as a raw template with its placeholder; only OpenUrlWhitelist fills
    // in the host. The flag lets a caller tell a default from a fetched value.
    QJsonValue fallback = configs_->PortalValue(KConfigs::OpenUrlWhitelistKey, &usedDefault);
    EXPECT_TRUE(usedDefault);
    EXPECT_EQ(fallback.toArray().first().toString(), "^(https?://)?%nimbo_host%/mservice/");
    // PortalValue started a fetch in the background; the fault is used up, so it succeeds.
    QThreadPool::globalInstance()->waitForDone(30000);
    EXPECT_TRUE(configs_->LoadPortalSettings());
    EXPECT_EQ(configs_->OpenUrlWhitelist(), QStringList({"^https://127\\.0\\.0\\.1/a/"}))
        << "non-texts and empty patterns are skipped";
}

TEST_F(PortalTest, ReplyWithoutWhitelistUsesTheDefaultEachTime) {
    signIn();
    setPortalReply(R"({"nimbo_host": "drive.example"})");
    ASSERT_TRUE(configs_->LoadPortalSettings());
    EXPECT_EQ(configs_->ServerConfig(KConfigs::NimboHostKey), "drive.example");
    // The placeholder takes the host devcloud runs on, not the "drive.example" that the reply
    // gives as nimbo_host.
    QStringList expected({"^(https?://)?127\\.0\\.0\\.1/mservice/"});
    EXPECT_EQ(configs_->OpenUrlWhitelist(), expected);
    // The second call shows that building the list from the default leaves nothing behind that
    // would change the next answer.
    EXPECT_EQ(configs_->OpenUrlWhitelist(), expected);
}

TEST_F(PortalTest, WithoutSessionTheFetchFails) {
    EXPECT_FALSE(configs_->LoadPortalSettings());
    // The count of 1 shows that the request was sent and refused by the server, not dropped on the
    // client's side.
    EXPECT_EQ(cloud_.count("portalSettings"), 1);
}

TEST_F(PortalTest, ConcurrentFetchesTakeTurns) {
    signIn();
    devcloud::testing::FaultRule stall;
    stall.call = "portalSettings";
    stall.kind = "stall";
    stall.ms = 500;
    ASSERT_GE(cloud_.addFault(stall), 0);
    // The stall holds the first request open for 500 ms, long enough for the other callers to
    // arrive while it runs. Whichever caller gets the first turn makes the one request.
    configs_->LoadPortalSettingsAsync();
    configs_->LoadPortalSettingsAsync();
    EXPECT_TRUE(configs_->LoadPortalSettings());
    QThreadPool::globalInstance()->waitForDone(30000);
    EXPECT_EQ(cloud_.count("portalSettings"), 1) << "later callers find the settings filled";
}

// While the settings are empty (no session yet), page queries start no fetch, and the
// background fetches that readers start run one at a time.
TEST_F(PortalTest, PageQueriesStartNoFetchAndReadersOneAtATime) {
    const KQueryRouter::OriginFilter filter = KQueryRouter::ServiceOrigins(configs_.get());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(filter(QUrl(q(cloud_.url()) + "/page")));
    // Draining the pool first gives the zero its meaning: a fetch that was queued would have
    // reached the server by now.
    QThreadPool::globalInstance()->waitForDone(30000);
    EXPECT_EQ(cloud_.count("portalSettings"), 0);

    ASSERT_GE(cloud_.addFault(devcloud::testing::callFault("portalSettings", "stall", 1, 1000)), 0);
    // Without a session this fetch fails and fills nothing. One request for ten reads therefore
    // means that readers start no second fetch while one is under way, not that they found values.
    for (int i = 0; i < 10; ++i) configs_->PortalValue(KConfigs::NimboHostKey);
    QThreadPool::globalInstance()->waitForDone(30000);
    EXPECT_EQ(cloud_.count("portalSettings"), 1);
}

}  // namespace
