// The cloud SDK against the loopback cloud service: sessions, downloads (current and past
// versions), uploads, cancellation, injected faults and speed limits. Every transfer must
// end with exactly one final callback.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbokit/include/nimbokit/nimbokit.h"
#include "nimbokit/src/transfers.h"
#include "nimbokit/tests/suite_cloud.h"

namespace {

using devcloud::testing::DevCloud;
using devcloud::testing::callFault;
using namespace std::chrono_literals;

// Must agree with the group in the JSON that SetUpTestSuite seeds, and with the tests that write
// "100" out.
constexpr int64_t kGroup = 100;
const std::string kSid = "sid-ann";

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// content mismatch.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file and makes its folders first. The stream is a temporary that closes at
// the end of the statement, so the bytes are written out before a transfer starts to read them.
void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// What a transfer reported; wait() blocks (bounded) until its final call.
struct Record {
    // Guards all fields below, since callbacks arrive on worker threads. Tests read the fields
    // without it once wait() has returned true, as the final call wrote them under this mutex
    // before.
    std::mutex mutex;
    std::condition_variable changed;
    // Counters rather than flags, so that a second final call shows as 2 instead of vanishing.
    int successes = 0;
    int failures = 0;
    int failureCode = 0;
    std::string failureType;
    std::string failureMessage;
    int prepares = 0;
    std::vector<std::pair<double, double>> progress;
    nimbokit::FileInfoV3 file;
    // Latched by progressed() when a report arrives after a success or failure, an order that the
    // callbacks must never show.
    bool sawProgressAfterEnd = false;

    void progressed(double total, double done) {
        std::lock_guard<std::mutex> lock(mutex);
        if (successes + failures > 0) sawProgressAfterEnd = true;
        progress.emplace_back(total, done);
        // Progress wakes waiters too, for waitForProgress(). A thread in wait() then finds its own
        // condition still false and sleeps on.
        changed.notify_all();
    }
    void succeeded() {
        std::lock_guard<std::mutex> lock(mutex);
        ++successes;
        changed.notify_all();
    }
    void failed(int code, const std::string& type, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        ++failures;
        failureCode = code;
        failureType = type;
        failureMessage = message;
        changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 60s) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before sleeping, so a final call that came before wait() is not
        // missed. False means that the limit ran out.
        return changed.wait_for(lock, limit, [this] { return successes + failures > 0; });
    }
    // Tells a test that a transfer has really started, which it needs before it cancels a running
    // one or counts on the others being queued.
    bool waitForProgress(std::chrono::milliseconds limit = 60s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return !progress.empty(); });
    }
};

class Download final : public nimbokit::DownloadCallback {
public:
    Record record;
    void onProgress(double total, double done) override { record.progressed(total, done); }
    void onSuccess() override { record.succeeded(); }
    void onFailure(int code, const std::string& type, const std::string& message) override {
        record.failed(code, type, message);
    }
};

class Upload final : public nimbokit::UploadCallback {
public:
    Record record;
    void onPrepare(bool preparing) override {
        std::lock_guard<std::mutex> lock(record.mutex);
        // Only the announcement with true counts, so a later call with false would not disturb the
        // expected number of 1.
        if (preparing) ++record.prepares;
    }
    void onProgress(double total, double done) override { record.progressed(total, done); }
    void onSuccess(const nimbokit::FileInfoV3& file) override {
        {
            // The record is stored before succeeded() wakes the test, or the test could read an
            // empty one. The inner scope has to end first: succeeded() locks the same mutex, which
            // is not recursive.
            std::lock_guard<std::mutex> lock(record.mutex);
            record.file = file;
        }
        record.succeeded();
    }
    void onFailure(int code, const std::string& type, const std::string& message) override {
        record.failed(code, type, message);
    }
};

class SessionResult final : public nimbokit::SessionCallback {
public:
    Record record;
    nimbokit::Session session;
    void onSuccess(const nimbokit::Session& s) override {
        {
            // Stored first and in its own scope, for the same two reasons as in Upload::onSuccess.
            std::lock_guard<std::mutex> lock(record.mutex);
            session = s;
        }
        record.succeeded();
    }
    void onFailure(int code, const std::string& type, const std::string& message) override {
        record.failed(code, type, message);
    }
};

// Sends main and API requests to the loopback service. The addresses given as empty strings are
// those for which these tests provide no service.
class Urls final : public nimbokit::ServiceUrls {
public:
    explicit Urls(std::string main) : main_(std::move(main)) {}
    std::string mainUrl() override { return main_; }
    std::string apiUrl() override { return main_; }
    std::string partnerInvokeUrl() override { return {}; }
    std::string securityDocUrl() override { return main_ + "/securitydoc"; }
    std::string openApiUrl() override { return {}; }
    std::string valueAddedUrl() override { return {}; }

private:
    std::string main_;
};

// One service and one SDK module for the whole suite: the module is process-wide.
class NimbokitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The three versions of docs/v.txt are listed from oldest to newest, so "first" is the
        // content that the history test expects from the oldest one.
        suite_ = new SuiteCloud(R"([{"group": 100, "path": "docs/a.txt", "content": "hello"},
                                    {"group": 100, "path": "docs/v.txt", "versions": ["first", "second", "third"]}])");
        cloud_ = &suite_->cloud();
        env_ = &suite_->env();
        // Without a service module_ stays null. SetUp then fails each test before its body can use
        // the module.
        if (!suite_->started()) return;
        module_ = GetNimboModule();
        module_->configService()->setServiceUrls(std::make_shared<Urls>(cloud_->url()));
    }
    // Only the service goes. The module is left alone, as its worker pools are made to live as
    // long as the process.
    static void TearDownTestSuite() { delete suite_; }

    void SetUp() override {
        ASSERT_TRUE(suite_->started()) << cloud_->error();
        // Service and module are shared by the whole suite, so faults, thread counts and limits
        // left by the previous test are put back here, not at the end of the test that changed
        // them.
        cloud_->clearFaults();
        // One worker for each direction makes the order certain: a second transfer waits until the
        // first has ended. The cancellation tests depend on it.
        config()->setThreadCount(nimbokit::kDownload, 1);
        config()->setThreadCount(nimbokit::kUpload, 1);
        config()->setDownloadSpeedLimit(0);
        config()->setUploadSpeedLimit(0);
        files_.reset(module_->createFileService());
        // A folder named after the test keeps leftovers of one test out of the directory counts of
        // another.
        dir_ = env_->tmp() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir_);
    }
    // Deleting the file service ends its transfers and waits for their last calls, so none of them
    // reaches into the next test.
    void TearDown() override { files_.reset(); }

    static nimbokit::ConfigService* config() { return module_->configService(); }
    static nimbokit::Session session() { return nimbokit::Session(kSid, "1"); }
    // Gives the file id, which the SDK's calls take. The service's history address in the history
    // test is built with idOf instead.
    static std::string fileId(const std::string& path) { return std::to_string(cloud_->fileIdOf(kGroup, path)); }

    // Starts a download and returns at once with its callback. An empty history asks for the
    // current content, any other value for that past version.
    std::shared_ptr<Download> download(const std::string& path, const std::string& target,
                                       const std::string& history = std::string()) {
        auto callback = std::make_shared<Download>();
        if (history.empty()) {
            files_->download(session(), fileId(path), target, std::to_string(kGroup), callback, "download");
        } else {
            files_->downloadHistory(session(), fileId(path), history, target, std::to_string(kGroup), callback);
        }
        return callback;
    }
    // Starts an upload whose parentPath is followed from parent "0", the group's top folder:
    // {"in", "sub"} stores below in/sub. An empty name leaves the choice to the SDK, which takes
    // the local file's.
    std::shared_ptr<Upload> upload(const std::string& local, const std::string& name,
                                   const std::vector<std::string>& parentPath = {}, bool checkName = true,
                                   const std::string& guid = std::string()) {
        auto callback = std::make_shared<Upload>();
        files_->upload(session(), std::to_string(kGroup), "0", name, guid, local, parentPath, callback, {}, {}, "",
                       checkName, false, "");
        return callback;
    }

    static SuiteCloud* suite_;
    static qor::testing::ScopedTestEnv* env_;
    static DevCloud* cloud_;
    static nimbokit::Module* module_;
    std::unique_ptr<nimbokit::FileService> files_;
    std::string dir_;
};

SuiteCloud* NimbokitTest::suite_ = nullptr;
qor::testing::ScopedTestEnv* NimbokitTest::env_ = nullptr;
DevCloud* NimbokitTest::cloud_ = nullptr;
nimbokit::Module* NimbokitTest::module_ = nullptr;

TEST_F(NimbokitTest, SessionInfoNamesTheUserOrFails) {
    std::unique_ptr<nimbokit::SessionService> sessions(module_->createSessionService());
    auto known = std::make_shared<SessionResult>();
    auto unknown = std::make_shared<SessionResult>();
    // Both requests are started before either is waited for, so each result must find its way to
    // its own callback.
    sessions->getSessionInfo(kSid, known);
    sessions->getSessionInfo("no-such-session", unknown);
    ASSERT_TRUE(known->record.wait());
    ASSERT_TRUE(unknown->record.wait());
    EXPECT_EQ(known->record.successes, 1);
    EXPECT_EQ(known->session.getUserId(), "1");
    EXPECT_EQ(unknown->record.successes, 0);
    EXPECT_EQ(unknown->record.failures, 1);
    EXPECT_EQ(unknown->record.failureCode, nimbokit::kErrorSession);
    // The text comes from errorTypeName, so this also pins the spelling that callers may compare
    // with.
    EXPECT_EQ(unknown->record.failureType, "SESSION_ERROR");
}

TEST_F(NimbokitTest, DownloadsIntoNewFoldersWithProgressAndReplacesTheTarget) {
    // Neither folder exists, so the first attempt cannot create its temporary file, and
    // runDownload has to make the folders and try again.
    const std::string target = dir_ + "/new/deeper/a.txt";
    auto first = download("docs/a.txt", target);
    ASSERT_TRUE(first->record.wait());
    EXPECT_EQ(first->record.successes, 1) << first->record.failureMessage;
    EXPECT_EQ(readFile(target), "hello");
    ASSERT_FALSE(first->record.progress.empty());
    // "hello" has five bytes, and the last report must show both figures at the full size.
    EXPECT_EQ(first->record.progress.back(), std::make_pair(5.0, 5.0));

    // Longer than the new content on purpose: if the old file were overwritten in place without
    // being cut, its tail would remain after "hello".
    writeFile(target, "an older local copy that is longer");
    auto second = download("docs/a.txt", target);
    ASSERT_TRUE(second->record.wait());
    EXPECT_EQ(second->record.successes, 1);
    EXPECT_EQ(readFile(target), "hello");
    // Nothing but the target is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/new/deeper"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(NimbokitTest, TargetsWithNamesOfUpTo255BytesDownload) {
    std::string chinese;
    for (int i = 0; i < 85; ++i) chinese += "同";  // 255 bytes
    // A name of 250 bytes fits by itself but not with the 25 bytes that the temporary name adds.
    // The three-byte characters check that the cut does not fall inside one.
    for (const std::string& name : {std::string(255, 'n'), std::string(250, 'n'), chinese}) {
        SCOPED_TRACE(name.size());
        const std::string target = dir_ + "/long/" + name;
        auto job = download("docs/a.txt", target);
        ASSERT_TRUE(job->record.wait());
        EXPECT_EQ(job->record.successes, 1) << job->record.failureMessage;
        EXPECT_EQ(readFile(target), "hello");
    }
    // One entry for each of the three targets, so no temporary file stayed behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/long"), std::filesystem::directory_iterator()),
              3);
}

TEST_F(NimbokitTest, HistoryDownloadGivesThePastVersion) {
    Json::Value versions = cloud_->call("GET",
                                        "/api/v3/files/" + std::to_string(cloud_->idOf(kGroup, "docs/v.txt")) +
                                            "/histories?groupid=100",
                                        kSid)
                               .json["histories"];
    ASSERT_EQ(versions.size(), 3u);
    // The service lists versions newest first, so the last of the three entries, index 2, is the
    // oldest.
    const std::string oldest = versions[2]["id"].asString();
    auto past = download("docs/v.txt", dir_ + "/v1.txt", oldest);
    // A well-formed id that the file does not have: it passes the number check and is refused by
    // the service, hence the server error and not an invalid argument.
    auto missing = download("docs/v.txt", dir_ + "/none.txt", "699999");
    ASSERT_TRUE(past->record.wait());
    ASSERT_TRUE(missing->record.wait());
    EXPECT_EQ(past->record.successes, 1) << past->record.failureMessage;
    EXPECT_EQ(readFile(dir_ + "/v1.txt"), "first");
    EXPECT_EQ(missing->record.failures, 1);
    EXPECT_EQ(missing->record.failureCode, nimbokit::kErrorServer);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/none.txt"));
    // The calls for the good and the unknown version both went through the history request. No
    // other test here downloads a past version, so the count is exactly these two.
    EXPECT_EQ(cloud_->count("getHistoryDownloadInfo"), 2);
}

TEST_F(NimbokitTest, UploadReportsPrepareProgressAndTheStoredRecord) {
    const std::string local = dir_ + "/report.doc";
    writeFile(local, std::string(300000, 'x'));
    // The folders in/sub do not exist yet, so the name check finds nothing taken and the path is
    // made along with the record. The empty name must become "report.doc", from the local path.
    auto up = upload(local, "", {"in", "sub"}, true, "{GUID-1}");
    ASSERT_TRUE(up->record.wait());
    ASSERT_EQ(up->record.successes, 1) << up->record.failureMessage;
    // Announced once for the whole upload, although it takes several requests.
    EXPECT_EQ(up->record.prepares, 1);
    ASSERT_FALSE(up->record.progress.empty());
    EXPECT_EQ(up->record.progress.back(), std::make_pair(300000.0, 300000.0));
    EXPECT_EQ(up->record.file.fname, "report.doc");
    EXPECT_EQ(up->record.file.fsize, 300000);
    EXPECT_EQ(up->record.file.fileid, fileId("in/sub/report.doc"));
    EXPECT_EQ(up->record.file.groupid, "100");
    EXPECT_EQ(up->record.file.secure_guid, "{GUID-1}");
    // Shows that the rights arrive in the right fields, since fileInfoOf fills them by position.
    EXPECT_EQ(up->record.file.userAcl.delete_, 1);
    std::string stored;
    ASSERT_TRUE(cloud_->content(kGroup, "in/sub/report.doc", &stored));
    EXPECT_EQ(stored, std::string(300000, 'x'));
}

TEST_F(NimbokitTest, NameCheckPicksAFreeNameOtherwiseANewVersion) {
    const std::string local = dir_ + "/a.txt";
    writeFile(local, "new bytes");
    // docs/a.txt is seeded, so the name check has to step aside to a(1).txt and leave the original
    // alone.
    auto checked = upload(local, "a.txt", {"docs"}, true);
    ASSERT_TRUE(checked->record.wait());
    ASSERT_EQ(checked->record.successes, 1) << checked->record.failureMessage;
    EXPECT_EQ(checked->record.file.fname, "a(1).txt");

    // With the check off the same name is sent again, and the service adds a version to the
    // existing file instead of a second file.
    auto over = upload(local, "a.txt", {"docs"}, false);
    ASSERT_TRUE(over->record.wait());
    ASSERT_EQ(over->record.successes, 1);
    EXPECT_EQ(over->record.file.fname, "a.txt");
    std::string stored;
    ASSERT_TRUE(cloud_->content(kGroup, "docs/a.txt", &stored));
    // From here on docs/a.txt no longer holds "hello" for the rest of the suite, so the tests that
    // expect that content have to run before this one.
    EXPECT_EQ(stored, "new bytes");
    EXPECT_EQ(over->record.file.fver, 2);
}

// freeName needs no service, so this runs outside the fixture. The cases cover a free name, a
// first and a second collision, several dots, no dot, and a dot only at the start.
TEST(NimbokitFreeName, NumbersBeforeTheSuffix) {
    struct Case {
        std::string name;
        std::vector<std::string> taken;
        std::string expected;
    } cases[] = {
        {"a.txt", {}, "a.txt"},
        {"a.txt", {"a.txt"}, "a(1).txt"},
        {"a.txt", {"a.txt", "a(1).txt"}, "a(2).txt"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar(1).gz"},
        {"README", {"README"}, "README(1)"},
        {".profile", {".profile"}, ".profile(1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(nimbokit::freeName(c.name, c.taken), c.expected) << c.name;
}

// Breaks each request of a transfer in turn and checks the code that reaches the caller. Cut or
// reset connections must come out as network errors, which failureOf gives for transport codes,
// and refusals by the service as server errors.
TEST_F(NimbokitTest, InjectedFaultsEndWithExactlyOneFailure) {
    const std::string local = dir_ + "/f.txt";
    writeFile(local, "content");
    struct Case {
        const char* call;
        const char* kind;
        bool isUpload;
        int code;
    } cases[] = {
        {"getDownloadInfo", "status", false, nimbokit::kErrorServer},
        {"downloadFile", "status", false, nimbokit::kErrorServer},
        {"downloadFile", "truncate", false, nimbokit::kErrorNetwork},
        {"downloadFile", "reset", false, nimbokit::kErrorNetwork},
        {"requestUpload", "status", true, nimbokit::kErrorServer},
        {"uploadFile_put", "reset", true, nimbokit::kErrorNetwork},
        {"uploadFile_put", "omit", true, nimbokit::kErrorServer},
        {"createFile", "status", true, nimbokit::kErrorServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.kind);
        cloud_->clearFaults();
        // Every request of the call: the HTTP library retries a request once when a reused
        // connection turns out to be closed.
        ASSERT_GE(cloud_->addFault(callFault(c.call, c.kind, 0)), 0);
        // Call and kind together are unique in the table, so a file left by one case cannot pass
        // for the result of another.
        const std::string target = dir_ + "/out-" + c.call + c.kind + ".txt";
        Record* record = nullptr;
        // Owns the callback of either type. Without it nothing here would keep the object alive
        // after the branch ends, and record points into it.
        std::shared_ptr<void> keep;
        if (c.isUpload) {
            auto up = upload(local, std::string("f-") + c.call + c.kind + ".txt");
            record = &up->record;
            keep = up;
        } else {
            auto down = download("docs/a.txt", target);
            record = &down->record;
            keep = down;
        }
        ASSERT_TRUE(record->wait());
        // A late second call would show here, after the next case has run.
        EXPECT_EQ(record->failures, 1);
        EXPECT_EQ(record->successes, 0);
        EXPECT_EQ(record->failureCode, c.code) << record->failureMessage;
        // Says something about the download cases only: an upload never writes to this path.
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // No temporary file is left behind by the failed downloads.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        // The local source of the uploads is the only file that may be left. A leftover temporary
        // name, or a target from any case, would fail here.
        EXPECT_EQ(entry.path().filename(), "f.txt");
    }
}

TEST_F(NimbokitTest, CancelStopsQueuedAndRunningTransfersWithOneFailureEach) {
    // One worker, held up by a stalled download: the second waits in the queue.
    ASSERT_GE(cloud_->addFault(callFault("downloadFile", "stall", 1, 30000)), 0);
    auto running = download("docs/a.txt", dir_ + "/running.txt");
    auto queued = download("docs/a.txt", dir_ + "/queued.txt");
    // The stalled transfer reports progress (zero bytes) while it waits for an answer.
    ASSERT_TRUE(running->record.waitForProgress());
    // The queued one is cancelled first, while the worker is still held. The other way round, the
    // freed worker could start it before its flag was up.
    queued->cancel();
    running->cancel();
    // Much shorter than the usual 60 seconds: a cancelled transfer has to end promptly.
    ASSERT_TRUE(running->record.wait(20s));
    ASSERT_TRUE(queued->record.wait(20s));
    for (Download* d : {running.get(), queued.get()}) {
        EXPECT_EQ(d->record.failures, 1);
        EXPECT_EQ(d->record.successes, 0);
        EXPECT_EQ(d->record.failureCode, nimbokit::kErrorCancelled);
        EXPECT_EQ(d->record.failureType, "USER_CANCELED");
        // Once a transfer has reported its cancellation, no progress may follow.
        EXPECT_FALSE(d->record.sawProgressAfterEnd);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/running.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/queued.txt"));
}

TEST_F(NimbokitTest, DeletingTheFileServiceEndsEveryTransferOnce) {
    ASSERT_GE(cloud_->addFault(callFault("downloadFile", "stall", 1, 30000)), 0);
    std::vector<std::shared_ptr<Download>> downloads;
    // One worker means that the first download runs into the stall while the other two stay in the
    // queue, so the deletion meets both kinds.
    for (int i = 0; i < 3; ++i) downloads.push_back(download("docs/a.txt", dir_ + "/d" + std::to_string(i)));
    ASSERT_TRUE(downloads[0]->record.waitForProgress());
    // The running job gets its cancel flag raised and the queued ones are abandoned. All three
    // must report the same code.
    files_.reset();
    for (const auto& d : downloads) {
        // The service waited for every last call before its deletion returned.
        EXPECT_EQ(d->record.failures, 1);
        EXPECT_EQ(d->record.successes, 0);
        EXPECT_EQ(d->record.failureCode, nimbokit::kErrorCancelled);
    }
}

TEST_F(NimbokitTest, OperationsWithoutARestCallFailClearly) {
    cloud_->counters(true);
    auto imported = std::make_shared<Upload>();
    // The local file is never written, yet the answer is "not supported" and not a file error, so
    // the refusal comes before any look at the path.
    files_->importDocument(session(), "100", "0", "a.doc", dir_ + "/a.doc", imported, false);
    const std::string local = dir_ + "/m.txt";
    // The file exists here, so the upload could succeed if the list with "7" were ignored. The
    // failure can then only come from that argument.
    writeFile(local, "m");
    auto mentioned = std::make_shared<Upload>();
    files_->upload(session(), "100", "0", "m.txt", "", local, {}, mentioned, {"7"}, {}, "", true, false, "");
    ASSERT_TRUE(imported->record.wait());
    ASSERT_TRUE(mentioned->record.wait());
    for (Record* r : {&imported->record, &mentioned->record}) {
        EXPECT_EQ(r->failures, 1);
        EXPECT_EQ(r->failureCode, nimbokit::kErrorNotSupported);
        EXPECT_EQ(r->failureType, "NOT_SUPPORTED");
    }
    // Refused before the first upload request, so nothing was reserved at the service.
    EXPECT_EQ(cloud_->count("requestUpload"), 0);
}

TEST_F(NimbokitTest, RefusedArgumentsFailWithoutARequest) {
    cloud_->counters(true);
    auto badId = std::make_shared<Download>();
    // The number ends at the "x", and parseId accepts only a text that is a number from start to
    // end.
    files_->download(session(), "12x", dir_ + "/x", "100", badId, "download");
    auto relative = std::make_shared<Download>();
    // The file id is good, so the missing leading slash is the only thing left to refuse.
    files_->download(session(), fileId("docs/a.txt"), "relative/x", "100", relative, "download");
    auto noSession = std::make_shared<Download>();
    // A default-made session has an empty id. Ids and path are valid, since those are checked
    // before the session.
    files_->download(nimbokit::Session(), fileId("docs/a.txt"), dir_ + "/y", "100", noSession, "download");
    auto missingFile = std::make_shared<Upload>();
    files_->upload(session(), "100", "0", "", "", dir_ + "/absent", {}, missingFile, {}, {}, "", true, false, "");
    for (Record* r : {&badId->record, &relative->record, &noSession->record, &missingFile->record}) {
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->failures, 1);
    }
    EXPECT_EQ(badId->record.failureCode, nimbokit::kErrorInvalidArgument);
    EXPECT_EQ(relative->record.failureCode, nimbokit::kErrorInvalidArgument);
    EXPECT_EQ(noSession->record.failureCode, nimbokit::kErrorSession);
    EXPECT_EQ(missingFile->record.failureCode, nimbokit::kErrorLocalFile);
    // The local file is looked up before onPrepare, so a missing one must not announce a start.
    EXPECT_EQ(missingFile->record.prepares, 0);
    EXPECT_TRUE(cloud_->counters(false).empty() || cloud_->count("getDownloadInfo") == 0);
}

// Loose: the limit may only make transfers slower, so the bound is a fraction of the
// ideal time and a loaded machine only adds to it.
TEST_F(NimbokitTest, SpeedLimitsSlowTransfersDown) {
    const std::string bytes(768 * 1024, 's');
    // 768 KiB at the limit of 256 set below gives the ideal time of three seconds. The bound is
    // half of that.
    ASSERT_GE(cloud_->putFile(kGroup, "big/limited.bin", bytes), 0);
    const std::string local = dir_ + "/up.bin";
    writeFile(local, bytes);

    // With one worker and one transfer the whole limit goes to this job. More running jobs would
    // each get a share.
    config()->setDownloadSpeedLimit(256);
    const auto downStart = std::chrono::steady_clock::now();
    auto down = download("big/limited.bin", dir_ + "/limited.bin");
    ASSERT_TRUE(down->record.wait());
    const auto downTime = std::chrono::steady_clock::now() - downStart;
    EXPECT_EQ(down->record.successes, 1);
    EXPECT_EQ(readFile(dir_ + "/limited.bin"), bytes);
    EXPECT_GE(downTime, 1500ms);  // ideal 3 s
    // A body of many writes also ends with its whole size as the last progress.
    const double size = static_cast<double>(bytes.size());
    ASSERT_FALSE(down->record.progress.empty());
    EXPECT_EQ(down->record.progress.back(), std::make_pair(size, size));

    config()->setUploadSpeedLimit(256);
    const auto upStart = std::chrono::steady_clock::now();
    // Uploads and downloads are limited separately, so the download limit still in force does not
    // count here.
    auto up = upload(local, "up.bin", {"big"}, false);
    ASSERT_TRUE(up->record.wait());
    const auto upTime = std::chrono::steady_clock::now() - upStart;
    EXPECT_EQ(up->record.successes, 1) << up->record.failureMessage;
    // The same half of the ideal three seconds as for the download.
    EXPECT_GE(upTime, 1500ms);
}

TEST_F(NimbokitTest, SeveralWorkersRunTransfersSideBySide) {
    // With two workers, a second download completes while the first is held up.
    config()->setThreadCount(nimbokit::kDownload, 2);
    cloud_->counters(true);
    ASSERT_GE(cloud_->addFault(callFault("downloadFile", "stall", 1, 30000)), 0);
    auto held = download("docs/a.txt", dir_ + "/held.txt");
    // The held request has reached the service (and taken the one stall) before the next.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Bounded polling: if the request never arrives, the loop ends after 30 seconds and the
    // assertion below reports it.
    while (cloud_->count("downloadFile") < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(cloud_->count("downloadFile"), 1);
    // The stall was good for one request and is used up, so this download can only be delayed by
    // waiting for a worker. With a single worker it would wait behind the held one.
    auto free = download("docs/a.txt", dir_ + "/free.txt");
    ASSERT_TRUE(free->record.wait());
    EXPECT_EQ(free->record.successes, 1);
    // Proves that the two overlapped: the first is still open although the second has finished.
    EXPECT_EQ(held->record.successes + held->record.failures, 0);
    // Ends the held transfer now instead of letting the test sit out the stall.
    held->cancel();
    ASSERT_TRUE(held->record.wait());
    EXPECT_EQ(held->record.failureCode, nimbokit::kErrorCancelled);
}

}  // namespace
