// The cloud tasks and their manager over the real SDK against the loopback cloud service:
// uploads and downloads with their events, pause, resume, cancel and erase, injected
// faults, the manager's answers before a session, filters and target names.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <chrono>
#include <functional>
#include <memory>

#include "nimbokit/tests/suite_cloud.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process_events.h"
#include "qorwork/src/addons/nimbokit/knimboconfig.h"
#include "qorwork/src/addons/nimbokit/knimbodownloadcallback.h"
#include "qorwork/src/addons/nimbokit/knimbokit.h"
#include "qorwork/src/addons/nimbokit/knimbokitdownloadtask.h"
#include "qorwork/src/addons/nimbokit/knimbokituploadtandemodoctask.h"
#include "qorwork/src/addons/sds/ksds.h"
#include "qorwork/src/api/kapiimpl.h"

namespace {

using devcloud::testing::DevCloud;
using devcloud::testing::callFault;
using qor::testing::eventually;
using qor::testing::processEvents;
using Manager = KNimboKitTaskManager;

// The seeded files and every lookup by path use this group. The tests also spell it as 100 or
// "100" in task JSON, so a new value has to be changed there and in the seed text too.
constexpr int64_t kGroup = 100;

// Transfers against the loopback service on a busy machine.
constexpr std::chrono::seconds kTaskLimit(60);

// Gives an empty array when the file can't be opened, so a missing file and an empty one look
// alike. Callers compare a size or content that is not empty.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because ASSERT_TRUE needs it. A failed open leaves only this helper: the test is
// marked failed but goes on.
void writeAll(const QString& path, const QByteArray& bytes) {
    // QFile creates no folders, so nested targets such as pics/deeper/two.txt need their parents
    // made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// One eventRaised signal as the manager sent it. The fixture keeps them in order of arrival, which
// is what the first and last state checks rely on.
struct Event {
    QString name;
    QJsonObject data;
};

// Conversions without a security-document service: every one fails before any request.
class NoServiceHost : public KSDSHost {
public:
    QString ServerUrl() override { return QString(); }
    QString SessionId() override { return QStringLiteral("sid-ann"); }
    QString TemplateFolder() override { return QString::fromLocal8Bit(std::getenv("QOR_TEST_BIN")); }
};

// The cloud service is shared by the whole suite, while each test gets its own KNimboKit. Files
// uploaded by one test therefore stay in the service for later ones, but task ids start again at
// -1 and count down, and tests with fixed ids depend on that.
class NimbokitTasksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_ = new SuiteCloud(R"([{"group": 100, "path": "docs/a.txt", "content": "hello"},
                                    {"group": 100, "path": "docs/note.qor", "content": "collaborative"}])");
        cloud_ = &suite_->cloud();
        env_ = &suite_->env();
        // 2 << 20 is 2097152 bytes, enough for a slowed download to be seen in progress. A service
        // that did not start is skipped here and reported by SetUp.
        if (suite_->started()) cloud_->putFile(kGroup, "big/two.bin", std::string(2 << 20, 'b'));
    }
    // The suite owns the service and the environment, so cloud_ and env_ are only borrowed and end
    // with it.
    static void TearDownTestSuite() { delete suite_; }

    void SetUp() override {
        // A failed assertion here skips the test body but not TearDown, which then resets a kit_
        // that is still null.
        ASSERT_TRUE(suite_->started()) << cloud_->error();
        // The service outlives each test, so a fault left by the previous one would hit this
        // test's calls.
        cloud_->clearFaults();
        const char* bin = std::getenv("QOR_TEST_BIN");
        ASSERT_NE(bin, nullptr);
        KNimboKitEnvironment environment;
        environment.libraryPath = QString::fromUtf8(bin) + "/libnimbokit.so";
        environment.mainUrl = QString::fromStdString(cloud_->url());
        environment.userAgent = "test";
        environment.sds = &sds_;
        kit_ = std::make_unique<KNimboKit>(environment);
        // The lambda holds this and has no context object, so it stays connected for as long as
        // the manager lives. It stores events straight into events_, which must therefore outlive
        // the manager.
        QObject::connect(manager(), &Manager::eventRaised,
                         [this](const QString& name, const QJsonObject& data) { events_.push_back({name, data}); });
        // A folder named after the test keeps its files, and the "already exists" checks on target
        // names, apart from those of other tests.
        dir_ = QString::fromStdString(env_->tmp()) + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        QDir().mkpath(dir_);
        // Transfers start with the SDK's defaults.
        manager()->SetConfig(QJsonObject{{"downloadthread", 1}, {"uploadthread", 1}, {"downloadspeed", 0},
                                         {"uploadspeed", 0}});
    }
    void TearDown() override {
        // The kit goes first, while events_ and sds_ still exist, because events raised during its
        // destruction are still recorded. Then whatever is left in this thread's queue is handled
        // before the next test.
        kit_.reset();
        QCoreApplication::processEvents();
    }

    Manager* manager() const { return kit_->Manager(); }
    // Waits for an answer, not for success: a refused session also returns normally, and the test
    // with an unknown session uses this. Tests that need a user find out from their first
    // operation.
    void login(const QString& sid = "sid-ann") {
        ASSERT_TRUE(manager()->Module()->Init(sid));
        // The spy is attached after Init, so this works only because the result comes later
        // through the event loop. A result emitted inside Init would be missed and the wait would
        // run its full 30 seconds.
        QSignalSpy answered(manager()->Module(), &KNimboKitModule::initResult);
        ASSERT_TRUE(answered.wait(30000));
    }
    // Asks the service at the time of the call, so a file made by an upload can be looked up only
    // after that upload is complete.
    static QString fileId(const std::string& path) { return QString::number(cloud_->fileIdOf(kGroup, path)); }

    // Reads the task through the public Search with a filter on id alone. An unknown or erased id
    // gives an empty object, and JSON numbers are doubles, hence the cast.
    QJsonObject task(long id) {
        QJsonArray found;
        manager()->Search(QJsonObject{{"id", static_cast<double>(id)}}, found);
        return found.isEmpty() ? QJsonObject() : found.first().toObject();
    }
    // An unknown task gives an empty state, so waiting for a state of an erased task ends only at
    // the time limit.
    QString state(long id) { return task(id).value("state").toString(); }
    // Queued signals are delivered between polls, since processEvents is run while waiting. Only
    // the current state is looked at, so a brief one can be missed; tests that wait for
    // in_progress slow the download down first.
    bool waitForState(long id, const QString& wanted) {
        return eventually([&] { return state(id) == wanted; }, kTaskLimit, processEvents);
    }
    // This is stricter than waiting for a state: a paused or erased task can still have a transfer
    // winding down, and that counts as not stopped.
    bool waitForAllStopped() {
        return eventually([&] { return manager()->IsAllTasksStopped(); }, kTaskLimit, processEvents);
    }
    // The events of one task, by name.
    QList<QJsonObject> eventsOf(long id, const QString& name) const {
        QList<QJsonObject> out;
        for (const Event& e : events_) {
            // An event without an id reads as 0 here, which matches no task because task ids are
            // negative.
            if (e.name == name && static_cast<long>(e.data.value("id").toDouble()) == id) out << e.data;
        }
        return out;
    }
    // Repeats are kept, so counting a state in the list shows whether it was reported twice.
    QStringList statesOf(long id, const QString& name) const {
        QStringList out;
        for (const QJsonObject& e : eventsOf(id, name)) out << e.value("state").toString();
        return out;
    }

    static SuiteCloud* suite_;
    static qor::testing::ScopedTestEnv* env_;
    static DevCloud* cloud_;
    // Members are destroyed in reverse order, so the kit goes before the KSDS it points to, and
    // the KSDS before its host. Keep these three in this order.
    NoServiceHost sdsHost_;
    KSDS sds_{&sdsHost_};
    std::unique_ptr<KNimboKit> kit_;
    QList<Event> events_;
    QString dir_;
};

SuiteCloud* NimbokitTasksTest::suite_ = nullptr;
qor::testing::ScopedTestEnv* NimbokitTasksTest::env_ = nullptr;
DevCloud* NimbokitTasksTest::cloud_ = nullptr;

// Covers the manager both before any login and after a refused one; the two must behave the same.
TEST_F(NimbokitTasksTest, WithoutASessionEveryOperationButConfigAnswers5002) {
    const QJsonObject any{{"id", -1}};
    QJsonArray found;
    // Most calls get only an id, with no filepath or parentid. They must still answer kInitFailed,
    // so the session check has to come before the check of the arguments.
    const std::pair<const char*, std::function<long()>> cases[] = {
        {"AddDownloadTask", [&] { return manager()->AddDownloadTask(QJsonObject{{"filepath", dir_ + "/x"}}); }},
        {"AddUploadTask", [&] { return manager()->AddUploadTask(any); }},
        {"AddUploadTandemoDocTask", [&] { return manager()->AddUploadTandemoDocTask(any); }},
        {"AddConvertTandemoDocTask", [&] { return manager()->AddConvertTandemoDocTask(any); }},
        {"AddUploadSecurityDocTask", [&] { return manager()->AddUploadSecurityDocTask(any); }},
        {"AddConvertSecurityDocTask", [&] { return manager()->AddConvertSecurityDocTask(any); }},
        {"AddDownloadFolderTask", [&] { return manager()->AddDownloadFolderTask(dir_, QJsonArray()); }},
        {"AddUploadFolderTask", [&] { return manager()->AddUploadFolderTask(dir_, any); }},
        {"AddUploadForDragTask", [&] { return manager()->AddUploadForDragTask(any); }},
        {"Cancel", [&] { return manager()->Cancel(any); }},
        {"Erase", [&] { return manager()->Erase(any); }},
        {"Restart", [&] { return manager()->Restart(any); }},
        {"Search", [&] { return manager()->Search(any, found); }},
        {"Open", [&] { return manager()->Open(-1); }},
        {"Pause", [&] { return manager()->Pause(-1); }},
        {"Resume", [&] { return manager()->Resume(-1); }},
        {"RemoveFile", [&] { return manager()->RemoveFile(-1); }},
        {"Show", [&] { return manager()->Show(-1); }},
    };
    for (const auto& [name, call] : cases) EXPECT_EQ(call(), Manager::kInitFailed) << name;
    // Settings are accepted without a session, which SetUp itself depends on when it sets the
    // speeds before login.
    EXPECT_EQ(manager()->SetConfig(QJsonObject{{"downloadthread", 4}}), Manager::kOk);
    EXPECT_TRUE(manager()->IsAllTasksStopped());

    // A session the service refuses leaves the manager without one.
    login("no-such-session");
    EXPECT_TRUE(manager()->UserId().isEmpty());
    EXPECT_EQ(manager()->Pause(-1), Manager::kInitFailed);
}

TEST_F(NimbokitTasksTest, DownloadEventsOpenAndRemoveFile) {
    login();
    ASSERT_EQ(manager()->UserId(), "1");
    long id = 0;
    const QString target = dir_ + "/two.bin";
    // The group goes in as a number and comes back as the string "100", and the extra object comes
    // back unchanged for the page that sent it.
    ASSERT_EQ(manager()->AddDownloadTask(
                  QJsonObject{{"filepath", target}, {"fileid", fileId("big/two.bin")}, {"groupid", 100},
                              {"extra", QJsonObject{{"from", "page"}}}},
                  &id),
              Manager::kOk);
    EXPECT_EQ(id, -1);
    // Must run before any waiting: the event loop has not turned since the task was added, so it
    // is not yet complete and Open has to refuse it.
    EXPECT_EQ(manager()->Open(id), Manager::kInvalidTaskStatus);
    ASSERT_TRUE(waitForState(id, "complete")) << state(id).toStdString();
    const QStringList states = statesOf(id, "DownloadUpdated");
    // How many updates come in between depends on timing, so only the first, the last and a
    // minimum of two are fixed.
    ASSERT_GE(states.size(), 2);
    EXPECT_EQ(states.first(), "in_queue");
    EXPECT_EQ(states.last(), "complete");
    const QJsonObject done = task(id);
    EXPECT_EQ(done.value("totalBytes").toDouble(), 2 << 20);
    EXPECT_EQ(done.value("bytesReceived").toDouble(), 2 << 20);
    EXPECT_TRUE(done.value("exists").toBool());
    EXPECT_EQ(done.value("groupid").toString(), "100");
    EXPECT_EQ(done.value("extra").toObject().value("from").toString(), "page");
    EXPECT_EQ(readAll(target).size(), 2 << 20);
    EXPECT_TRUE(manager()->IsAllTasksStopped());

    EXPECT_EQ(manager()->Open(id), Manager::kOk);
    // An unknown id has its own answer, different from the kInvalidTaskStatus given above for a
    // known task in the wrong state.
    EXPECT_EQ(manager()->Open(-99), Manager::kInvalidTaskId);
    // Only the file is deleted. The task stays in the list, and its exists member follows the
    // disk.
    EXPECT_EQ(manager()->RemoveFile(id), Manager::kOk);
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_FALSE(task(id).value("exists").toBool());
}

TEST_F(NimbokitTasksTest, UploadEventsCarryTheStoredRecord) {
    login();
    const QString local = dir_ + "/a.txt";
    writeAll(local, QByteArray(200000, 'u'));
    long id = 0;
    // The parent path uses backslashes, as in \docs\, and must still lead to the docs folder of
    // the service. Here the group is passed as a string, where the downloads pass a number.
    ASSERT_EQ(manager()->AddUploadTask(QJsonObject{{"filepath", local}, {"groupid", "100"}, {"parentid", "0"},
                                                   {"parentpath", "\\docs\\"}},
                                       &id),
              Manager::kOk);
    ASSERT_TRUE(waitForState(id, "complete")) << state(id).toStdString();
    const QStringList states = statesOf(id, "UploadUpdated");
    EXPECT_EQ(states.first(), "in_queue");
    EXPECT_TRUE(states.contains("prepare"));
    const QJsonObject done = task(id);
    // docs/a.txt exists: the name check stored it under a free name.
    EXPECT_EQ(done.value("fname").toString(), "a(1).txt");
    // Two names are kept apart: fname is the name stored in the cloud, a(1).txt, and filename is
    // the local one, a.txt. The exist_fname flag tells that they differ because the name was
    // taken.
    EXPECT_TRUE(done.value("exist_fname").toBool());
    EXPECT_EQ(done.value("filename").toString(), "a.txt");
    EXPECT_EQ(done.value("fileid").toString(), fileId("docs/a(1).txt"));
    EXPECT_EQ(done.value("fsize").toDouble(), 200000);
    EXPECT_EQ(done.value("userAcl").toObject().value("delete_").toInt(), 1);
    // The upload is complete, so these refusals are about the kind of task and not its state.
    EXPECT_EQ(manager()->Open(id), Manager::kInvalidTaskType);
    EXPECT_EQ(manager()->Show(id), Manager::kInvalidTaskType);
}

TEST_F(NimbokitTasksTest, PauseThenResumeCompletesTheDownload) {
    login();
    // At full speed the download could finish before Pause is called.
    manager()->SetConfig(QJsonObject{{"downloadspeed", 64}});
    long id = 0;
    const QString target = dir_ + "/paused.bin";
    ASSERT_EQ(manager()->AddDownloadTask(QJsonObject{{"filepath", target}, {"fileid", fileId("big/two.bin")},
                                                     {"groupid", 100}},
                                         &id),
              Manager::kOk);
    ASSERT_TRUE(waitForState(id, "in_progress"));
    ASSERT_EQ(manager()->Pause(id), Manager::kOk);
    // No events are processed between Pause and these checks, so the state, the error type and the
    // event must all be in place when Pause returns.
    EXPECT_EQ(state(id), "interrupted");
    EXPECT_EQ(task(id).value("errortype").toString(), "USER_CANCELED");
    EXPECT_EQ(statesOf(id, "DownloadUpdated").last(), "interrupted");
    // Resumed before the paused transfer has reported its end: that late end must not
    // touch the new transfer.
    manager()->SetConfig(QJsonObject{{"downloadspeed", 0}});
    // The answer is kNotImplemented although the task is queued again, as the next line shows. A
    // caller can't read this code as "nothing happened".
    EXPECT_EQ(manager()->Resume(id), Manager::kNotImplemented);
    EXPECT_EQ(state(id), "in_queue");
    // The USER_CANCELED left by the pause has to go, or the running task would still look failed.
    EXPECT_FALSE(task(id).contains("errortype"));
    ASSERT_TRUE(waitForState(id, "complete")) << state(id).toStdString();
    EXPECT_EQ(readAll(target).size(), 2 << 20);
    // Both transfers have ended by now, the paused one included, so the state read next shows that
    // its late end did not overwrite "complete".
    EXPECT_TRUE(waitForAllStopped());
    EXPECT_EQ(state(id), "complete");
    EXPECT_EQ(manager()->Resume(-77), Manager::kInvalidTaskId);
}

TEST_F(NimbokitTasksTest, ErasingARunningTaskTellsThePagesAtOnceAndStopsIt) {
    login();
    manager()->SetConfig(QJsonObject{{"downloadspeed", 64}});
    long id = 0;
    ASSERT_EQ(manager()->AddDownloadTask(QJsonObject{{"filepath", dir_ + "/erased.bin"},
                                                     {"fileid", fileId("big/two.bin")}, {"groupid", 100}},
                                         &id),
              Manager::kOk);
    ASSERT_TRUE(waitForState(id, "in_progress"));
    ASSERT_EQ(manager()->Erase(QJsonObject{{"id", static_cast<double>(id)}}), Manager::kOk);
    const QList<QJsonObject> erased = eventsOf(id, "DownloadErased");
    ASSERT_EQ(erased.size(), 1);
    // The whole object is compared: pages get the id and the type, 0 for a download, and nothing
    // else, since the task can no longer be searched for.
    EXPECT_EQ(erased.first(), (QJsonObject{{"id", static_cast<double>(id)}, {"type", 0}}));
    EXPECT_TRUE(task(id).isEmpty());
    // The task is gone from the list while its transfer is still ending. The manager must go on
    // counting it, or a caller waiting for a full stop would leave too early.
    EXPECT_FALSE(manager()->IsAllTasksStopped());
    EXPECT_TRUE(waitForAllStopped());
    // The part already downloaded must not stay behind under the target name.
    EXPECT_FALSE(QFileInfo::exists(dir_ + "/erased.bin"));
    EXPECT_EQ(manager()->Pause(id), Manager::kInvalidTaskId);
}

// A conversion whose download is stopped by the sign-out ends in its failure handling,
// which goes on after the manager has let go of the erased task.
TEST_F(NimbokitTasksTest, SignOutDuringAConversionDownloadStopsItCleanly) {
    login();
    manager()->SetConfig(QJsonObject{{"downloadspeed", 64}});
    // The file is the large one so that its download can be caught in progress; the .qor name
    // comes from fname alone. No id is asked for, so it is read back through Search.
    ASSERT_EQ(manager()->AddConvertTandemoDocTask(QJsonObject{{"fname", "two.qor"}, {"groupid", "100"},
                                                              {"parentid", "0"}, {"fileid", fileId("big/two.bin")}}),
              Manager::kOk);
    QJsonArray all;
    manager()->Search(QJsonObject(), all);
    ASSERT_EQ(all.size(), 1);
    const long id = static_cast<long>(all[0].toObject().value("id").toDouble());
    // Kept now because the task can't be looked up after the sign-out.
    const QString tempFile = all[0].toObject().value("filepath").toString();
    ASSERT_TRUE(waitForState(id, "in_progress"));
    manager()->OnLogout();
    EXPECT_TRUE(task(id).isEmpty());
    EXPECT_TRUE(waitForAllStopped());
    // The whole temporary folder has to go, not just the file in it.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(tempFile).absolutePath()));
    // The erased task's last events have been delivered.
    QCoreApplication::processEvents();
    // A conversion reports under the upload event names, even when it is stopped in its download
    // step. One event only: the late failure handling must not announce it again.
    EXPECT_EQ(eventsOf(id, "UploadErased").size(), 1);
}

TEST_F(NimbokitTasksTest, CancelByFilterStopsTheMatchingTasksOnly) {
    login();
    manager()->SetConfig(QJsonObject{{"downloadspeed", 32}});
    long slow = 0, done = 0;
    // Five bytes finish quickly even at this low speed, which gives one complete task beside a
    // running one.
    ASSERT_EQ(manager()->AddDownloadTask(QJsonObject{{"filepath", dir_ + "/a.txt"}, {"fileid", fileId("docs/a.txt")},
                                                     {"groupid", 100}},
                                         &done),
              Manager::kOk);
    ASSERT_TRUE(waitForState(done, "complete"));
    ASSERT_EQ(manager()->AddDownloadTask(QJsonObject{{"filepath", dir_ + "/slow.bin"},
                                                     {"fileid", fileId("big/two.bin")}, {"groupid", 100}},
                                         &slow),
              Manager::kOk);
    ASSERT_TRUE(waitForState(slow, "in_progress"));
    // Two keys: a filter, not an id lookup. No task is complete with the slow one's id.
    manager()->Cancel(QJsonObject{{"id", static_cast<double>(slow)}, {"state", "complete"}});
    EXPECT_EQ(state(slow), "in_progress");
    // The state filter has to leave the finished task alone; it is checked below to be still
    // complete.
    manager()->Cancel(QJsonObject{{"state", "in_progress"}});
    EXPECT_EQ(state(slow), "interrupted");
    EXPECT_EQ(state(done), "complete");
    QJsonArray all;
    ASSERT_EQ(manager()->Search(QJsonObject(), all), Manager::kOk);
    ASSERT_EQ(all.size(), 2);
    // The first task got -1 and the second -2, so the later one leads the list.
    EXPECT_EQ(all[0].toObject().value("id").toDouble(), slow);  // ascending ids: newest first
    EXPECT_TRUE(waitForAllStopped());
}

TEST_F(NimbokitTasksTest, AnInjectedFaultEndsTheTransferWithOneFailure) {
    login();
    // A negative answer would mean the fault was not taken, and the download would then succeed.
    ASSERT_GE(cloud_->addFault(callFault("downloadFile", "status", 0)), 0);
    long id = 0;
    QSignalSpy failures(manager(), &Manager::eventRaised);
    ASSERT_EQ(manager()->AddDownloadTask(QJsonObject{{"filepath", dir_ + "/f.txt"}, {"fileid", fileId("docs/a.txt")},
                                                     {"groupid", 100}},
                                         &id),
              Manager::kOk);
    ASSERT_TRUE(waitForState(id, "interrupted"));
    // Give a second final call every chance to arrive.
    ASSERT_TRUE(waitForAllStopped());
    QCoreApplication::processEvents();
    EXPECT_EQ(statesOf(id, "DownloadUpdated").count("interrupted"), 1);
    EXPECT_EQ(statesOf(id, "DownloadUpdated").count("complete"), 0);
    EXPECT_EQ(task(id).value("errortype").toString(), "SERVER_ERROR");
    EXPECT_FALSE(task(id).value("errormsg").toString().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir_ + "/f.txt"));
    // Restarted once the fault is gone, it completes.
    cloud_->clearFaults();
    // Restart picks the task by filter and keeps its id, so the same id can be waited for again.
    EXPECT_EQ(manager()->Restart(QJsonObject{{"state", "interrupted"}}), Manager::kOk);
    ASSERT_TRUE(waitForState(id, "complete"));
    EXPECT_EQ(readAll(dir_ + "/f.txt"), "hello");
}

TEST_F(NimbokitTasksTest, TaskBuildsFromThePagesJson) {
    login();
    // One row gives a call, the code it must answer and the members to compare. Other members of
    // the built task are not looked at.
    struct Case {
        const char* what;
        std::function<long(long*)> add;
        long code;
        QJsonObject expected;  // members the built task must carry
    };
    const QString local = dir_ + "/n.qor";
    // The file really exists, so the upload row can fail only for its missing parentid.
    writeAll(local, "doc");
    const Case cases[] = {
        {"download without filepath",
         [&](long* id) { return manager()->AddDownloadTask(QJsonObject{{"fileid", 5}}, id); }, Manager::kParamMissing,
         {}},
        {"download without groupid",
         [&](long* id) {
             // With groupid absent and a fileid of "x" that is not a number, both become "0" and
             // the task is still built. Only filepath is required of a download.
             return manager()->AddDownloadTask(QJsonObject{{"filepath", dir_ + "/g.txt"}, {"fileid", "x"}}, id);
         },
         Manager::kOk, QJsonObject{{"groupid", "0"}, {"fileid", "0"}, {"historyfileid", ""}, {"type", 0}}},
        {"upload without parentid",
         [&](long* id) { return manager()->AddUploadTask(QJsonObject{{"filepath", local}, {"groupid", "100"}}, id); },
         Manager::kParamMissing, {}},
    };
    for (const Case& c : cases) {
        // For the refused rows nothing is expected, so the member loop below has no rounds.
        long id = 0;
        EXPECT_EQ(c.add(&id), c.code) << c.what;
        const QJsonObject built = task(id);
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            EXPECT_EQ(built.value(it.key()), it.value()) << c.what << " " << it.key().toStdString();
        }
    }
    // The ending picks the name: .qor becomes .doc and .qcs becomes .xls. The match is
    // case-sensitive, so n.QOR stays as it is, like any name with another ending.
    EXPECT_EQ(KNimboKitUploadTandemoDocTask::TandemoName("n.qor"), "n.doc");
    EXPECT_EQ(KNimboKitUploadTandemoDocTask::TandemoName("t.qcs"), "t.xls");
    EXPECT_EQ(KNimboKitUploadTandemoDocTask::TandemoName("n.QOR"), "n.QOR");
    EXPECT_EQ(KNimboKitUploadTandemoDocTask::TandemoName("plain.txt"), "plain.txt");
}

TEST_F(NimbokitTasksTest, CollaborativeDocumentsFailClearlyAndLeaveNoTemporaryFolder) {
    login();
    const QString local = dir_ + "/n.qor";
    writeAll(local, "doc");
    long before = 0;
    ASSERT_EQ(manager()->AddUploadTandemoDocTask(QJsonObject{{"filepath", local}, {"groupid", "100"}, {"parentid", "0"}}),
              Manager::kOk);
    // The "../" in fname must not lead out of the temporary folder: the file name checked below is
    // plain note.qor.
    ASSERT_EQ(manager()->AddConvertTandemoDocTask(QJsonObject{{"fname", "../note.qor"}, {"groupid", "100"},
                                                              {"parentid", "0"}, {"fileid", fileId("docs/note.qor")}}),
              Manager::kOk);
    QJsonArray all;
    manager()->Search(QJsonObject(), all);
    ASSERT_EQ(all.size(), 2);
    // Newest first: the conversion was added second, so it is at index 0 and the upload at index
    // 1.
    const long convert = static_cast<long>(all[0].toObject().value("id").toDouble());
    const long upload = static_cast<long>(all[1].toObject().value("id").toDouble());
    EXPECT_EQ(all[1].toObject().value("filename").toString(), "n.doc");
    const QString tempFile = all[0].toObject().value("filepath").toString();
    EXPECT_EQ(QFileInfo(tempFile).fileName(), "note.qor");
    EXPECT_TRUE(tempFile.startsWith(QDir::tempPath()));
    // Both kinds end the same way, though the upload starts from a local file and the conversion
    // has to download its document first.
    for (long id : {upload, convert}) {
        ASSERT_TRUE(waitForState(id, "interrupted"));
        EXPECT_EQ(task(id).value("errortype").toString(), "NOT_SUPPORTED");
    }
    EXPECT_TRUE(waitForAllStopped());
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(tempFile).absolutePath()));
    (void)before;
}

TEST_F(NimbokitTasksTest, SecurityDocumentConversionsReportFailureAndCancel) {
    login();
    // Other tests upload through the same service, and the zero count of requestUpload at the end
    // must cover this test alone.
    cloud_->counters(true);
    const QString local = dir_ + "/plain.doc";
    writeAll(local, "plain text");
    const QJsonObject args{{"filepath", local}, {"groupid", "100"}, {"parentid", "0"}};
    ASSERT_EQ(manager()->AddUploadSecurityDocTask(args), Manager::kOk);
    ASSERT_EQ(manager()->AddUploadSecurityDocTask(args), Manager::kOk);
    // The second is cancelled while its conversion runs.
    ASSERT_EQ(manager()->Cancel(QJsonObject{{"id", -2}}), Manager::kOk);
    ASSERT_EQ(manager()->AddConvertSecurityDocTask(QJsonObject{{"fname", "a.doc"}, {"groupid", "100"},
                                                               {"parentid", "0"}, {"fileid", fileId("docs/a.txt")}}),
              Manager::kOk);
    // Refused for its missing parentid and fileid before a task is built, so it uses up no id.
    ASSERT_EQ(manager()->AddConvertSecurityDocTask(QJsonObject{{"fname", "a.doc"}, {"groupid", "100"}}),
              Manager::kParamMissing);
    // Taken from KSDS by its error code, so the test follows the name if it changes. The test host
    // has no service address, which is the failure meant here.
    const QString noService = KSDS::ErrorName(E_API_SERVER_CONFIG_ERROR);
    ASSERT_TRUE(waitForAllStopped());
    // The ids follow the order of adding: -1 and -2 are the uploads, -3 the conversion. The
    // cancelled one must report "cancel" and not the conversion's own error.
    EXPECT_EQ(state(-1), "interrupted");
    EXPECT_EQ(task(-1).value("errortype").toString(), noService);
    EXPECT_EQ(state(-2), "interrupted");
    EXPECT_EQ(task(-2).value("errortype").toString(), "cancel");
    EXPECT_EQ(task(-2).value("errormsg").toString(), "cancel on convert!");
    // The conversion kind downloaded the file into a folder of its own, then failed to
    // convert it; the folder is gone with the task's end.
    EXPECT_EQ(state(-3), "interrupted");
    EXPECT_EQ(task(-3).value("errortype").toString(), noService);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(task(-3).value("filepath").toString()).absolutePath()));
    // A document that could not be converted must never be sent to the cloud as it is.
    EXPECT_EQ(cloud_->count("requestUpload"), 0);
}

TEST_F(NimbokitTasksTest, DownloadFolderTargetsAreUniqueAndStayInsideTheFolder) {
    login();
    manager()->SetConfig(QJsonObject{{"downloadspeed", 1}});
    // The first element lands in batch/sub/a.txt and its twin becomes "a (1).txt", though neither
    // file is on disk yet. The third loses all its ".." parts and stays in batch as escape.txt.
    // The fourth has no fileid and makes no task, so three remain.
    const QJsonArray elements{
        QJsonObject{{"path", "/sub/"}, {"fname", "a.txt"}, {"fileid", fileId("docs/a.txt")}, {"groupid", 100}},
        QJsonObject{{"path", "/sub/"}, {"fname", "a.txt"}, {"fileid", fileId("docs/a.txt")}, {"groupid", 100}},
        QJsonObject{{"path", "/../../"}, {"fname", "../escape.txt"}, {"fileid", fileId("docs/a.txt")}, {"groupid", 100}},
        QJsonObject{{"path", ""}, {"fname", "skipped.txt"}},
    };
    ASSERT_EQ(manager()->AddDownloadFolderTask(dir_ + "/batch", elements), Manager::kOk);
    QJsonArray all;
    manager()->Search(QJsonObject(), all);
    ASSERT_EQ(all.size(), 3);
    QStringList targets;
    for (const QJsonValue& t : all) targets << t.toObject().value("filepath").toString();
    // Search lists the newest first. After sorting, "a (1).txt" comes before "a.txt" because a
    // space sorts before a dot.
    targets.sort();
    EXPECT_EQ(targets, (QStringList{dir_ + "/batch/escape.txt", dir_ + "/batch/sub/a (1).txt",
                                    dir_ + "/batch/sub/a.txt"}));
    manager()->EraseAll();
    EXPECT_TRUE(waitForAllStopped());
}

TEST_F(NimbokitTasksTest, UploadFolderKeepsTheFolderStructure) {
    login();
    writeAll(dir_ + "/pics/one.txt", "1");
    writeAll(dir_ + "/pics/deeper/two.txt", "2");
    // The name of the chosen folder becomes part of the cloud path: with parent 0, one.txt is
    // stored as pics/one.txt and the nested file as pics/deeper/two.txt.
    ASSERT_EQ(manager()->AddUploadFolderTask(dir_ + "/pics", QJsonObject{{"groupid", "100"}, {"parentid", "0"}}),
              Manager::kOk);
    QJsonArray all;
    manager()->Search(QJsonObject(), all);
    ASSERT_EQ(all.size(), 2);
    for (const QJsonValue& value : all) {
        const long id = static_cast<long>(value.toObject().value("id").toDouble());
        // Both uploads must be complete before the service is asked for the content.
        ASSERT_TRUE(waitForState(id, "complete")) << state(id).toStdString();
    }
    std::string bytes;
    EXPECT_TRUE(cloud_->content(kGroup, "pics/one.txt", &bytes));
    EXPECT_EQ(bytes, "1");
    EXPECT_TRUE(cloud_->content(kGroup, "pics/deeper/two.txt", &bytes));
    EXPECT_EQ(bytes, "2");
}

// Needs no service, session or library: the answers come from the config object built from a main
// address and an agent.
TEST(NimbokitConfig, AnswersTheSdkAsksFor) {
    KNimboConfig config("https://main.example", "agent/1");
    EXPECT_EQ(config.mainUrl(), "https://main.example");
    EXPECT_EQ(config.apiUrl(), "https://main.example");
    EXPECT_EQ(config.securityDocUrl(), "https://main.example/securitydoc");
    EXPECT_EQ(config.accountUrl(), "https://main.example/account");
    // rfind with position 0 looks only at the start of the string, so this is a prefix test. The
    // host itself is left open.
    EXPECT_EQ(config.partnerInvokeUrl().rfind("https://", 0), 0u);
    EXPECT_NE(config.partnerInvokeUrl().find("/partner/invoke/usable"), std::string::npos);
    EXPECT_EQ(config.openApiUrl().rfind("https://", 0), 0u);
    // The services host gets the session with the SDK's calls: never plain http.
    EXPECT_EQ(config.valueAddedUrl().rfind("https://", 0), 0u);
    EXPECT_EQ(config.userAgent(), "agent/1");
    EXPECT_EQ(config.productId(), "pc-qorwork");
    EXPECT_EQ(config.channel(), "");
    EXPECT_FALSE(config.isBeta());
    EXPECT_EQ(config.versionCode(), 0);
}

TEST(NimbokitTaskProgress, ABurstOfProgressGivesOneUpdate) {
    // The task is made without a manager, so the test can call its callback directly and decide
    // the timing. The unique_ptr owns it.
    std::unique_ptr<KNimboKitDownloadTask> task(
        KNimboKitDownloadTask::Create(-1, QJsonObject{{"filepath", "/tmp/none"}}));
    ASSERT_TRUE(task);
    QSignalSpy updates(task.get(), &KNimboKitTask::updated);
    ASSERT_TRUE(task->Start());
    // Ten reports from 100 to 1000 out of 1000 arrive with no event loop turn in between, faster
    // than updates are meant to go out.
    for (int i = 1; i <= 10; ++i) task->DownloadCallback()->onProgress(1000, i * 100);
    EXPECT_GE(updates.size(), 1);
    // Two are allowed, not exactly one, which leaves room for one more update besides the first.
    EXPECT_LE(updates.size(), 2);
    // Holding back updates must not hold back the numbers: the task already knows the last value,
    // 1000, even if no signal has carried it.
    EXPECT_EQ(task->Json().value("bytesReceived").toDouble(), 1000);
    EXPECT_EQ(task->Json().value("state").toString(), "in_progress");
    // A cancelled task ignores progress still on its way.
    ASSERT_TRUE(task->Cancel());
    // If this were taken, the cancelled task would go back to in_progress.
    task->DownloadCallback()->onProgress(1000, 1000);
    EXPECT_EQ(task->Json().value("state").toString(), "interrupted");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The application object must exist before the tests run, because the spies' waits and the
    // queued signals need its event loop. It comes after InitGoogleTest, which first takes its own
    // flags out of argv.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
