// The "downloads" API group: browser downloads by id above 0, cloud tasks otherwise, with
// the codes of each answer.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QThreadPool>

#include "platform/testing/test_env.h"
#include "qorwork/src/addons/downloadmanager/kdownloadmanager.h"
#include "qorwork/src/api/kapidownloads.h"
#include "qorwork/src/api/testing/kapitestbench.h"

namespace {

// Sends a table of "downloads" calls through the API proxy to one manager and compares the err and
// msg of each reply. The manager has no configuration, settings or network, and its starter only
// records URLs, so nothing reaches an engine. The rows run in order against the same manager, so
// what one row leaves behind, such as the batch count, is seen by the next.
TEST(DownloadsApiTest, RepliesAndCodes) {
    qor::testing::ScopedTestEnv env;
    KDownloadManager manager(nullptr, nullptr, nullptr);
    QList<QUrl> started;
    manager.SetDownloadStarter([&](const QUrl& url) { started << url; });
    KApiTestBench bench;
    // Both services are handed over as getters. The second one returns null, which is what makes
    // the cloud-task rows, ids 0 and -3, answer 5002.
    KApiDownloads::RegisterWith(&bench.Proxy(), [&] { return &manager; }, [] { return nullptr; });

    const QJsonObject oneTask{{"path", "/"}, {"fname", "a.txt"}, {"groupid", 1}, {"fileid", 2}};
    const QString folder = QString::fromStdString(env.root()) + "/chosen";
    // A null msg means that the row does not check the message.
    struct Case {
        const char* name;
        QJsonObject args;
        int err;
        const char* msg;
    } cases[] = {
        {"downloads.search", {}, -1, "E_API_NOTIMPL"},
        {"downloads.cancel", {{"id", 99}}, 2001, "E_API_DOWNLOADS_IDNotExist"},
        {"downloads.open", {{"id", 99}}, 2001, "E_API_DOWNLOADS_IDNotExist"},
        {"downloads.pause", {{"id", 0}}, 5002, "E_API_NIMBOKIT_InitFailed"},  // a cloud task, no session
        {"downloads.resume", {{"id", -3}}, 5002, "E_API_NIMBOKIT_InitFailed"},
        {"downloads.download", {{"url", ""}}, -2, "E_API_INVALIDARGS"},
        {"downloads.download", {{"url", "https://files.example/x"}, {"filename", "x.bin"}}, 0, nullptr},
        {"downloads.batchDownload", {{"tasks", QJsonArray()}, {"download_path", folder}}, -2, "E_API_INVALIDARGS"},
        {"downloads.batchDownload", {{"tasks", QJsonArray{oneTask}}, {"download_path", folder}}, 0, nullptr},
        {"downloads.erase", {}, 0, nullptr},
        {"downloads.showDefaultFolder", {}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + QJsonDocument(c.args).toJson(QJsonDocument::Compact).toStdString());
        const KApiTestBench::Reply r = bench.Invoke(c.name, c.args);
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.json.value("err").toInt(), c.err);
        if (c.msg) {
            EXPECT_EQ(r.json.value("msg").toString(), c.msg);
        }
        if (QString(c.name) == "downloads.batchDownload" && c.err == 0) {
            // The batch with no tasks, one row earlier, is refused without using up a number, so
            // the first accepted batch is 1.
            EXPECT_EQ(r.json.value("batch_id").toInt(), 1);
        }
    }
    // One URL only: the empty one was refused, and the accepted batch item has no network to
    // exchange its ids for a URL.
    EXPECT_EQ(started, QList<QUrl>{QUrl("https://files.example/x")});
    // An accepted batch can leave work in the pool that still uses the manager, which is destroyed
    // when this scope ends.
    QThreadPool::globalInstance()->waitForDone(30000);
}

}  // namespace
