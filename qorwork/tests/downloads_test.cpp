// The download manager and its items. The queue, names, cancel, pause and erase are driven
// with a scripted engine download (the engine's calls made by hand, its controls
// recorded); batch items exchange their ids at devcloud; one download runs end to end in
// the real engine.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThreadPool>
#include <QWidget>

#include "platform/browser/testing/headless.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/addons/downloadmanager/kdownloadmanager.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/browser/kdownloadhandler.h"
#include "qorwork/tests/client_core.h"
#include "qorwork/tests/test_support.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::readFile;
using qorwork::testing::waitFor;
using qorwork::testing::writeFile;

// An engine download whose state the test sets.
struct FakeDownload : qor::browser::DownloadItem {
    uint32_t id_ = 0;
    QUrl url_;
    // Stays empty until the manager accepts the download and hands over a path; begin() reads an
    // empty path as "not accepted".
    QString path_;
    qint64 received = 0;
    qint64 total = 10;
    // The three state queries below each compare with one of these, so exactly one of them is true
    // at a time.
    enum { Running, Done, Cancelled } state = Running;

    // The getters read the fields when called, so a test changes a field first and then calls
    // report() to let the manager see it.
    uint32_t id() const override { return id_; }
    QUrl url() const override { return url_; }
    QString fullPath() const override { return path_; }
    QString mimeType() const override { return QStringLiteral("application/octet-stream"); }
    qint64 receivedBytes() const override { return received; }
    qint64 totalBytes() const override { return total; }
    bool isInProgress() const override { return state == Running; }
    bool isComplete() const override { return state == Done; }
    bool isCanceled() const override { return state == Cancelled; }
};

class DownloadQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = KContext::DefaultDownloadPath();
        QDir().mkpath(folder_);
        // The queue, the names and the controls need no configuration, settings or network, so all
        // three are null here.
        manager_ = std::make_unique<KDownloadManager>(nullptr, nullptr, nullptr);
        // Keeps just the newest payload for each id, so state() shows where an item stands now and
        // not how it got there. Erased ids are kept in the order of their events.
        QObject::connect(manager_.get(), &KDownloadManager::DownloadEvent, &receiver_,
                         [this](const QString& name, const QJsonObject& payload) {
                             if (name == "DownloadErased") erased_ << payload.value("id").toInt();
                             if (name == "DownloadUpdated") last_[payload.value("id").toInt()] = payload;
                         });
    }
    // Work the manager may have left in the pool ends before the fixture's members go.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(30000); }

    // The engine asks to start download `n` (suggested name `name`) and reports it once,
    // as the engine layer does when a download is accepted.
    FakeDownload& begin(uint32_t n, const QString& name) {
        // The reference stays valid while later calls add more downloads, because inserting into a
        // std::map moves no element.
        FakeDownload& d = downloads_[n];
        d.id_ = n;
        d.url_ = QUrl(QStringLiteral("https://files.example/%1").arg(n));
        // Requested without the save dialog.
        EXPECT_EQ(manager_->Download(d.url_.toString(), QString(), false), 0);
        // The manager answers through the callback with the path of the partial file, for example
        // "a.bin.crdownload", and not with the final name.
        manager_->OnBeforeDownload(nullptr, d, name, [&d](const QString& path) { d.path_ = path; });
        if (!d.path_.isEmpty()) report(n);
        return d;
    }
    // Controls are only written down; the fake does not obey them. After a "cancel" the test
    // itself must change the state and report again, as an engine would.
    void report(uint32_t n) {
        manager_->OnDownloadUpdated(nullptr, downloads_[n], [this, n](const QString& action) { actions_[n] << action; });
    }
    // Finishes download `n` with `bytes` written to its partial file.
    void finish(uint32_t n, const QByteArray& bytes) {
        FakeDownload& d = downloads_[n];
        // The partial file has to exist before the report, since the manager moves it to its final
        // name when it sees the download complete.
        ASSERT_TRUE(writeFile(d.path_, bytes));
        // Both counts get the real size, so that the finished download does not look shorter or
        // longer than its file.
        d.received = d.total = bytes.size();
        d.state = FakeDownload::Done;
        report(n);
    }
    // Whether download `n` runs: never held (its turn came before its first report) or
    // resumed after its hold.
    bool running(uint32_t n) { return actions_[n].isEmpty() || actions_[n].last() == "resume"; }
    // An id with no event yet gives an empty text, because the lookup adds an empty payload for
    // it.
    QString state(int id) { return last_[id].value("state").toString(); }

    qor::testing::ScopedTestEnv env_;
    QString folder_;
    std::unique_ptr<KDownloadManager> manager_;
    QObject receiver_;
    // Keys here and in actions_ are the engine's numbers; last_ and erased_ use the manager's ids.
    // The two agree in the queue tests because each begin() makes one item, in order from 1.
    std::map<uint32_t, FakeDownload> downloads_;
    // Looking up a number that was never begun adds an empty list, and running() takes an empty
    // list for a running download, so ask only about numbers passed to begin().
    std::map<uint32_t, QStringList> actions_;
    std::map<int, QJsonObject> last_;
    QList<int> erased_;
};

TEST_F(DownloadQueueTest, TwoRunAtATimeAndTheThirdStartsWhenOneCompletes) {
    begin(1, "a.bin");
    begin(2, "b.bin");
    begin(3, "c.bin");
    // Every accepted download is held first; the queue lets two go on.
    ASSERT_TRUE(waitFor([&] { return running(1) && running(2); }));
    // Compared as a whole list: one "pause" and no "resume" after it means that the third was held
    // and never let go.
    EXPECT_EQ(actions_[3], QStringList{"pause"});
    EXPECT_EQ(state(3), "in_queue");

    // Completion does two things: it renames "a.bin.crdownload" to "a.bin", and it frees a place,
    // so the third download gets its "resume".
    finish(1, "first");
    EXPECT_EQ(readFile(folder_ + "/a.bin"), "first");
    EXPECT_FALSE(QFile::exists(folder_ + "/a.bin.crdownload"));
    EXPECT_EQ(state(1), "complete");
    ASSERT_TRUE(waitFor([&] { return running(3); }));
}

TEST_F(DownloadQueueTest, ErasingARunningDownloadFreesItsPlace) {
    begin(1, "a.bin");
    begin(2, "b.bin");
    begin(3, "c.bin");
    ASSERT_TRUE(waitFor([&] { return running(1) && running(2); }));
    // The erased event comes before Erase returns, while the engine's cancel may come later and is
    // waited for.
    EXPECT_EQ(manager_->Erase(QJsonObject{{"id", 1}}), 0);
    EXPECT_EQ(erased_, QList<int>{1});
    ASSERT_TRUE(waitFor([&] { return actions_[1].contains("cancel"); }));
    // Download 1 sends no further report after the erase, so its place is freed by Erase itself
    // and not by the engine confirming the cancel.
    ASSERT_TRUE(waitFor([&] { return running(3); }));
    // An erased id is gone for every operation.
    EXPECT_EQ(manager_->Cancel(1), 2001);
    EXPECT_EQ(manager_->Pause(1), 2001);
}

TEST_F(DownloadQueueTest, CancelPauseAndResume) {
    begin(1, "a.bin");
    begin(2, "b.bin");
    begin(3, "c.bin");
    ASSERT_TRUE(waitFor([&] { return running(1) && running(2); }));

    // A waiting download: pause and resume change only "paused"; it is not started.
    EXPECT_EQ(manager_->Pause(3), 0);
    EXPECT_EQ(manager_->Resume(3), 0);
    // Lets queued work run first; otherwise a "resume" still waiting in the event loop would be
    // missed by the next check.
    QCoreApplication::processEvents();
    EXPECT_EQ(actions_[3], QStringList{"pause"});

    // A cancelled download leaves no partial file and is reported interrupted.
    ASSERT_TRUE(writeFile(downloads_[2].path_, "part"));
    EXPECT_EQ(manager_->Cancel(2), 0);
    ASSERT_TRUE(waitFor([&] { return actions_[2].contains("cancel"); }));
    // Cancel only asks the engine to stop. The partial file goes and the item turns to
    // "interrupted" once the engine reports the cancelled state, which these two lines play.
    downloads_[2].state = FakeDownload::Cancelled;
    report(2);
    EXPECT_FALSE(QFile::exists(downloads_[2].path_));
    EXPECT_EQ(state(2), "interrupted");
    EXPECT_EQ(last_[2].value("error").toString(), "USER_CANCELED");
    // The place of the cancelled download passes to the third, which is free to run because its
    // own pause was taken back above.
    ASSERT_TRUE(waitFor([&] { return running(3); }));
    EXPECT_EQ(manager_->Cancel(42), 2001);
}

TEST_F(DownloadQueueTest, NamesStayInsideTheFolderAndNeverClash) {
    ASSERT_TRUE(writeFile(folder_ + "/report.pdf", "older"));
    // A name is free only if neither the file nor its ".crdownload" exists: "report (1).pdf"
    // itself is absent, yet its partial file rules it out.
    ASSERT_TRUE(writeFile(folder_ + "/report (1).pdf.crdownload", "partial"));
    struct Case {
        const char* suggested;
        const char* target;
    } cases[] = {
        {"report.pdf", "report (2).pdf"},      // taken, and " (1)"'s partial name is taken
        {"report.pdf", "report (3).pdf"},      // " (2)" is another item's now
        {"../../../etc/passwd", "passwd"},     // one component, inside the folder
        {"..\\..\\evil.bat", "evil.bat"},
        {"..", "download"},
    };
    uint32_t n = 0;
    for (const Case& c : cases) {
        // No file is written for these items, so the second row gets " (3)" purely because the
        // manager remembers the name it gave to the first. All items stay alive through the loop
        // for that reason.
        FakeDownload& d = begin(++n, QString::fromUtf8(c.suggested));
        EXPECT_EQ(QDir::cleanPath(d.path_), QDir::cleanPath(folder_ + "/" + c.target + ".crdownload")) << c.suggested;
    }
    // A finished download replaces a file of its final name.
    ASSERT_TRUE(waitFor([&] { return running(1); }));
    // The name was free when the download began and is taken only now, so completion has to
    // overwrite the file instead of choosing another name.
    ASSERT_TRUE(writeFile(folder_ + "/report (2).pdf", "stale"));
    finish(1, "fresh");
    EXPECT_EQ(readFile(folder_ + "/report (2).pdf"), "fresh");
}

TEST(DownloadNamesTest, UniqueFilePathContinuesTheCallersCount) {
    qor::testing::ScopedTestEnv env;
    const QString dir = q(env.root());
    ASSERT_TRUE(writeFile(dir + "/a.tar.gz", "x"));
    // The counter goes in and out. At 0 the plain name is tried; it is taken, so the result is "
    // (1)". The second call goes on to " (2)" although no " (1)" file was created, so two items
    // named in a row differ. The number goes before the last dot, which splits "a.tar.gz" into
    // "a.tar" and ".gz".
    int counter = 0;
    EXPECT_EQ(KDownloadManager::UniqueFilePath(dir + "/a.tar.gz", &counter), dir + "/a.tar (1).gz");
    EXPECT_EQ(KDownloadManager::UniqueFilePath(dir + "/a.tar.gz", &counter), dir + "/a.tar (2).gz");
    // Back at 0, a free name is returned unchanged, here one without an extension.
    counter = 0;
    EXPECT_EQ(KDownloadManager::UniqueFilePath(dir + "/noext", &counter), dir + "/noext");
}

// Batch items against devcloud: the URL exchange and the pairing of the engine's request.
class BatchDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        // User 7, group 12 and "seed-session" are used again below: for the file, the cookie and
        // the direct server call.
        cloud_.seed(R"({"users": [{"id": 7, "name": "Ann", "sid": "seed-session"}],
                        "groups": [{"id": 12, "name": "Team", "creator": 7, "members": [{"id": 7, "role": "owner"}]}]})");
        ASSERT_GT(cloud_.putFile(12, "docs/a.txt", "alpha"), 0);
        fileId_ = cloud_.fileIdOf(12, "docs/a.txt");
        cloud_.exportCaBundle();
        // Trust is set up in the home folder before the engine starts from it; the cookie can be
        // stored only once the engine runs.
        const QString trust = qor::browser::testing::trustCaForEngine(q(env_.home()), q(cloud_.caPath()));
        ASSERT_TRUE(trust.isEmpty()) << trust.toStdString();
        ASSERT_TRUE(qorwork::testing::startEngine(env_.home()));
        ASSERT_TRUE(qorwork::testing::setEngineCookie(QUrl(q(cloud_.url())), "qor_sid", "seed-session"));
        app_ = q(env_.root()) + "/app";
        QDir().mkpath(app_);
        ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, "Software\\Marbrook\\QorWork", "enable_debug", "1"), 0);
        ASSERT_TRUE(writeFile(app_ + "/qorwork.json", QStringLiteral(R"({"main": "%1"})").arg(q(cloud_.url())).toUtf8()));
        // Built after the override file and the debug value are written, so that the client core
        // finds devcloud as its main URL.
        core_ = std::make_unique<qorwork::testing::ClientCore>(app_, app_ + "/cache");
        manager_ = std::make_unique<KDownloadManager>(core_->configs.get(), core_->settings.get(), core_->network.get());
        // The URL is recorded where a browser would start it, so a test can play the engine's part
        // by hand.
        manager_->SetDownloadStarter([this](const QUrl& url) { started_ << url; });
        // Takes every event whatever its name, unlike the queue fixture, so last_ holds the latest
        // payload of any kind.
        QObject::connect(manager_.get(), &KDownloadManager::DownloadEvent, &receiver_,
                         [this](const QString&, const QJsonObject& payload) { last_[payload.value("id").toInt()] = payload; });
    }
    // From user to used: pool work may still call the manager, the manager points into the core,
    // and the engine goes last, after its page.
    void TearDown() override {
        QThreadPool::globalInstance()->waitForDone(30000);
        manager_.reset();
        core_.reset();
        qorwork::testing::releaseEnginePage();
        qor::browser::shutdown();
    }

    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    int64_t fileId_ = 0;
    QString app_;
    std::unique_ptr<qorwork::testing::ClientCore> core_;
    std::unique_ptr<KDownloadManager> manager_;
    QObject receiver_;
    QList<QUrl> started_;
    std::map<int, QJsonObject> last_;
};

TEST_F(BatchDownloadTest, ItemsExchangeTheirIdsAndPairWithTheEnginesRequest) {
    const QString folder = q(env_.root()) + "/chosen";
    // The first and last entries become items and get ids 1 and 2; the two between are skipped and
    // use up no id. The cast to double picks a plain JSON number for the 64-bit file id.
    QJsonArray files{
        QJsonObject{{"path", "/docs/"}, {"fname", "a.txt"}, {"groupid", 12}, {"fileid", double(fileId_)}},
        QJsonObject{{"path", "/docs/"}, {"fname", ""}, {"groupid", 12}, {"fileid", double(fileId_)}},
        QJsonObject{{"path", "/../../outside/"}, {"fname", "b.txt"}, {"groupid", 12}, {"fileid", double(fileId_)}},
        QJsonObject{{"path", "/"}, {"fname", "missing.txt"}, {"groupid", 12}, {"fileid", 999}},
    };
    int batchId = 0;
    ASSERT_EQ(manager_->BatchDownload(folder, files, &batchId), 0);
    EXPECT_EQ(batchId, 1);
    // An empty list is refused with -2.
    EXPECT_EQ(manager_->BatchDownload(folder, QJsonArray(), &batchId), -2);

    // Two items: no name, and a path out of the batch folder, are skipped.
    ASSERT_TRUE(waitFor([&] { return started_.size() == 1 && last_.size() == 2 &&
                                     last_[2].value("state") == "interrupted"; }));
    // Item 2 asks for file 999, which the group does not have. The failure ends that item alone;
    // item 1 still gets its URL.
    EXPECT_EQ(last_[2].value("error").toString(), "fileNotExist");
    const QString batchFolder = folder + "/" + core_->configs->BatchDownloadFolderName();
    // The payload gives the final name, without ".crdownload", even though the engine has not yet
    // asked to start.
    EXPECT_EQ(QDir::cleanPath(last_[1].value("filename").toString()), batchFolder + "/docs/a.txt");
    EXPECT_TRUE(QDir(batchFolder + "/docs").exists());
    // From "chosen" and the batch folder, "/../../outside/" climbs two levels and would land in
    // "outside" beside "chosen". The folder's absence shows that the item was dropped before any
    // folder was made for it.
    EXPECT_FALSE(QDir(q(env_.root()) + "/outside").exists());
    EXPECT_EQ(last_[1].value("batch_id").toInt(), 1);

    // The manager knows this request by its URL: neither the engine's number 77 nor the suggested
    // "whatever.txt" matches the item, and the accepted path is still the batch's own.
    FakeDownload engine;
    engine.id_ = 77;
    engine.url_ = started_.first();
    QString accepted;
    manager_->OnBeforeDownload(nullptr, engine, "whatever.txt", [&](const QString& path) { accepted = path; });
    EXPECT_EQ(accepted, batchFolder + "/docs/a.txt.crdownload");
}

// The real engine: a download by URL with a hostile name ends as one file in the
// default folder, with the server's bytes and no partial file.
TEST_F(BatchDownloadTest, ADownloadByUrlRunsThroughTheEngine) {
    // Asks the server directly for the file's download URL, as seed-session's user, so that the
    // test has a real address to pass to Download.
    const auto info = cloud_.call("GET", "/api/v3/groups/12/files/" + std::to_string(fileId_) + "/download",
                                  "seed-session");
    const QString url = q(info.json["fileinfo"]["url"].asString());
    ASSERT_FALSE(url.isEmpty()) << info.body;
    KDownloadHandler handler;
    // The manager is set for the handler class, not for this one object, so it must be taken back
    // before the test ends.
    KDownloadHandler::SetManager(manager_.get());
    struct Client : qor::browser::Client {
        // The browser pointer is set when creation finishes and cleared just before the close,
        // which lets the test wait for both moments.
        KDownloadHandler* handler = nullptr;
        qor::browser::Browser* browser = nullptr;
        void onAfterCreated(qor::browser::Browser* b) override { browser = b; }
        void onBeforeClose(qor::browser::Browser*) override { browser = nullptr; }
        qor::browser::DownloadHandler* downloadHandler() override { return handler; }
    } client;
    client.handler = &handler;
    QWidget host;
    ASSERT_TRUE(qor::browser::createBrowser(&host, &client, QUrl("about:blank"), qor::browser::BrowserSettings()));
    ASSERT_TRUE(waitFor([&] { return client.browser != nullptr; }));
    // The browser goes before its client and host, whatever the test's outcome.
    struct Closer {
        Client& client;
        ~Closer() {
            // Taken back first, so that the handler no longer leads to the manager while the
            // browser is closing. Then the close is waited for, since the client and the host
            // widget are destroyed next.
            KDownloadHandler::SetManager(nullptr);
            if (client.browser) client.browser->closeBrowser(true);
            waitFor([&] { return client.browser == nullptr; });
        }
    } closer{client};
    // Replaces the recording starter from SetUp: from here on a URL goes to the real browser,
    // which calls back through the handler.
    manager_->SetDownloadStarter([&](const QUrl& url) { client.browser->startDownload(url); });

    ASSERT_EQ(manager_->Download(url, "../../setup.bin", false), 0);
    const QString target = KContext::DefaultDownloadPath() + "/setup.bin";
    ASSERT_TRUE(waitFor([&] { return !last_.empty() && last_.begin()->second.value("state") == "complete"; }))
        << QJsonDocument(last_.empty() ? QJsonObject() : last_.begin()->second).toJson().toStdString();
    // "alpha" is what SetUp stored in docs/a.txt, so the bytes have come all the way from the
    // server.
    EXPECT_EQ(readFile(target), "alpha");
    EXPECT_FALSE(QFile::exists(target + ".crdownload"));
}

}  // namespace
