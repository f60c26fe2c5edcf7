// The automatic updater against devcloud's portal update routes: a package found,
// downloaded, checked and started; packages that must never start (wrong MD5, plain http,
// another host, a redirect, a file changed after its download); cancel and the portal's
// heartbeat stop; and checks that end without a download.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QThreadPool>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/addons/autoupdater/kautoupdater.h"
#include "qorwork/tests/client_core.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::waitFor;

TEST(UpdaterVersionTest, PartsCompareAsIntegers) {
    struct Case {
        const char* current;
        const char* latest;
        bool newer;
    } cases[] = {
        {"2.5.8", "2.5.8.1", true},   // an added fourth part
        {"2.5.8", "2.5.8", false},    // the same
        {"2.5.8", "2.10.0", true},    // 10 > 5 as integers, not as text
        {"2.10.0", "2.9.9", false},
        {"2.5.8.4", "2.5.8", false},  // fewer parts, equal shared ones
        {"2.5.8.4", "3", true},
        {"2.5.8.4", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KAutoUpdater::IsNewerVersion(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
    }
    // 7 still has a name, while 8 and -1 fall outside the range and give "unknown", so the lookup
    // has to be bounded at both ends.
    EXPECT_EQ(KAutoUpdater::StatusName(7), "downloadCancel");
    EXPECT_EQ(KAutoUpdater::StatusName(8), "unknown");
    EXPECT_EQ(KAutoUpdater::StatusName(-1), "unknown");
}

// Runs the real updater against a devcloud server of its own, with a private home, registry and
// engine cookie store. Every status the updater emits is appended to statuses_, and the tests read
// that history instead of the updater's state.
class UpdaterTest : public ::testing::Test {
protected:
    // The order matters: the server must run before its URL goes into the cookie and qorwork.json,
    // and the registry value and configuration must exist before ClientCore is built on app_. A
    // failed assertion here skips the test body, but TearDown still runs, so it has to cope with
    // null members.
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        // The session value is the same one that is stored below as the engine's qor_sid cookie;
        // if the two differ, the client presents a session the server does not know.
        cloud_.seed(R"({"users": [{"id": 7, "name": "Ann", "sid": "seed-session"}]})");
        cloud_.exportCaBundle();
        ASSERT_TRUE(qorwork::testing::startEngine(env_.home()));
        ASSERT_TRUE(qorwork::testing::setEngineCookie(QUrl(q(cloud_.url())), "qor_sid", "seed-session"));
        app_ = q(env_.root()) + "/app";
        QDir().mkpath(app_);
        ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        ASSERT_TRUE(qorwork::testing::writeFile(app_ + "/qorwork.json",
                                                QStringLiteral(R"({"main": "%1"})").arg(q(cloud_.url())).toUtf8()));
        core_ = std::make_unique<qorwork::testing::ClientCore>(app_, app_ + "/cache");
        updater_ = std::make_unique<KAutoUpdater>(core_->configs.get(), core_->settings.get(), core_->network.get(), core_->cookies.get());
        // receiver_ is the connection's context object, so a status emitted on a pool thread is
        // queued and handled on the test's thread. That keeps statuses_ free of locks, but such a
        // status shows up only once events are processed, hence the waits.
        QObject::connect(updater_.get(), &KAutoUpdater::CheckUpdateStatus, &receiver_,
                         [this](const QJsonObject& event) { statuses_ << event.value("status").toString(); });
        marker_ = q(env_.root()) + "/installer-ran";
    }
    // Pool tasks may still be using the updater, so they get up to 30 seconds to end before it is
    // deleted. The updater holds raw pointers into core_ and therefore goes first; the engine's
    // page is released before the engine shuts down.
    void TearDown() override {
        QThreadPool::globalInstance()->waitForDone(30000);
        updater_.reset();
        core_.reset();
        qorwork::testing::releaseEnginePage();
        qor::browser::shutdown();
    }

    // A package that records its arguments in the marker file when it runs.
    std::string installerScript() const {
        // Started with /S alone, the script leaves "/S\n" in the marker. The quotes keep a path
        // with spaces in one piece.
        return "#!/bin/sh\necho \"$@\" > '" + marker_.toStdString() + "'\n";
    }
    bool offer(Json::Value info, const std::string& content) {
        Json::Value body;
        if (!info.isMember("version")) info["version"] = "2.5.8.5";
        info["desc"] = "<b>Faster</b> sync";
        body["info"] = info;
        body["content"] = content;
        return cloud_.setUpdatePackage(body);
    }
    // Package downloads answer only after a minute.
    bool stallDownloads() {
        // addFault gives a negative number on failure, which becomes false here.
        return cloud_.addFault(devcloud::testing::callFault("packageDownload", "stall", 0, 60000)) >= 0;
    }
    std::string packageUrl() const { return cloud_.url() + "/portal/v1/package/download"; }
    // Searches the whole history, so a status that has already passed counts too. A test with a
    // second phase must clear statuses_ first.
    bool sawStatus(const QString& status, int ms = 30000) {
        return waitFor([&] { return statuses_.contains(status); }, ms);
    }
    // Waits for whichever end comes first. Naming the unwanted ends as well lets a wrong outcome
    // fail at once, with the history printed, instead of after the full timeout.
    bool sawOneOf(const QStringList& ends) {
        return waitFor([&] {
            for (const QString& s : ends) {
                if (statuses_.contains(s)) return true;
            }
            return false;
        });
    }

    // Members are destroyed in reverse order, so env_ outlives everything that uses its folders.
    // statuses_ would go before updater_, but TearDown has already deleted the updater by then, so
    // no status can reach a destroyed list.
    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    QString app_;
    QString marker_;
    std::unique_ptr<qorwork::testing::ClientCore> core_;
    std::unique_ptr<KAutoUpdater> updater_;
    QObject receiver_;
    QStringList statuses_;
};

TEST_F(UpdaterTest, AFoundPackageIsDownloadedCheckedAndStartedWithTheSilentSwitch) {
    ASSERT_TRUE(offer(Json::Value(Json::objectValue), installerScript()));
    updater_->ManualCheckUpdateAsync();
    // Any of the three ends stops the wait; the assertion on "downloaded" below then decides,
    // because the rest of the test needs the package file.
    ASSERT_TRUE(sawOneOf({"downloaded", "downloadError", "checkingError"})) << statuses_.join(",").toStdString();
    EXPECT_EQ(statuses_.first(), "checking");
    EXPECT_TRUE(statuses_.contains("newVersion"));
    EXPECT_TRUE(statuses_.contains("downloading"));
    ASSERT_TRUE(statuses_.contains("downloaded")) << statuses_.join(",").toStdString();

    const QString package = KAutoUpdater::PackagePath();
    ASSERT_FALSE(package.isEmpty());
    EXPECT_TRUE(package.startsWith(q(env_.root()))) << "kept in the user's private folder";
    updater_->Update();
    // The installer is a separate process, and the shell creates the marker before echo fills it.
    // Comparing the content instead of testing for existence waits out that gap.
    ASSERT_TRUE(waitFor([&] { return qorwork::testing::readFile(marker_) == "/S\n"; }))
        << qorwork::testing::readFile(marker_).toStdString();

    Json::Value log = cloud_.updatePackageLog();
    // Still one query after Update(): an intact package is started without asking the portal
    // again.
    ASSERT_EQ(log["queries"].size(), 1u);
    const std::string query = log["queries"][0].asString();
    EXPECT_NE(query.find("manual=1"), std::string::npos) << query;
    EXPECT_NE(query.find("type=qorwork_windows"), std::string::npos) << query;
    EXPECT_NE(query.find("version=2.5.8.4"), std::string::npos) << query;
    // The download's end is announced to the portal.
    ASSERT_TRUE(waitFor([&] { return cloud_.updatePackageLog()["heartbeats"].size() >= 1; }));
    // 1 marks the end of a download; a beat sent while one is running carries 0, as the heartbeat
    // test below checks.
    EXPECT_EQ(cloud_.updatePackageLog()["heartbeats"][0].asInt(), 1);
}

// Each of these packages is refused or fails its check; none is ever started.
TEST_F(UpdaterTest, PackagesThatMustNotRunEndInDownloadError) {
    const std::string port = cloud_.url().substr(cloud_.url().rfind(':'));
    struct Case {
        const char* name;
        std::string url;
        std::string md5;
        bool fetched;  // whether the package route is reached at all
    } cases[] = {
        {"wrong md5", packageUrl(), "00000000000000000000000000000000", true},
        {"plain http", "http://127.0.0.1" + port + "/portal/v1/package/download", "", false},
        {"another host", "https://localhost" + port + "/portal/v1/package/download", "", false},
        {"another port", "https://127.0.0.1:1/portal/v1/package/download", "", false},
        {"user info", "https://x@127.0.0.1" + port + "/portal/v1/package/download", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the previous case must not be taken for this one's package.
        QFile::remove(KAutoUpdater::PackagePath());
        statuses_.clear();
        // Counts have to start at zero in each pass. The first case does reach the package route,
        // and its count carried over would break the "not fetched" expectation of the four after
        // it.
        cloud_.counters(true);
        Json::Value info(Json::objectValue);
        info["url"] = c.url;
        // Only the first case sends an md5 of its own, so the other four are refused for their
        // address and not for a checksum.
        if (!c.md5.empty()) info["md5"] = c.md5;
        ASSERT_TRUE(offer(info, installerScript()));
        updater_->ManualCheckUpdateAsync();
        ASSERT_TRUE(sawOneOf({"downloaded", "downloadError", "checkingError"})) << statuses_.join(",").toStdString();
        EXPECT_TRUE(statuses_.contains("downloadError")) << statuses_.join(",").toStdString();
        EXPECT_EQ(cloud_.count("packageDownload") > 0, c.fetched);
        // Lets this pass's tasks end, so that none of them touches the package file or the counts
        // of the next pass.
        QThreadPool::globalInstance()->waitForDone(30000);
    }
    EXPECT_FALSE(QFileInfo::exists(marker_));
}

TEST_F(UpdaterTest, ARedirectIsNotFollowed) {
    devcloud::testing::FaultRule redirect = devcloud::testing::callFault("packageDownload", "status");
    // The route answers 302 in place of the package, and the updater has to treat that as a failed
    // download.
    redirect.status = 302;
    ASSERT_GE(cloud_.addFault(redirect), 0);
    ASSERT_TRUE(offer(Json::Value(Json::objectValue), installerScript()));
    updater_->ManualCheckUpdateAsync();
    ASSERT_TRUE(sawOneOf({"downloaded", "downloadError"})) << statuses_.join(",").toStdString();
    EXPECT_TRUE(statuses_.contains("downloadError"));
}

TEST_F(UpdaterTest, APackageChangedAfterItsDownloadIsNotStarted) {
    ASSERT_TRUE(offer(Json::Value(Json::objectValue), installerScript()));
    updater_->ManualCheckUpdateAsync();
    ASSERT_TRUE(sawStatus("downloaded")) << statuses_.join(",").toStdString();
    // The download task must be done with the file before the test overwrites it.
    QThreadPool::globalInstance()->waitForDone(30000);
    ASSERT_TRUE(qorwork::testing::writeFile(KAutoUpdater::PackagePath(),
                                            "#!/bin/sh\necho swapped > '" + marker_.toUtf8() + "'\n"));
    // Without this, the first download's "downloaded" would satisfy the wait below at once.
    statuses_.clear();
    updater_->Update();
    // Instead of starting, Update checks again and downloads the right package anew.
    ASSERT_TRUE(sawOneOf({"downloaded", "downloadError"})) << statuses_.join(",").toStdString();
    // Both the swapped script and the genuine one write to this marker, so its absence shows that
    // neither ran.
    EXPECT_FALSE(QFileInfo::exists(marker_));
}

TEST_F(UpdaterTest, CancelStopsADownload) {
    ASSERT_TRUE(stallDownloads());

    ASSERT_TRUE(offer(Json::Value(Json::objectValue), installerScript()));
    updater_->ManualCheckUpdateAsync();
    ASSERT_TRUE(sawStatus("downloading"));
    // "downloading" can be reported before the request arrives. Waiting for the server's count
    // makes the cancel hit a transfer that is really in progress.
    ASSERT_TRUE(waitFor([&] { return cloud_.count("packageDownload") == 1; }));
    updater_->CancelUpdate();
    ASSERT_TRUE(sawOneOf({"downloadCancel", "downloadError", "downloaded"}));
    EXPECT_TRUE(statuses_.contains("downloadCancel")) << statuses_.join(",").toStdString();
}

TEST_F(UpdaterTest, ThePortalsHeartbeatStopsADownload) {
    ASSERT_TRUE(stallDownloads());
    // The portal answers the running download's heartbeat with "ok" 0.
    Json::Value info(Json::objectValue);
    // With a beat each second, the portal's refusal arrives long before the stalled download would
    // answer after 60 seconds.
    info["heartbeat_interval_sec"] = 1;
    Json::Value body;
    body["info"] = info;
    body["info"]["version"] = "2.5.8.5";
    body["content"] = installerScript();
    body["heartbeat_ok"] = 0;
    // The body is built by hand because offer() has no way to pass heartbeat_ok, which sits beside
    // info and not inside it.
    ASSERT_TRUE(cloud_.setUpdatePackage(body));
    updater_->ManualCheckUpdateAsync();
    ASSERT_TRUE(sawOneOf({"downloadCancel", "downloadError", "downloaded"}));
    EXPECT_TRUE(statuses_.contains("downloadCancel")) << statuses_.join(",").toStdString();
    bool sentZero = false;
    const Json::Value log = cloud_.updatePackageLog();
    for (const Json::Value& op : log["heartbeats"]) sentZero |= op.asInt() == 0;
    EXPECT_TRUE(sentZero);
}

TEST_F(UpdaterTest, ChecksWithoutANewVersion) {
    // An automatic check before the stored next-check time asks nothing.
    core_->settings->SetAutoUpdateNextCheck(QDateTime::currentSecsSinceEpoch() + 3600);
    EXPECT_FALSE(updater_->CheckUpdateSync(false));
    EXPECT_EQ(cloud_.count("packageLatest"), 0);
    // The call has already returned, but its statuses may still be queued, so the test waits until
    // both have arrived.
    ASSERT_TRUE(waitFor([&] { return statuses_.size() == 2; }));
    EXPECT_EQ(statuses_, QStringList({"checking", "noNewVersion"}));

    // A reply without "code" counts as code 6; the next check moves a day on.
    statuses_.clear();
    Json::Value info(Json::objectValue);
    info["code"] = Json::Value();
    info["version"] = "9.0";
    ASSERT_TRUE(offer(info, installerScript()));
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // A manual check goes ahead although the stored next-check time is still an hour away.
    EXPECT_FALSE(updater_->CheckUpdateSync(true));
    // 86400 seconds are a day, with 5 seconds of tolerance: a check begun at 1000000 must store at
    // least 1086395.
    EXPECT_GE(core_->settings->AutoUpdateNextCheck(), before + 86400 - 5);
    ASSERT_TRUE(waitFor([&] { return statuses_.size() == 2; }));
    EXPECT_EQ(statuses_.last(), "noNewVersion");

    // The same version as ours is not newer; a package left from before is removed.
    ASSERT_TRUE(qorwork::testing::writeFile(KAutoUpdater::PackagePath(), "old"));
    info = Json::Value(Json::objectValue);
    info["version"] = "2.5.8.4";
    ASSERT_TRUE(offer(info, installerScript()));
    EXPECT_FALSE(updater_->CheckUpdateSync(true));
    EXPECT_FALSE(QFileInfo::exists(KAutoUpdater::PackagePath()));
    // The count covers the whole test, so none of the three checks fetched a package.
    EXPECT_EQ(cloud_.count("packageDownload"), 0);
}

}  // namespace
