// The network access object: request forms, certificate policy, the probe's decisions on
// a fake clock, the icon loader's time-out, and an exit that does not wait on pool tasks
// forever.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/common/kloadiconhelper.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/knetwork.h"
#include "qorwork/src/context/kprobemonitor.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::waitFor;
using Action = KProbeMonitor::TickAction;
using Change = KProbeMonitor::Change;

// A loopback server that records what arrives and answers only when told to.
class RawServer {
public:
    // listen() without a port lets the system choose a free one, so servers do not clash. url()
    // asks for the chosen port each time.
    RawServer() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // none is left. The server is the parent of the sockets it hands out and deletes them
            // with itself.
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                sockets_.append(s);
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] { received_ += s->readAll(); });
                QObject::connect(s, &QTcpSocket::disconnected, [this] { ++disconnects_; });
            }
        });
    }
    QString url(const QString& path = "/") const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path); }
    // The response goes out byte for byte on each connection accepted so far. The caller must
    // supply the full status line and headers, with a Content-Length that fits the body.
    void answerAll(const QByteArray& response) {
        for (QTcpSocket* s : sockets_) s->write(response);
    }
    QByteArray received_;
    int disconnects_ = 0;
    QList<QTcpSocket*> sockets_;

private:
    // Declared last, so destroyed first: signals from sockets that close along with the server
    // still find the counters and buffers above alive.
    QTcpServer server_;
};

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = q(env_.root()) + "/app";
        QDir().mkpath(app_);
        settings_ = std::make_unique<KSettings>(app_);
    }
    // The registry value and the override file must both be in place before Load() runs. Another
    // call overwrites the same file, so one test can build strict and lax configs in turn. The
    // configs are given a raw pointer to settings_, which the fixture keeps until the test is
    // over.
    std::unique_ptr<KConfigs> configsWith(const QByteArray& overrideJson) {
        EXPECT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        qorwork::testing::writeFile(app_ + "/qorwork.json", overrideJson);
        auto configs = std::make_unique<KConfigs>(settings_.get(), app_);
        configs->Load();
        return configs;
    }
    // This waits for the reply but does not judge it: callers check error() themselves. Reading
    // takes the body out of the reply, so a second call would return nothing. The caller still
    // owns the reply and deletes it.
    QByteArray finish(QNetworkReply* reply) {
        waitFor([&] { return reply->isFinished(); });
        return reply->readAll();
    }

    // The members depend on this order: the environment is set up first and goes last, after the
    // settings that live in its folder.
    qor::testing::ScopedTestEnv env_;
    QString app_;
    std::unique_ptr<KSettings> settings_;
};

TEST_F(NetworkTest, ApiPostSendsIndentedJsonWithTheSessionCookie) {
    RawServer server;
    KNetwork network(nullptr, settings_.get(), nullptr, q(env_.root()) + "/cache");
    QNetworkReply* reply = network.ApiPost(QUrl(server.url("/api")), QJsonObject());
    // An empty object in indented form is "{\n}\n". Waiting for the blank line together with the
    // body means the headers are complete too when they are checked below.
    ASSERT_TRUE(waitFor([&] { return server.received_.contains("\r\n\r\n{\n}\n"); }))
        << server.received_.toStdString();
    EXPECT_TRUE(server.received_.contains("Content-Type: application/json; charset=UTF-8"));
    EXPECT_TRUE(server.received_.contains("Cookie: qor_sid=\r\n")) << "sent also when the id is empty";
    server.answerAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(finish(reply), "ok");
    delete reply;
}

TEST_F(NetworkTest, SelfSignedServerFailsUnlessErrorsAreIgnored) {
    devcloud::testing::DevCloud cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error();
    QUrl start(q(cloud.url()) + "/");

    auto strict = configsWith(QStringLiteral(R"({"main": "%1"})").arg(q(cloud.url())).toUtf8());
    // This network and the lax one below are alive at the same time, so each gets its own cache
    // folder.
    KNetwork network(strict.get(), settings_.get(), nullptr, q(env_.root()) + "/cache");
    QNetworkReply* reply = network.ApiGet(start);
    finish(reply);
    EXPECT_EQ(reply->error(), QNetworkReply::SslHandshakeFailedError);
    delete reply;

    auto lax = configsWith(QStringLiteral(R"({"main": "%1", "ignorecertificateerrors": true})").arg(q(cloud.url())).toUtf8());
    KNetwork laxNetwork(lax.get(), settings_.get(), nullptr, q(env_.root()) + "/cache2");
    reply = laxNetwork.ApiGet(start);
    QByteArray body = finish(reply);
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_TRUE(body.contains("Qor Work"));
    delete reply;
}

TEST_F(NetworkTest, TrustsTheCaBundle) {
    devcloud::testing::DevCloud cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error();
    // The bundle is exported before the network object is built, so it is there whenever the
    // object reads it. No configs are passed, so nothing in this test asks for certificate errors
    // to be ignored.
    cloud.exportCaBundle();
    KNetwork network(nullptr, settings_.get(), nullptr, q(env_.root()) + "/cache");
    QNetworkReply* reply = network.ApiGet(QUrl(q(cloud.url()) + "/"));
    finish(reply);
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    delete reply;
}

TEST_F(NetworkTest, AbortEndsPendingRequests) {
    RawServer server;
    KNetwork network(nullptr, settings_.get(), nullptr, q(env_.root()) + "/cache");
    QNetworkReply* reply = network.Get(QNetworkRequest(QUrl(server.url())), false);
    // The request must have reached the server before the abort. As the server never answers, only
    // the abort signal can end the reply.
    ASSERT_TRUE(waitFor([&] { return !server.received_.isEmpty(); }));
    emit network.onAbort();
    finish(reply);
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    delete reply;
}

// The probe's decisions on a fake clock (milliseconds).
TEST(ProbeMonitor, SlowProbeIsNoFailureAndOfflineNeedsFiveFailures) {
    // Tick() only says what to do. The caller reports back with ProbeSent() when a probe starts
    // and with ProbeFinished() when it ends, and the latter returns the change to announce.
    KProbeMonitor m;
    EXPECT_EQ(m.Tick(0), Action::SendProbe);
    m.ProbeSent(0);
    EXPECT_EQ(m.Tick(3000), Action::KeepWaiting) << "a probe slower than the interval is left alone";
    EXPECT_EQ(m.Tick(6000), Action::KeepWaiting);
    EXPECT_EQ(m.ProbeFinished(true), Change::None);
    EXPECT_EQ(m.Failures(), 0);

    // The four failures are sent at 9000, 12000, 15000 and 18000, which leaves now at 21000 for
    // the fifth probe.
    qint64 now = 9000;
    for (int i = 1; i <= 4; ++i) {
        m.ProbeSent(now);
        EXPECT_EQ(m.ProbeFinished(false), Change::None) << "failure " << i;
        now += 3000;
    }
    EXPECT_TRUE(m.IsOnline()) << "four failures keep the client online";
    m.ProbeSent(now);
    EXPECT_EQ(m.Tick(now + 3000), Action::KeepWaiting);
    EXPECT_EQ(m.Tick(now + 9999), Action::KeepWaiting);
    // The limit is inclusive: the probe sent at 21000 is still waited for at 30999 and ended at
    // 31000.
    EXPECT_EQ(m.Tick(now + 10000), Action::AbortProbe) << "a hung probe is ended after its time-out";
    // The ended probe is reported like any failed one. It is the fifth failure in a row, so this
    // call returns the change to offline.
    EXPECT_EQ(m.ProbeFinished(false), Change::WentOffline);
    EXPECT_FALSE(m.IsOnline());
    m.ProbeSent(now + 13000);
    EXPECT_EQ(m.ProbeFinished(false), Change::None) << "offline is reported once";
    m.ProbeSent(now + 16000);
    // Five failures are needed to go offline, but a single success brings the client back.
    EXPECT_EQ(m.ProbeFinished(true), Change::WentOnline);
    m.ProbeSent(now + 19000);
    EXPECT_EQ(m.ProbeFinished(true), Change::None);
    m.ProbeSent(now + 22000);
    // The same success without the second argument gave None just above.
    EXPECT_EQ(m.ProbeFinished(true, true), Change::StillOnline) << "a page that failed at first show asks again";
}

TEST_F(NetworkTest, HungIconRequestIsCancelledAndFreed) {
    RawServer server;
    KNetwork network(nullptr, settings_.get(), nullptr, q(env_.root()) + "/cache");
    // A QPointer does not keep the loader alive and turns null when it is deleted, which is how
    // the test sees that it was freed.
    QPointer<KLoadIconHelper> loader;
    int emitted = 0;
    // The start value is not empty, so the later check can pass only if the signal really
    // delivered an empty array.
    QByteArray bytes("not empty");
    {
        // The only shared pointer held here is dropped at the end of the block, while the request
        // still hangs. The loader must stay alive by itself until its 200 ms time-out has been
        // reported.
        QSharedPointer<KLoadIconHelper> held = KLoadIconHelper::Load(QUrl(server.url("/icon.png")), 200, &network);
        loader = held.data();
        QObject::connect(held.data(), &KLoadIconHelper::finished, [&](const QByteArray& b) {
            ++emitted;
            bytes = b;
        });
    }
    ASSERT_TRUE(waitFor([&] { return emitted > 0; }));
    EXPECT_TRUE(bytes.isEmpty());
    EXPECT_TRUE(waitFor([&] { return server.disconnects_ > 0; })) << "the request was aborted";
    EXPECT_TRUE(waitFor([&] { return loader.isNull(); })) << "the loader was freed";
    // Checked last, after the abort and the deletion, so a second signal caused by ending the
    // request would be counted.
    EXPECT_EQ(emitted, 1);
}

TEST_F(NetworkTest, IconDeliversTheBodyOnce) {
    RawServer server;
    KNetwork network(nullptr, settings_.get(), nullptr, q(env_.root()) + "/cache");
    QList<QByteArray> got;
    // Connecting after Load() loses nothing, because the server sends no answer until it is told
    // to. The long time-out keeps the cancel path out of this test.
    auto loader = KLoadIconHelper::Load(QUrl(server.url("/icon.png")), 30000, &network);
    QObject::connect(loader.data(), &KLoadIconHelper::finished, [&](const QByteArray& b) { got << b; });
    ASSERT_TRUE(waitFor([&] { return !server.received_.isEmpty(); }));
    server.answerAll("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nPNG");
    ASSERT_TRUE(waitFor([&] { return !got.isEmpty(); }));
    EXPECT_EQ(got, QList<QByteArray>({"PNG"}));
}

TEST_F(NetworkTest, ContextEndsWhilePortalFetchHangs) {
    RawServer server;
    // The debug value and the file naming the main server are written before the context is built.
    // The URL has an empty path, so the portal path follows the port with a single slash.
    ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
    qorwork::testing::writeFile(app_ + "/qorwork.json",
                                QStringLiteral(R"({"main": "%1"})").arg(server.url("")).toUtf8());
    auto context = std::make_unique<KContext>(app_);
    qor::browser::Settings settings;
    context->FillCefSettings(settings);
    static char program[] = "qorwork_core_test";
    static char* argv[] = {program, nullptr};
    ASSERT_TRUE(context->Init({1, argv}, settings, nullptr));
    // The fetch must be under way before the shutdown starts, or the test would pass without
    // anything to abort.
    ASSERT_TRUE(waitFor([&] { return server.received_.contains("/portal/v1/companies/settings"); }));

    QElapsedTimer timer;
    timer.start();
    // The engine is shut down before the context is destroyed, and the timer covers both steps.
    context->ShutdownCef();
    context.reset();
    EXPECT_LT(timer.elapsed(), KContext::kPoolWaitMs) << "the fetch was aborted, not waited for";
    EXPECT_EQ(KContext::Instance(), nullptr);
}

TEST_F(NetworkTest, FailingEngineCreatesNothing) {
    KContext context(app_);
    qor::browser::Settings settings;
    context.FillCefSettings(settings);
    // A plain file stands where the cache path needs a folder, so "User Data" cannot be created
    // below it and Init() fails. The path is set after FillCefSettings(), so the fill cannot
    // replace it.
    QString blocker = q(env_.root()) + "/file";
    qorwork::testing::writeFile(blocker, "x");
    settings.cachePath = blocker + "/User Data";
    static char program[] = "qorwork_core_test";
    static char* argv[] = {program, nullptr};
    EXPECT_FALSE(context.Init({1, argv}, settings, nullptr));
    EXPECT_FALSE(context.IsInitialised());
    EXPECT_EQ(context.Network(), nullptr);
    EXPECT_EQ(context.Cookies(), nullptr);
}

}  // namespace
