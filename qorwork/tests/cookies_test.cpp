// The cookie reader against a real engine: the session cookie that devcloud's sign-in
// page sets, concurrent readers, clearing, and a log that never holds the session id.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QWebEnginePage>

#include <thread>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/common/klog.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcookies.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::waitFor;

// Reads, clears and logs session cookies through KCookies while a real web engine holds the cookie
// store. SetUp starts devcloud first, because its CA file and URL feed the engine's trust and the
// override file, and only then builds settings, configuration and cookies. The main test follows
// one session all the way: the sign-in page sets it, GetSid reads it, the server accepts it, two
// threads read it together, and ClearCookies removes it. The log file written meanwhile is
// searched at the end.
class CookiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        cloud_.seed(R"({"users": [{"id": 7, "name": "Ann", "sid": "seed-session"}]})");
        // The CA is put into the home folder before the engine starts from it. The call returns an
        // error text, so an empty string means success.
        QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud_.caPath()));
        ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
        ASSERT_TRUE(qorwork::testing::startEngine(env_.home()));
        app_ = q(env_.root()) + "/app";
        // This value does two jobs: it lets qorwork.json count, and it turns on the line per
        // visited cookie that the log check looks for.
        ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        QDir().mkpath(app_);
        ASSERT_TRUE(qorwork::testing::writeFile(app_ + "/qorwork.json",
                                                QStringLiteral(R"({"main": "%1"})").arg(q(cloud_.url())).toUtf8()));
        settings_ = std::make_unique<KSettings>(app_);
        configs_ = std::make_unique<KConfigs>(settings_.get(), app_);
        configs_->Load();
        cookies_ = std::make_unique<KCookies>(configs_.get(), settings_.get());
    }
    void TearDown() override { qor::browser::shutdown(); }

    // Signs in as user 7 through the sign-in page, as a person would; returns the page's
    // final text.
    QString signIn() {
        QWebEnginePage page;
        bool loaded = false;
        QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
        page.load(QUrl(q(cloud_.url()) + "/cts"));
        if (!waitFor([&] { return loaded; })) return "sign-in page did not load";
        // Without this reset the first load's true would pass for the load after the submit. The
        // wait also asks for the path "/", so a sign-in that ends on another page times out and is
        // reported with its URL.
        loaded = false;
        page.runJavaScript(
            "document.getElementById('account').value = '7';"
            "document.getElementById('password').value = 'secret';"
            "document.getElementById('signin').submit();");
        if (!waitFor([&] { return loaded && page.url().path() == "/"; })) {
            return "no start page after sign-in: " + page.url().toString() + (loaded ? " loaded" : " not loaded");
        }
        QString text;
        bool got = false;
        // The text arrives through a callback, so the method waits for it. If it does not come,
        // the result is empty and the caller's search for "Ann" fails.
        page.toPlainText([&](const QString& t) {
            text = t;
            got = true;
        });
        waitFor([&] { return got; });
        return text;
    }

    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    QString app_;
    std::unique_ptr<KSettings> settings_;
    std::unique_ptr<KConfigs> configs_;
    std::unique_ptr<KCookies> cookies_;
};

TEST_F(CookiesTest, EmptyStoreAnswersNoSession) {
    EXPECT_EQ(cookies_->GetSid(), "");
    cookies_->ClearCookies();
    QList<qor::browser::Cookie> list;
    // Get answers true for a store it could read, even if nothing was in it; the empty list
    // carries the other half of the answer.
    EXPECT_TRUE(cookies_->Get(QUrl(q(cloud_.url())), list));
    EXPECT_TRUE(list.isEmpty());
}

TEST_F(CookiesTest, SessionFromTheSignInPageNeverInTheLog) {
    // Installed before the sign-in, so that messages from the whole life of the session go to the
    // log file.
    qInstallMessageHandler(KLog::MessageHandler);
    QString page = signIn();
    ASSERT_TRUE(page.contains("Ann")) << page.toStdString();

    QString sid = cookies_->GetSid();
    // The sign-in makes a new session, so the id is not the seeded "seed-session"; its exact value
    // is unknown and is checked by asking the server.
    ASSERT_TRUE(sid.startsWith("sid-")) << sid.toStdString();
    devcloud::testing::HttpResponse me = cloud_.call("GET", "/", sid.toStdString());
    EXPECT_NE(me.body.find("Ann"), std::string::npos) << "the cookie is a live session of user 7";

    QList<qor::browser::Cookie> list;
    ASSERT_TRUE(cookies_->Get(QUrl(q(cloud_.url()) + "/portal/v1"), list));
    ASSERT_EQ(list.size(), 1);
    EXPECT_TRUE(list[0].httpOnly);
    EXPECT_TRUE(list[0].secure);

    // Two readers at once both get the id.
    QString a, b;
    // Each thread writes its own string, and the join comes before "a" is read.
    std::thread other([&] { a = cookies_->GetSid(); });
    b = cookies_->GetSid();
    other.join();
    EXPECT_EQ(a, sid);
    EXPECT_EQ(b, sid);

    cookies_->ClearCookies();
    // Polled, because the cookie may still be there for a moment after ClearCookies returns.
    EXPECT_TRUE(waitFor([&] { return cookies_->GetSid().isEmpty(); }));

    qInstallMessageHandler(nullptr);
    QString log = qorwork::testing::readFile(KContext::LogFilePath());
    EXPECT_TRUE(log.contains("GetSid Start"));
    EXPECT_TRUE(log.contains("Visit Cookie : ")) << "enable_debug logs each visited cookie";
    // Skips the "sid-" prefix and takes the next six characters: for "sid-abcdefgh" it looks for
    // "abcdef". The two checks above show that the log was written and the cookie visited, so a
    // miss here means something.
    EXPECT_FALSE(log.contains(sid.mid(4, 6))) << "not even a part of the session id";
}

}  // namespace
