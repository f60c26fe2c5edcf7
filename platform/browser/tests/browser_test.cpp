// The engine layer: command line, process dispatch, start with its settings, cookie store.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkCookie>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <condition_variable>
#include <mutex>

#include "platform/browser/browser.h"
#include "platform/browser/cookies.h"
#include "platform/browser/testing/headless.h"
#include "platform/testing/test_env.h"

namespace {

using qor::browser::CommandLine;
using qor::browser::Cookie;

// The list's first entry is taken as the program, one dash or two introduce a switch, and names
// are found whatever their case: --Lang=zh-CN answers to "lang". A switch without "=" is present
// with an empty value.
TEST(CommandLine, SwitchesAndValues) {
    CommandLine cl;
    cl.initFromList({"qorwork", "--type=renderer", "-autorun", "--Lang=zh-CN", "file", "--", "--late"});
    EXPECT_TRUE(cl.hasSwitch("type"));
    EXPECT_EQ(cl.switchValue("type"), "renderer");
    EXPECT_TRUE(cl.hasSwitch("autorun"));
    EXPECT_EQ(cl.switchValue("autorun"), "");
    EXPECT_EQ(cl.switchValue("lang"), "zh-CN");
    EXPECT_FALSE(cl.hasSwitch("late")) << "after a lone -- nothing is a switch";
    EXPECT_FALSE(cl.hasSwitch("qorwork")) << "the program is no switch";
    cl.appendSwitch("disable-gpu");
    cl.appendSwitch("--disable-extensions");
    // The list keeps order and spelling as given and leaves out "file" and what follows the lone
    // --. appendSwitch supplies the dashes only where they are missing: disable-gpu gains them,
    // --disable-extensions does not get a second pair.
    EXPECT_EQ(cl.switches(), QStringList({"--type=renderer", "-autorun", "--Lang=zh-CN", "--disable-gpu",
                                          "--disable-extensions"}));
}

TEST(CommandLine, StringQuotesWordsThatNeedIt) {
    CommandLine cl;
    cl.initFromList({"/opt/q w/qorwork", "--x=a\"b", "", "plain", "back\\slash x"});
    // A word is quoted when it is empty or holds a space or a quote; inside the quotes, both the
    // quote and the backslash get a backslash in front. "plain" stays bare.
    EXPECT_EQ(cl.commandLineString(), R"("/opt/q w/qorwork" "--x=a\"b" "" plain "back\\slash x")");
}

struct MatchCase {
    const char* what;
    const char* domain;
    const char* path;
    bool secure;
    const char* url;
    bool expected;
};

TEST(CookieMatch, HostPathSecureRules) {
    // A leading dot makes a domain cover the bare host and its sub-domains; without it only the
    // exact host matches. The port plays no part, as the first row's 8443 shows. A path must match
    // up to a "/" boundary, so /portal covers /portal/v1 but not /portals.
    const MatchCase cases[] = {
        {"host-only exact", "127.0.0.1", "/", false, "https://127.0.0.1:8443/x", true},
        {"host-only sub-domain", "example.com", "/", false, "https://a.example.com/", false},
        {"domain cookie sub-domain", ".example.com", "/", false, "https://a.example.com/", true},
        {"domain cookie bare host", ".example.com", "/", false, "https://example.com/", true},
        {"look-alike host", ".example.com", "/", false, "https://badexample.com/", false},
        {"path prefix at boundary", "h", "/portal", false, "http://h/portal/v1", true},
        {"path prefix mid-word", "h", "/portal", false, "http://h/portals", false},
        {"path outside", "h", "/portal/", false, "http://h/other", false},
        {"secure over http", "h", "/", true, "http://h/", false},
        {"secure over https", "h", "/", true, "https://h/", true},
    };
    // Read once and passed in, so expiry is judged against one fixed instant: the expired cookie
    // below, at now minus one second, is past however slowly the test runs.
    QDateTime now = QDateTime::currentDateTimeUtc();
    for (const MatchCase& c : cases) {
        Cookie cookie;
        cookie.name = "n";
        cookie.domain = c.domain;
        cookie.path = c.path;
        cookie.secure = c.secure;
        EXPECT_EQ(qor::browser::cookieMatchesUrl(cookie, QUrl(c.url), now), c.expected) << c.what;
    }
    Cookie expired;
    expired.domain = "h";
    expired.path = "/";
    expired.hasExpires = true;
    expired.expires = now.addSecs(-1);
    EXPECT_FALSE(qor::browser::cookieMatchesUrl(expired, QUrl("http://h/"), now));
}

// Records the process type of each call and adds a switch, so that a test can follow the app's
// change into the helper's arguments or the engine's flags.
class RecordingApp : public qor::browser::App {
public:
    void onBeforeCommandLineProcessing(const QString& type, CommandLine& cl) override {
        types << type;
        cl.appendSwitch("added-by-app");
    }
    QStringList types;
};

TEST(ExecuteProcess, BrowserProcessReturnsAtOnce) {
    const char* argv[] = {"qorwork", "-autorun"};
    RecordingApp app;
    // Without --type this is the browser process: -1 tells the caller to carry on with its own
    // start. The app's hook is not run here; initialize() runs it later with an empty type.
    EXPECT_EQ(qor::browser::executeProcess({2, const_cast<char**>(argv)}, &app), -1);
    EXPECT_TRUE(app.types.isEmpty());
}

TEST(ExecuteProcess, SubProcessRunsTheHelperAndEndsWithItsCode) {
    qor::testing::ScopedTestEnv env;
    QString out = QString::fromStdString(env.tmp()) + "/args.txt";
    qputenv("QTWEBENGINEPROCESS_PATH", HELPER_STANDIN);
    qputenv("STANDIN_OUT", out.toUtf8());
    qputenv("STANDIN_EXIT", "7");
    const char* argv[] = {"qorwork", "--type=renderer", "--renderer-client-id=3"};
    RecordingApp app;
    EXPECT_EQ(qor::browser::executeProcess({3, const_cast<char**>(argv)}, &app), 7);
    EXPECT_EQ(app.types, QStringList({"renderer"}));
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The first line is the helper's own path in place of "qorwork". The original switches follow
    // in order, and the app's switch comes last, which shows that the hook ran before the helper
    // was started.
    EXPECT_EQ(QString::fromUtf8(f.readAll()),
              QString(HELPER_STANDIN) + "\n--type=renderer\n--renderer-client-id=3\n--added-by-app\n");
}

TEST(ExecuteProcess, MissingHelperEndsWithOne) {
    qputenv("QTWEBENGINEPROCESS_PATH", "/nonexistent/helper");
    const char* argv[] = {"qorwork", "--type=gpu-process"};
    // A helper that cannot be started yields exit code 1, not -1, so a sub-process never goes on
    // as if it were the browser. A null app is accepted here.
    EXPECT_EQ(qor::browser::executeProcess({2, const_cast<char**>(argv)}, nullptr), 1);
}

// Collects a visit and lets the test wait for its end.
class Collector : public qor::browser::CookieVisitor {
public:
    explicit Collector(bool deleteAll = false) : deleteAll_(deleteAll) {}
    // Locked because a visit may be delivered on another thread than the one in waitEnded().
    // Returning true asks for the next cookie; deleteCookie is the visitor's answer for this one.
    bool visit(const Cookie& cookie, int, int, bool& deleteCookie) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seen.push_back(cookie);
        deleteCookie = deleteAll_;
        return true;
    }
    void visitEnded() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended;
        cv_.notify_all();
    }
    // Blocks without running the Qt event loop, so the visit has to be able to end without it. The
    // predicate also covers a visit that ended before the wait began; after 30 seconds the result
    // is false.
    bool waitEnded() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return ended > 0; });
    }
    // The tests read these without the lock, so only after waitEnded() has returned. A count, not
    // a flag, lets a test notice a visit that ends twice.
    std::vector<Cookie> seen;
    int ended = 0;

private:
    bool deleteAll_;
    std::mutex mutex_;
    std::condition_variable cv_;
};

class EngineTest : public ::testing::Test {
protected:
    qor::browser::Settings settings() {
        qor::browser::Settings s;
        s.noSandbox = true;
        s.multiThreadedMessageLoop = true;
        s.cachePath = QString::fromStdString(env_.home()) + "/User Data";
        s.userAgent = "QorTest/1.0";
        s.locale = "en-US";
        s.logSeverity = 99;
        return s;
    }
    qor::browser::MainArgs args() {
        // Static, because the returned MainArgs is built from the bare pointer and locals would be
        // gone by the time initialize() reads it.
        static char program[] = "browser_test";
        static char* argv[] = {program, nullptr};
        return {1, argv};
    }
    // Runs after each test, also where initialize() failed or the test already shut the engine
    // down, so shutdown() has to bear both.
    void TearDown() override { qor::browser::shutdown(); }
    qor::testing::ScopedTestEnv env_;
};

TEST_F(EngineTest, UnusableCachePathStartsNothing) {
    QString file = QString::fromStdString(env_.tmp()) + "/plain-file";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    qor::browser::Settings s = settings();
    // A directory cannot be made below a plain file, so preparing the cache path has to fail,
    // whatever the user's rights.
    s.cachePath = file + "/User Data";
    EXPECT_FALSE(qor::browser::initialize(args(), s, nullptr));
    EXPECT_FALSE(qor::browser::isInitialized());
    EXPECT_EQ(qor::browser::CookieManager::globalManager(), nullptr);
}

TEST_F(EngineTest, StartsWithTheSettingsOnce) {
    RecordingApp app;
    ASSERT_TRUE(qor::browser::initialize(args(), settings(), &app));
    // The browser process is announced to the app once, with an empty type.
    EXPECT_EQ(app.types, QStringList({""}));
    EXPECT_TRUE(qor::browser::isInitialized());
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    EXPECT_EQ(profile->httpUserAgent(), "QorTest/1.0");
    EXPECT_EQ(profile->persistentStoragePath(), settings().cachePath);
    // The switches reach Chromium through this environment variable, both the app's own and the
    // one derived from the locale setting.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    EXPECT_TRUE(flags.contains("--added-by-app")) << flags.constData();
    EXPECT_TRUE(flags.contains("--lang=en-US")) << flags.constData();
    EXPECT_FALSE(flags.contains("--ignore-certificate-errors")) << flags.constData();
    EXPECT_FALSE(qor::browser::initialize(args(), settings(), &app)) << "the engine runs once per process";
}

TEST_F(EngineTest, CookieVisitsSeeTheStoreAndDelete) {
    ASSERT_TRUE(qor::browser::initialize(args(), settings(), nullptr));
    auto manager = qor::browser::CookieManager::globalManager();
    ASSERT_NE(manager, nullptr);
    QWebEngineCookieStore* store = QWebEngineProfile::defaultProfile()->cookieStore();
    // The store reaches the engine once a page made its network context.
    QWebEnginePage page;
    page.setHtml("<p>x</p>");
    // Neither cookie names a domain, so the URL given to setCookie decides the host. The two hosts
    // differ to give the URL filter something to leave out.
    QNetworkCookie sid("qor_sid", "abc123");
    sid.setPath("/");
    sid.setHttpOnly(true);
    QNetworkCookie other("theme", "dark");
    other.setPath("/");
    store->setCookie(sid, QUrl("https://127.0.0.1/"));
    store->setCookie(other, QUrl("https://other.example/"));

    // The store reports cookies through the event loop; poll until both arrived.
    QDeadlineTimer deadline(30000);
    std::vector<Cookie> all;
    while (!deadline.hasExpired()) {
        // Events have to be run here, since waitEnded() does not run them. Each round takes a
        // fresh Collector because seen and ended only grow; if the deadline passes, the size check
        // below fails.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        auto c = std::make_shared<Collector>();
        ASSERT_TRUE(manager->visitAllCookies(c));
        ASSERT_TRUE(c->waitEnded());
        all = c->seen;
        if (all.size() == 2) break;
    }
    ASSERT_EQ(all.size(), 2u);

    auto forUrl = std::make_shared<Collector>();
    // The cookie was set without a port or path and still matches port 8443 and /portal. The flag
    // `true` lets HttpOnly cookies in.
    ASSERT_TRUE(manager->visitUrlCookies(QUrl("https://127.0.0.1:8443/portal"), true, forUrl));
    ASSERT_TRUE(forUrl->waitEnded());
    ASSERT_EQ(forUrl->seen.size(), 1u);
    EXPECT_EQ(forUrl->seen[0].value, "abc123");
    EXPECT_TRUE(forUrl->seen[0].httpOnly);

    auto noHttpOnly = std::make_shared<Collector>();
    // With `false` the only cookie of this host, being HttpOnly, is held back, which makes this
    // the visit without matches.
    ASSERT_TRUE(manager->visitUrlCookies(QUrl("https://127.0.0.1/"), false, noHttpOnly));
    ASSERT_TRUE(noHttpOnly->waitEnded());
    EXPECT_TRUE(noHttpOnly->seen.empty());
    EXPECT_EQ(noHttpOnly->ended, 1) << "a visit without matches still ends once";

    auto clear = std::make_shared<Collector>(true);
    ASSERT_TRUE(manager->visitAllCookies(clear));
    ASSERT_TRUE(clear->waitEnded());
    // No events are run between the two visits, so the deletions have to show in the very next
    // one.
    auto after = std::make_shared<Collector>();
    ASSERT_TRUE(manager->visitAllCookies(after));
    ASSERT_TRUE(after->waitEnded());
    EXPECT_TRUE(after->seen.empty());

    qor::browser::shutdown();
    // The manager pointer outlives the engine; it must refuse with false, as an accepted visit
    // would promise an end that never comes.
    EXPECT_FALSE(manager->visitAllCookies(std::make_shared<Collector>())) << "no visit after shutdown";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Has to precede the QApplication, which picks its platform plugin from the environment while
    // it is constructed.
    qor::browser::testing::useHeadlessEngine();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
