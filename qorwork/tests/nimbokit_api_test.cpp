// The "nimbokit" API group as a page calls it: every reply and result code in one table,
// the task events reaching a listening page through the context, and the paths a page
// may not choose.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>

#include <memory>

#include "nimbokit/tests/suite_cloud.h"
#include "qorwork/src/addons/nimbokit/knimbokit.h"
#include "qorwork/src/api/kapinimbokit.h"
#include "qorwork/src/api/testing/kapitestbench.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/tests/test_support.h"

namespace {

using devcloud::testing::DevCloud;

// The tests share one cloud, which is started once for the suite, while the context, the kit and
// the bench are new for each test. Task ids therefore start again at -1 in each test, but files
// put on the cloud stay for the next one.
class NimbokitApiTest : public ::testing::Test {
protected:
    // A cloud that fails to start cannot fail the tests well from here, so the file is put only on
    // a running one and SetUp reports the error for each test.
    static void SetUpTestSuite() {
        suite_ = new SuiteCloud(R"([{"group": 100, "path": "docs/a.txt", "content": "hello"}])");
        cloud_ = &suite_->cloud();
        env_ = &suite_->env();
        if (suite_->started()) cloud_->putFile(100, "big.bin", std::string(256 << 10, 'b'));
    }
    // The environment and cloud pointers lead into the suite object and are valid only as long as
    // it is.
    static void TearDownTestSuite() { delete suite_; }

    void SetUp() override {
        ASSERT_TRUE(suite_->started()) << cloud_->error();
        // The context is made before the kit, and TearDown takes them down in reverse.
        // QOR_TEST_BIN must name the folder that holds the library.
        context_ = std::make_unique<KContext>(QString::fromStdString(env_->tmp()));
        KNimboKitEnvironment environment;
        environment.libraryPath = QString::fromLocal8Bit(std::getenv("QOR_TEST_BIN")) + "/libnimbokit.so";
        environment.mainUrl = QString::fromStdString(cloud_->url());
        kit_ = std::make_unique<KNimboKit>(environment);
        KApiNimbokit::Register(&bench_.Proxy());
        // The suite's tests share one temporary folder, so each works in a subfolder named after
        // itself and does not meet files of another test.
        dir_ = QString::fromStdString(env_->tmp()) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        QDir().mkpath(dir_);
    }
    // Run by hand rather than left to the destructors: the bench is still alive while the kit and
    // then the context go, so a late event finds its listeners.
    void TearDown() override {
        kit_.reset();
        context_.reset();
    }

    // The spy is connected before Init(), so the answer cannot be missed however soon it comes.
    // Init() returning true only means the login has started; the user id is checked after the
    // signal. A failed ASSERT leaves this function, not the calling test.
    void login() {
        QSignalSpy answered(kit_->Manager()->Module(), &KNimboKitModule::initResult);
        ASSERT_TRUE(kit_->Manager()->Module()->Init("sid-ann"));
        ASSERT_TRUE(answered.wait(30000));
        ASSERT_EQ(kit_->Manager()->UserId(), "1");
    }

    static SuiteCloud* suite_;
    static qor::testing::ScopedTestEnv* env_;
    static DevCloud* cloud_;
    std::unique_ptr<KContext> context_;
    std::unique_ptr<KNimboKit> kit_;
    KApiTestBench bench_;
    QString dir_;
};

SuiteCloud* NimbokitApiTest::suite_ = nullptr;
qor::testing::ScopedTestEnv* NimbokitApiTest::env_ = nullptr;
DevCloud* NimbokitApiTest::cloud_ = nullptr;

// One call and its expected answer. A reply without "msg" reads as an empty string, so "" fits
// both a missing and an empty message.
struct ApiCase {
    const char* name;
    QJsonObject args;
    int err;
    const char* msg;  // "" for none
};

// The rows run in order against the same kit, so a row may rely on the tasks and settings left by
// earlier ones. A call without an answer ends the table there, while a wrong code is noted and the
// next row runs.
void expectReplies(KApiTestBench& bench, const std::vector<ApiCase>& cases) {
    for (const ApiCase& c : cases) {
        // Several rows call the same API, so the trace names the arguments too.
        SCOPED_TRACE(std::string(c.name) + " " + QJsonDocument(c.args).toJson(QJsonDocument::Compact).toStdString());
        const KApiTestBench::Reply reply = bench.Invoke(c.name, c.args);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(reply.json.value("err").toInt(), c.err);
        EXPECT_EQ(reply.json.value("msg").toString(), QString::fromLatin1(c.msg));
    }
}

// The session is checked before the arguments: rows with an empty object or an id that no task has
// get 5002 as well, not the codes for a missing parameter or an unknown task.
TEST_F(NimbokitApiTest, BeforeTheSessionOnlyConfigAndDragListAnswer) {
    const QJsonObject id{{"id", -1}};
    expectReplies(bench_, {
                              {"nimbokit.cancel", {}, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.erase", {}, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.restart", {}, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.search", {}, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.pause", id, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.resume", id, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.open", id, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.show", id, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.removeFile", id, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.download", {{"filepath", "/tmp/x"}}, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.uploadForDrag", {}, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.convertTandemoDoc", {}, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.convertSecurityDoc", {}, 5002, "E_API_NIMBOKIT_InitFailed"},
                              {"nimbokit.setConfig", {{"downloadthread", 2}}, 0, ""},
                              {"nimbokit.clearDragFiles", {}, 0, ""},
                          });
}

TEST_F(NimbokitApiTest, RepliesAndCodesWithASession) {
    login();
    const QString local = dir_ + "/up.txt";
    ASSERT_TRUE(qorwork::testing::writeFile(local, "up"));
    // big.bin holds 256 KiB and the first row sets downloadspeed to 1, so the download is still
    // unfinished when the last row of the table opens it. That is why open answers 5006 here and 0
    // after completion.
    const QString fileId = QString::number(cloud_->fileIdOf(100, "big.bin"));
    // The listeners are added before the first task, so the events of its start are counted too.
    auto uploads = bench_.AddListener("UploadUpdated");
    auto downloads = bench_.AddListener("DownloadUpdated");
    auto erased = bench_.AddListener("DownloadErased");

    // Task ids run -1, -2, ... in the order of the calls that add one.
    expectReplies(bench_, {
                              {"nimbokit.setConfig", {{"downloadspeed", 1}}, 0, ""},
                              {"nimbokit.download", {{"filepath", dir_ + "/big.bin"}, {"fileid", fileId}, {"groupid", 100}}, 0, ""},
                              {"nimbokit.download", {}, 1, "S_API_FALSE"},
                              // No download manager in this client: no save dialog, no file.
                              {"nimbokit.download", {{"fname", "a.txt"}, {"fileid", fileId}}, 1, "S_API_FALSE"},
                              {"nimbokit.open", {{"id", -1}}, 5006, "E_API_NIMBOKIT_InvalidTaskStatus"},
                          });
    // Pages upload only files the user chooses (no dialog here): the task manager's upload.
    ASSERT_EQ(kit_->AddUploadTask({{"filepath", local}, {"groupid", "100"}, {"parentid", "0"}}), 0);
    // Task -1 is the download and -2 the upload added just above, so open, show and removeFile
    // refuse -2 by its type. No task has the id -99: pause, open and resume refuse it, but cancel
    // answers 0. The later rows must keep their order: -1 is paused while it is still slow, and
    // downloadspeed is changed before it is resumed. The resume row expects -1 as its code, yet
    // the wait below needs that task to complete.
    expectReplies(bench_, {
                              {"nimbokit.open", {{"id", -2}}, 5005, "E_API_NIMBOKIT_InvalidTaskType"},
                              {"nimbokit.show", {{"id", -2}}, 5005, "E_API_NIMBOKIT_InvalidTaskType"},
                              {"nimbokit.removeFile", {{"id", -2}}, 5005, "E_API_NIMBOKIT_InvalidTaskType"},
                              {"nimbokit.pause", {{"id", -99}}, 5004, "E_API_NIMBOKIT_InvalidTaskId"},
                              {"nimbokit.open", {{"id", -99}}, 5004, "E_API_NIMBOKIT_InvalidTaskId"},
                              {"nimbokit.resume", {{"id", -99}}, 5004, "E_API_NIMBOKIT_InvalidTaskId"},
                              {"nimbokit.cancel", {{"id", -99}}, 0, ""},
                              {"nimbokit.uploadForDrag", {{"groupid", "100"}}, 5003, "E_API_NIMBOKIT_ParamMissing"},
                              {"nimbokit.convertTandemoDoc", {{"fname", "x.qor"}}, 5003, "E_API_NIMBOKIT_ParamMissing"},
                              {"nimbokit.uploadTandemoDoc", {{"filepath", local}, {"groupid", "100"}}, 5003,
                               "E_API_NIMBOKIT_ParamMissing"},
                              {"nimbokit.downloadFolder", {{"folderpath", dir_ + "/batch"}, {"tasks", QJsonArray()}}, 0, ""},
                              {"nimbokit.pause", {{"id", -1}}, 0, ""},
                              {"nimbokit.setConfig", {{"downloadspeed", 0}}, 0, ""},
                              {"nimbokit.resume", {{"id", -1}}, -1, "E_API_NOTIMPL"},
                              {"nimbokit.restart", {{"state", "no such state"}}, 0, ""},
                          });
    // The transfers run on after the calls have answered, so the search is repeated until both
    // tasks are complete.
    ASSERT_TRUE(qorwork::testing::waitFor([&] {
        const KApiTestBench::Reply r = bench_.Invoke("nimbokit.search", QJsonObject{{"state", "complete"}});
        return r.json.value("tasks").toArray().size() == 2;
    }));
    // Without a filter the search returns all tasks. Exactly two shows that the refused downloads
    // and the folder download with an empty list added none.
    const KApiTestBench::Reply all = bench_.Invoke("nimbokit.search", QJsonObject());
    EXPECT_EQ(all.json.value("err").toInt(), 0);
    const QJsonArray tasks = all.json.value("tasks").toArray();
    ASSERT_EQ(tasks.size(), 2);
    // The newest task comes first: the upload -2, then the download -1. The latter must have
    // received 256 << 10 = 262144 bytes, the whole file.
    EXPECT_EQ(tasks[0].toObject().value("id").toInt(), -2);
    EXPECT_EQ(tasks[1].toObject().value("bytesReceived").toDouble(), 256 << 10);
    // The erased task is gone from the list, and searching for its id is no error: the answer is 0
    // with an empty list, where pause or open would give 5004 for an unknown id.
    expectReplies(bench_, {
                              {"nimbokit.open", {{"id", -1}}, 0, ""},
                              {"nimbokit.erase", {{"id", -1}}, 0, ""},
                              {"nimbokit.search", {{"id", -1}}, 0, ""},
                          });
    EXPECT_TRUE(bench_.Invoke("nimbokit.search", QJsonObject{{"id", -1}}).json.value("tasks").toArray().isEmpty());

    // The pages heard each task's changes.
    ASSERT_TRUE(KApiTestBench::WaitFor(*erased));
    // Each event reaches the listener as JSON text; this takes the state out of the newest one.
    const auto lastState = [](const KApiTestBench::Query& q) {
        return QJsonDocument::fromJson(q.Answers().last().text.toUtf8()).object().value("state").toString();
    };
    // Lower bounds, because the number of events in between depends on how the transfer goes. Only
    // the final state is fixed.
    EXPECT_GE(downloads->Count(), 3);  // queued, interrupted, queued again, ... complete
    EXPECT_GE(uploads->Count(), 2);
    EXPECT_EQ(lastState(*uploads), "complete");
    EXPECT_EQ(lastState(*downloads), "complete");
    // The erase event carries just the id and the type of the task, with no state.
    EXPECT_EQ(QJsonDocument::fromJson(erased->Answers().last().text.toUtf8()).object(),
              (QJsonObject{{"id", -1}, {"type", 0}}));
}

// Paths a page names: no upload of a given file; a download target must be absolute and
// never replaces a file.
TEST_F(NimbokitApiTest, PageGivenPathsUploadNothingAndReplaceNoFile) {
    // The session is needed so that the refusals below come from the paths and not from a missing
    // login.
    login();
    const QString mine = dir_ + "/a.txt";
    // Both the wanted name and the first numbered one are taken before the download, so the client
    // must go on to "a (2).txt".
    ASSERT_TRUE(qorwork::testing::writeFile(mine, "mine"));
    ASSERT_TRUE(qorwork::testing::writeFile(dir_ + "/a (1).txt", "mine too"));
    const QString fileId = QString::number(cloud_->fileIdOf(100, "docs/a.txt"));
    // The relative paths are refused with -2, whether they name a file, a folder or a document to
    // convert. The last row gives an absolute path to an existing file and is accepted: the clash
    // is settled by choosing another name, not by an error.
    expectReplies(bench_, {
                              {"nimbokit.upload", {{"filepath", mine}, {"groupid", "100"}, {"parentid", "0"}}, 1,
                               "S_API_FALSE"},
                              {"nimbokit.download", {{"filepath", "a.txt"}, {"fileid", fileId}, {"groupid", 100}}, -2,
                               "E_API_INVALIDARGS"},
                              {"nimbokit.download", {{"filepath", "../a.txt"}, {"fileid", fileId}, {"groupid", 100}}, -2,
                               "E_API_INVALIDARGS"},
                              {"nimbokit.downloadFolder", {{"folderpath", "batch"}, {"tasks", QJsonArray()}}, -2,
                               "E_API_INVALIDARGS"},
                              {"nimbokit.convertTandemoDoc", {{"filepath", "a.txt"}, {"fname", "a.txt"}}, -2,
                               "E_API_INVALIDARGS"},
                              {"nimbokit.download", {{"filepath", mine}, {"fileid", fileId}, {"groupid", 100}}, 0, ""},
                          });
    // Only the last row of the table may have added a task, so one complete task is the end state
    // to wait for.
    ASSERT_TRUE(qorwork::testing::waitFor([&] {
        const KApiTestBench::Reply r = bench_.Invoke("nimbokit.search", QJsonObject{{"state", "complete"}});
        return r.json.value("tasks").toArray().size() == 1;
    }));
    // This search has no state filter, so an upload that was started but is unfinished or failed
    // would be counted too.
    const QJsonArray tasks = bench_.Invoke("nimbokit.search", QJsonObject()).json.value("tasks").toArray();
    ASSERT_EQ(tasks.size(), 1) << "the upload started no task";
    // The task reports the path really written to, not the one the page asked for, so a page can
    // find the file.
    EXPECT_EQ(tasks[0].toObject().value("filepath").toString(), dir_ + "/a (2).txt");
    // The contents prove what the names alone cannot: both local files keep their text, and the
    // cloud's "hello" is found only in the new file.
    EXPECT_EQ(qorwork::testing::readFile(mine), "mine");
    EXPECT_EQ(qorwork::testing::readFile(dir_ + "/a (1).txt"), "mine too");
    EXPECT_EQ(qorwork::testing::readFile(dir_ + "/a (2).txt"), "hello");
}

}  // namespace
