// Every REST call of CloudConnection against the loopback cloud service over HTTPS,
// with its refusals and transport faults.

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

using namespace qorsync;

namespace {

using devcloud::testing::DevCloud;
using devcloud::testing::callFault;
using devcloud::testing::FaultRule;

// These constants must match the ids and sids in the JSON seeded by SetUp. Group 200 is seeded as
// well, as the target of a move between groups.
constexpr int64_t kGroup = 100;
const std::string kSid = "sid-ann";
// This session belongs to a group member with the viewer role, whose deletes and uploads the
// service refuses.
const std::string kViewerSid = "sid-vic";

// CURLcode values the transfers end with.
constexpr int kCurlPartialFile = 18;
// Transport failures reach the caller as kSyncHttpTransportBase plus the CURLcode, so tests add
// these values to the base.
constexpr int kCurlTimedOut = 28;
constexpr int kCurlRecvError = 56;
constexpr int kStopped = kSyncHttpTransportBase + 42 /* ABORTED_BY_CALLBACK */;

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture object for each test, so server state, faults and limits set by
// one test do not carry over through these members. The members are destroyed in reverse order:
// the connection goes first, then the service, and the test environment last.
class DevCloudCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The service has to be running before its URL and CA path are used below. A fatal failure
        // here makes GoogleTest skip the test body.
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        // The "docs" folder has no entry of its own; it comes into being through the paths of its
        // files. The tests rely on these exact contents, for example on b.txt as a taken name and
        // on "hello" being 5 bytes long.
        cloud_.seed(R"({
            "users": [{"id": 1, "name": "Ann", "avatar": "ann.png", "sid": "sid-ann"},
                      {"id": 2, "name": "Vic", "sid": "sid-vic"}],
            "groups": [{"id": 100, "name": "Team", "corpid": 7,
                        "members": [{"id": 1, "role": "owner"}, {"id": 2, "role": "viewer"}]},
                       {"id": 200, "name": "Other", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}],
            "files": [{"group": 100, "path": "docs/a.txt", "content": "hello"},
                      {"group": 100, "path": "docs/b.txt", "content": "second"},
                      {"group": 100, "path": "top.txt", "content": "top"}]})");
        ::setenv("QOR_CA_BUNDLE", cloud_.caPath().c_str(), 1);
        conn_.setBaseUrls(cloud_.url());
        TransferLimits limits;
        // One second of silence ends a transfer, so the stall test finishes quickly. Tests that
        // need slower transfers to survive set their own limits.
        limits.lowSpeedSeconds = 1;
        limits.uploadTimeoutMs = 20000;
        conn_.setTransferLimits(limits);
    }
    // The variable belongs to the whole process and would otherwise still name this service's CA
    // file in the next test.
    void TearDown() override { ::unsetenv("QOR_CA_BUNDLE"); }

    // An item has two different numbers. Listings, file info, moves and deletes take the item id,
    // while renames and download info take the fileid. A path that does not exist gives
    // kMissingId, which the tests use to check that something is gone.
    int64_t id(const std::string& path) { return cloud_.idOf(kGroup, path); }
    int64_t fileId(const std::string& path) { return cloud_.fileIdOf(kGroup, path); }
    // Which arguments matter depends on the kind: "status" uses the status, "omit" the member,
    // "stall" and "trickle" the milliseconds. The ASSERT leaves only this helper when the rule is
    // rejected; the calling test goes on.
    void fault(const std::string& call, const std::string& kind, int status = 0,
               const std::string& result = "", const std::string& member = "", int64_t ms = 0) {
        FaultRule injected;
        injected.call = call;
        injected.kind = kind;
        injected.status = status;
        injected.result = result;
        injected.member = member;
        injected.ms = ms;
        ASSERT_GE(cloud_.addFault(injected), 0) << call << " " << kind;
    }

    qor::testing::ScopedTestEnv env_;
    DevCloud cloud_;
    CloudConnection conn_;
};

TEST_F(DevCloudCallsTest, ReadCallsFillTheirRecords) {
    UserInfo user;
    ASSERT_EQ(conn_.getUserInfo(kSid, user), kSyncOk);
    EXPECT_EQ(user.id, 1);
    EXPECT_EQ(user.avatar, "ann.png");

    GroupInfo group;
    ASSERT_EQ(conn_.getGroupInfo(kSid, kGroup, group), kSyncOk);
    EXPECT_EQ(group.id, kGroup);
    EXPECT_EQ(group.name, "Team");
    EXPECT_EQ(group.corpid, 7);
    EXPECT_EQ(group.creator.id, 1);

    std::vector<CloudFile> root;
    // Parent 0 is the group's root, which holds "docs" and top.txt but not the files inside
    // "docs".
    ASSERT_EQ(conn_.listFiles(kSid, kGroup, 0, 0, 50, "", "", "", "all", root), kSyncOk);
    ASSERT_EQ(root.size(), 2u);
    std::vector<CloudFile> docs;
    ASSERT_EQ(conn_.listFiles(kSid, kGroup, id("docs"), 0, 50, "", "", "", "all", docs), kSyncOk);
    ASSERT_EQ(docs.size(), 2u);
    std::vector<CloudFile> page2;
    // The offset counts entries, not pages: skipping 1 of the 2 files in "docs" leaves 1.
    ASSERT_EQ(conn_.listFiles(kSid, kGroup, id("docs"), 1, 50, "", "", "", "all", page2), kSyncOk);
    ASSERT_EQ(page2.size(), 1u);

    CloudFile file;
    ASSERT_EQ(conn_.getFileInfo(kSid, kGroup, id("docs/a.txt"), file), kSyncOk);
    EXPECT_EQ(file.id, id("docs/a.txt"));
    EXPECT_EQ(file.fileid, fileId("docs/a.txt"));
    // The two numbers must differ, or the test could not notice a call that confuses them.
    EXPECT_NE(file.fileid, file.id);
    EXPECT_EQ(file.parentid, id("docs"));
    EXPECT_EQ(file.fname, "a.txt");
    EXPECT_EQ(file.fsize, 5);
    EXPECT_EQ(file.creator.id, 1);

    DownloadInfo info;
    ASSERT_EQ(conn_.getDownloadInfo(kSid, kGroup, file.fileid, false, "zd4", info), kSyncOk);
    EXPECT_EQ(info.sha1, cloud_.tree(kGroup)["docs/a.txt"].sha1);
    const std::string target = env_.tmp() + "/a.txt";
    // The download uses the URL just handed out by the service, so this also checks that the two
    // calls fit together.
    ASSERT_EQ(conn_.downloadFile(info.url, kSid, qor::u16(target)), kSyncOk);
    EXPECT_EQ(readFile(target), "hello");

    // The counts match the calls made above, which shows that a successful call sends one request
    // and does not repeat it.
    EXPECT_EQ(cloud_.count("getUserInfo"), 1);
    EXPECT_EQ(cloud_.count("listFiles"), 3);
    EXPECT_EQ(cloud_.count("downloadFile"), 1);
}

// The steps form a chain in which later calls use the ids and hash returned by earlier ones, so
// the order matters and most results are checked with ASSERT.
TEST_F(DevCloudCallsTest, UploadCreateRenameCopyMoveDeleteAndTheirEvents) {
    GroupEvents before;
    // This first feed supplies the time from which the changes are requested at the end.
    ASSERT_EQ(conn_.getGroupEvents(kSid, kGroup, 0, 0, before), kSyncOk);
    // The changes below fall into one later second.
    ASSERT_TRUE(cloud_.holdClock(before.utime + 1));

    const std::string source = env_.tmp() + "/new file.txt";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the upload opens the file. It is 11 bytes long, the size announced to requestUpload and
    // createFile below.
    std::ofstream(source) << "fresh bytes";
    Json::Value slot;
    ASSERT_EQ(conn_.requestUpload(kSid, kGroup, id("docs"), 11, "new file.txt", "PUT", "zd4", slot), kSyncOk);
    Json::Value put;
    ASSERT_EQ(conn_.uploadFile_put(kSid, kGroup, qor::u16(source), slot, put), kSyncOk);
    // The service returns the hash of the stored bytes as "newfilename". It is the link between
    // upload and file: createFile passes it on to attach the uploaded content to a name.
    const std::string sha1 = put["newfilename"].asString();
    ASSERT_FALSE(sha1.empty());

    CloudFile created;
    ASSERT_EQ(conn_.createFile(kSid, kGroup, id("docs"), "new file.txt", 11, sha1, {}, "", 0, "zd4", "",
                               &created),
              kSyncOk);
    EXPECT_EQ(created.id, id("docs/new file.txt"));
    EXPECT_EQ(created.fsize, 11);
    EXPECT_EQ(cloud_.tree(kGroup)["docs/new file.txt"].sha1, sha1);

    CloudFile folder;
    // With size 0 and no hash, the service creates a folder instead of a file.
    ASSERT_EQ(conn_.createFile(kSid, kGroup, 0, "Reports", 0, "", {}, "", 0, "", "", &folder), kSyncOk);
    EXPECT_TRUE(cloud_.tree(kGroup)["Reports"].folder);

    CloudFile renamed;
    ASSERT_EQ(conn_.renameFile(kSid, kGroup, created.fileid, "renamed.txt", renamed), kSyncOk);
    EXPECT_EQ(renamed.fname, "renamed.txt");
    // A rename keeps the item id, which is why created.id can still be used for the delete further
    // down.
    EXPECT_EQ(id("docs/renamed.txt"), created.id);

    // The last argument chooses between copy (false) and move (true), and a target group of 0
    // stays within the same group. After the copy, top.txt must exist in both places.
    ASSERT_EQ(conn_.batchMoveOrCopy(kSid, kGroup, {id("top.txt")}, folder.id, 0, false), kSyncOk);
    EXPECT_NE(id("Reports/top.txt"), kMissingId);
    EXPECT_NE(id("top.txt"), kMissingId);
    ASSERT_EQ(conn_.batchMoveOrCopy(kSid, kGroup, {id("docs/a.txt"), id("docs/b.txt")}, folder.id, 0, true),
              kSyncOk);
    EXPECT_NE(id("Reports/a.txt"), kMissingId);
    EXPECT_EQ(id("docs/a.txt"), kMissingId);
    // Parent 0 with group 200 moves the item into the root of the other group.
    ASSERT_EQ(conn_.batchMoveOrCopy(kSid, kGroup, {id("top.txt")}, 0, 200, true), kSyncOk);
    EXPECT_NE(cloud_.idOf(200, "top.txt"), kMissingId);

    ASSERT_EQ(conn_.deleteFile(kSid, kGroup, created.id), kSyncOk);
    EXPECT_EQ(id("docs/renamed.txt"), kMissingId);

    GroupEvents after;
    ASSERT_EQ(conn_.getGroupEvents(kSid, kGroup, 0, before.utime, after), kSyncOk);
    std::vector<int> actions;
    for (const GroupEvent& e : after.events) actions.push_back(e.action);
    // The actions may come in any order and more than once; the test only asks that each of these
    // four appears.
    for (int action : {kEventCreate, kEventRename, kEventMove, kEventDelete}) {
        EXPECT_NE(std::find(actions.begin(), actions.end(), action), actions.end()) << eventActionName(action);
    }
    // The strict comparison can hold because the clock was set one second past the first feed.
    // With a free-running clock, a fast run could finish within the same second.
    EXPECT_GT(after.utime, before.utime);
}

// Each case gets the connection as an argument and returns the engine code, so calls with
// different records and parameters fit into one table.
struct RefusalCase {
    const char* name;
    std::function<int(CloudConnection&)> call;
    int expected;
};

// Three cases pass the wrong one of an item's two numbers and expect kSyncFileNotFound. An unknown
// session gives kSyncHttpError on a get but kSyncServerError on a delete, because the two kinds of
// call report a failed HTTP status differently.
TEST_F(DevCloudCallsTest, ServerRefusalsMapOntoEngineCodes) {
    const int64_t top = id("top.txt");
    const int64_t a = fileId("docs/a.txt");
    const int64_t itemA = id("docs/a.txt");
    const RefusalCase cases[] = {
        {"unknown session on a get", [](CloudConnection& c) { UserInfo u; return c.getUserInfo("nope", u); },
         kSyncHttpError},
        {"unknown session on a delete", [=](CloudConnection& c) { return c.deleteFile("nope", kGroup, top); },
         kSyncServerError},
        {"download info of a missing file",
         [](CloudConnection& c) { DownloadInfo d; return c.getDownloadInfo(kSid, kGroup, 999999, false, "zd4", d); },
         kSyncFileNotFound},
        {"file info of a missing file",
         [](CloudConnection& c) { CloudFile f; return c.getFileInfo(kSid, kGroup, 999999, f); }, kSyncFileNotFound},
        {"rename onto a taken name",
         [=](CloudConnection& c) { CloudFile f; return c.renameFile(kSid, kGroup, a, "b.txt", f); },
         kSyncFilenameConflict},
        {"viewer may not delete", [=](CloudConnection& c) { return c.deleteFile(kViewerSid, kGroup, top); },
         kSyncPermissionDenied},
        {"viewer may not upload",
         [](CloudConnection& c) { Json::Value r; return c.requestUpload(kViewerSid, kGroup, 0, 1, "x", "PUT", "zd4", r); },
         kSyncPermissionDenied},
        {"delete of a missing file", [](CloudConnection& c) { return c.deleteFile(kSid, kGroup, 999999); },
         kSyncFileNotFound},
        {"rename by the item id instead of the fileid",
         [=](CloudConnection& c) { CloudFile f; return c.renameFile(kSid, kGroup, itemA, "z.txt", f); },
         kSyncFileNotFound},
        {"download info by the item id instead of the fileid",
         [=](CloudConnection& c) { DownloadInfo d; return c.getDownloadInfo(kSid, kGroup, itemA, false, "zd4", d); },
         kSyncFileNotFound},
        {"delete by the fileid instead of the item id",
         [=](CloudConnection& c) { return c.deleteFile(kSid, kGroup, a); }, kSyncFileNotFound},
        {"move into a missing folder",
         [=](CloudConnection& c) { return c.batchMoveOrCopy(kSid, kGroup, {top}, 999999, 0, true); },
         kSyncFileNotFound},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(conn_), c.expected);
    }
    // None of the refused deletes and moves may have touched the file. It also matters within the
    // loop, since later cases need the item still in place.
    EXPECT_EQ(id("top.txt"), top);
}

TEST_F(DevCloudCallsTest, StatusFaultsAreHttpErrorsForGetsAndServerResultsForRequests) {
    fault("getFileInfo", "status", 503);
    CloudFile file;
    EXPECT_EQ(conn_.getFileInfo(kSid, kGroup, id("top.txt"), file), kSyncHttpError);
    // The record still holds its defaults, so a failed call cannot be taken for a file that was
    // found.
    EXPECT_EQ(file.id, kMissingId);

    fault("deleteFile", "status", 500);
    EXPECT_EQ(conn_.deleteFile(kSid, kGroup, id("top.txt")), kSyncServerError);
    EXPECT_NE(id("top.txt"), kMissingId);

    // The HTTP status is 200 here and the refusal is only in the body, so the verdict has to be
    // read even when the status reports success.
    fault("renameFile", "result", 200, "permissionDenied");
    CloudFile renamed;
    EXPECT_EQ(conn_.renameFile(kSid, kGroup, fileId("top.txt"), "x.txt", renamed), kSyncPermissionDenied);
}

// A dropped connection ends with the receive error 56 and a body shorter than announced with the
// partial-file error 18. In both cases the caller's records must not show half-read data.
TEST_F(DevCloudCallsTest, ResetsAndTruncatedBodiesAreTransportErrors) {
    fault("listFiles", "reset");
    std::vector<CloudFile> list;
    EXPECT_EQ(conn_.listFiles(kSid, kGroup, 0, 0, 50, "", "", "", "all", list), kSyncHttpTransportBase + kCurlRecvError);
    EXPECT_TRUE(list.empty());

    fault("getGroupInfo", "truncate");
    GroupInfo group;
    EXPECT_EQ(conn_.getGroupInfo(kSid, kGroup, group), kSyncHttpTransportBase + kCurlPartialFile);
    EXPECT_EQ(group.name, "");

    fault("createFile", "reset");
    CloudFile created;
    // The id is preset so that the check below can tell a cleared record from an untouched one: a
    // failed createFile must not leave the old 5 behind.
    created.id = 5;
    EXPECT_EQ(conn_.createFile(kSid, kGroup, 0, "n", 0, "", {}, "", 0, "", "", &created),
              kSyncHttpTransportBase + kCurlRecvError);
    EXPECT_EQ(created.id, kMissingId);

    DownloadInfo info;
    ASSERT_EQ(conn_.getDownloadInfo(kSid, kGroup, fileId("docs/a.txt"), false, "zd4", info), kSyncOk);
    const std::string target = env_.tmp() + "/cut.txt";
    fault("downloadFile", "truncate");
    EXPECT_EQ(conn_.downloadFile(info.url, kSid, qor::u16(target)), kSyncHttpTransportBase + kCurlPartialFile);
    // The bytes that did arrive must not remain under the target name, where they could pass for a
    // complete file.
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The service holds each reply for 30 s, but the fixture's limit of 1 s without progress ends the
// call first. Both a JSON call and a file download are covered.
TEST_F(DevCloudCallsTest, AStalledServerTimesOut) {
    fault("getUserInfo", "stall", 0, "", "", 30000);
    UserInfo user;
    EXPECT_EQ(conn_.getUserInfo(kSid, user), kSyncHttpTransportBase + kCurlTimedOut);

    DownloadInfo info;
    ASSERT_EQ(conn_.getDownloadInfo(kSid, kGroup, fileId("docs/a.txt"), false, "zd4", info), kSyncOk);
    fault("downloadFile", "stall", 0, "", "", 30000);
    const std::string target = env_.tmp() + "/slow.txt";
    EXPECT_EQ(conn_.downloadFile(info.url, kSid, qor::u16(target)), kSyncHttpTransportBase + kCurlTimedOut);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(DevCloudCallsTest, ATricklingServerFailsJsonCallsAtTheirDeadlineNotTransfers) {
    // Two bytes a second: never slow enough for the low-speed rule, which would also end
    // the calls with a time-out.
    constexpr int64_t kByteMs = 500;
    TransferLimits limits;
    // The low-speed limit is moved far beyond the 1.5 s deadline, so a time-out in the cases below
    // can only come from jsonTimeoutMs. At one byte per 500 ms, about 3 bytes arrive before it.
    limits.lowSpeedSeconds = 30;
    limits.jsonTimeoutMs = 1500;
    conn_.setTransferLimits(limits);

    struct TrickleCase {
        const char* call;
        std::function<int()> run;
    };
    const int64_t top = id("top.txt");
    const TrickleCase cases[] = {
        {"getUserInfo", [&] { UserInfo u; return conn_.getUserInfo(kSid, u); }},
        {"listFiles", [&] { std::vector<CloudFile> l; return conn_.listFiles(kSid, kGroup, 0, 0, 50, "", "", "", "all", l); }},
        {"createFile", [&] { CloudFile f; return conn_.createFile(kSid, kGroup, 0, "n", 0, "", {}, "", 0, "", "", &f); }},
        {"deleteFile", [&] { return conn_.deleteFile(kSid, kGroup, top); }},
    };
    for (const TrickleCase& c : cases) {
        SCOPED_TRACE(c.call);
        fault(c.call, "trickle", 0, "", "", kByteMs);
        // Running the call on another thread lets the test put a bound on the wait. If the bound
        // is missed, the future's destructor still waits for the call to end before the test
        // returns.
        auto result = std::async(std::launch::async, c.run);
        // Far below the time the whole reply takes at that rate (30 bytes: 15 s).
        ASSERT_EQ(result.wait_for(std::chrono::seconds(12)), std::future_status::ready);
        EXPECT_EQ(result.get(), kSyncHttpTransportBase + kCurlTimedOut);
    }

    // A download moves at its own pace for as long as it keeps moving.
    DownloadInfo info;
    ASSERT_EQ(conn_.getDownloadInfo(kSid, kGroup, fileId("docs/a.txt"), false, "zd4", info), kSyncOk);
    fault("downloadFile", "trickle", 0, "", "", kByteMs);
    const std::string target = env_.tmp() + "/trickled.txt";
    // The 5 bytes of "hello" take about 2 s or more at this rate, longer than the 1.5 s JSON
    // deadline, so success shows that the deadline is not applied to downloads.
    EXPECT_EQ(conn_.downloadFile(info.url, kSid, qor::u16(target)), kSyncOk);
    EXPECT_EQ(readFile(target), "hello");
}

// `count` copies of `item` joined by ',' between `head` and `tail`.
std::string repeated(const std::string& head, const std::string& item, size_t count, const std::string& tail) {
    std::string text = head;
    // The comma goes before each item but the first, so a count of 0 gives just the head and tail.
    for (size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += item;
    }
    return text + tail;
}

// The limits depend on the call and on the number of values, not on length alone. The long feed
// has 30000 events of 83 bytes with their commas, about 2.5 MB, and is accepted; the feed of
// 200000 empty events is only about 600 KB and is refused.
TEST_F(DevCloudCallsTest, RepliesPastWhatTheirCallCanHoldAreRefused) {
    // An entry with a name of 255 characters and 20 access entries, as an example of a long but
    // acceptable record. The closing "}}" ends first user_acl and then the entry itself.
    const std::string fatFile =
        R"({"id":1001,"fileid":5000000001,"groupid":100,"parentid":0,"fname":")" + std::string(255, 'n') +
        R"(","fsize":5,"ftype":"file","ctime":1,"mtime":2,"store":"zd4","fver":3,"fsha":")" +
        std::string(40, 'a') + R"(","storeid":"s","deleted":false,"secure_guid":"",)" +
        R"("creator":{"id":1,"name":"Ann","avatar":"ann.png"},"modifier":{"id":1,"name":"Ann","avatar":"ann.png"},)" +
        repeated(R"("user_acl":{)", R"("perm":1)", 20, "}}");
    const std::string event = R"({"action":"create","data":"","fileid":5000000001,"groupid":100,"mtime":1700000000})";
    struct BoundCase {
        const char* name;
        const char* call;
        std::string body;
        int expected;
        std::function<int(CloudConnection&)> run;
    };
    // On success the number of entries is returned in place of kSyncOk, so one expected value can
    // stand for either a count or an error code.
    const auto listing = [](CloudConnection& c) {
        std::vector<CloudFile> l;
        const int rc = c.listFiles(kSid, kGroup, 0, 0, 50, "", "", "", "all", l);
        return rc == kSyncOk ? static_cast<int>(l.size()) : rc;
    };
    const auto feed = [](CloudConnection& c) {
        GroupEvents e;
        const int rc = c.getGroupEvents(kSid, kGroup, 0, 0, e);
        return rc == kSyncOk ? static_cast<int>(e.events.size()) : rc;
    };
    const int64_t top = id("top.txt");
    const BoundCase cases[] = {
        // What the calls legitimately hold: a full page of long entries, a long feed.
        {"a full page", "listFiles", repeated(R"({"result":"ok","files":[)", fatFile, 50, "]}"), 50, listing},
        {"a long feed", "getGroupEvents", repeated(R"({"result":"ok","utime":1,"events":[)", event, 30000, "]}"),
         30000, feed},
        // Short texts of many values: each would parse into some 50 times its size.
        {"a page of empty entries", "listFiles", repeated(R"({"result":"ok","files":[)", "{}", 20000, "]}"),
         kSyncReplyRefused, listing},
        {"a page of zeros", "listFiles", repeated("[", "0", 20000, "]"), kSyncReplyRefused, listing},
        {"a feed of empty events", "getGroupEvents",
         repeated(R"({"result":"ok","utime":1,"events":[)", "{}", 200000, "]}"), kSyncReplyRefused, feed},
        {"a delete's result of zeros", "deleteFile", repeated("[", "0", 20000, "]"), kSyncReplyRefused,
         [top](CloudConnection& c) { return c.deleteFile(kSid, kGroup, top); }},
        // A record far longer than any.
        {"a long record", "getFileInfo", R"({"result":"ok","fname":")" + std::string(2 << 20, 'x') + "\"}",
         kSyncReplyRefused, [top](CloudConnection& c) { CloudFile f; return c.getFileInfo(kSid, kGroup, top, f); }},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        FaultRule body = callFault(c.call, "body");
        // For a "body" fault, the result field carries the complete reply text rather than a
        // verdict.
        body.result = c.body;
        ASSERT_GE(cloud_.addFault(body), 0);
        EXPECT_EQ(c.run(conn_), c.expected);
    }
    EXPECT_NE(id("top.txt"), kMissingId);
}

TEST_F(DevCloudCallsTest, AStopEndsStalledTransfersAndLeavesNoFile) {
    // Transfers that would otherwise wait out the 30 s stall (no speed limit ends them).
    TransferLimits patient;
    // The limit has to exceed the 30 s stall, or a time-out could end the transfer before the stop
    // does.
    patient.lowSpeedSeconds = 120;
    conn_.setTransferLimits(patient);
    std::atomic<bool> stop{false};
    // The connection keeps the address of the flag and reads it during calls, so the flag must
    // live until the last call has ended or the pointer has been cleared.
    conn_.setAbortFlag(&stop);

    DownloadInfo info;
    // The download URL and upload slot are fetched while nothing is stalled or stopped, so that
    // each case below exercises only its own call.
    ASSERT_EQ(conn_.getDownloadInfo(kSid, kGroup, fileId("docs/a.txt"), false, "zd4", info), kSyncOk);
    Json::Value slot;
    ASSERT_EQ(conn_.requestUpload(kSid, kGroup, id("docs"), 5, "up.txt", "PUT", "zd4", slot), kSyncOk);
    const std::string source = env_.tmp() + "/up.txt";
    std::ofstream(source) << "bytes";
    const std::string target = env_.tmp() + "/stopped.txt";

    struct StallCase {
        const char* call;
        std::function<int()> run;
    };
    const StallCase cases[] = {
        {"downloadFile", [&] { return conn_.downloadFile(info.url, kSid, qor::u16(target)); }},
        {"uploadFile_put", [&] { Json::Value r; return conn_.uploadFile_put(kSid, kGroup, qor::u16(source), slot, r); }},
        {"listFiles", [&] { std::vector<CloudFile> l; return conn_.listFiles(kSid, kGroup, 0, 0, 50, "", "", "", "all", l); }},
        {"deleteFile", [&] { return conn_.deleteFile(kSid, kGroup, id("top.txt")); }},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.call);
        // The previous case left the flag set, and the call would end at once without it being
        // cleared. The counters are reset too, so that the wait below sees this case's request and
        // not an earlier one.
        stop = false;
        cloud_.counters(true);
        fault(c.call, "stall", 0, "", "", 30000);
        auto result = std::async(std::launch::async, c.run);
        // The stop may only be given once the service has the request. Given earlier, it would
        // test a call that never started, which is the subject of the next test.
        ASSERT_TRUE(qor::testing::eventually([&] { return cloud_.count(c.call) >= 1; }, std::chrono::seconds(20)));
        stop = true;
        // Far below the stall: a transfer that ignored the stop would still be waiting.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        EXPECT_EQ(result.get(), kStopped);
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    // The delete was stopped while the service was still holding it, so the file must still be
    // there.
    EXPECT_NE(id("top.txt"), kMissingId);
}

TEST_F(DevCloudCallsTest, NothingStartsWhileStopped) {
    cloud_.counters(true);
    std::atomic<bool> stop{true};
    conn_.setAbortFlag(&stop);
    const std::string target = env_.tmp() + "/never.txt";
    const std::string source = env_.tmp() + "/src.txt";
    std::ofstream(source) << "bytes";
    Json::Value slot;
    // The slot is written by hand because requestUpload would itself be stopped. With a usable URL
    // in it, the upload ends because of the flag and not because of a bad slot.
    slot["upload_url"] = cloud_.url() + "/upload/1";
    UserInfo user;
    Json::Value reply;
    EXPECT_EQ(conn_.getUserInfo(kSid, user), kStopped);
    EXPECT_EQ(conn_.deleteFile(kSid, kGroup, id("top.txt")), kStopped);
    EXPECT_EQ(conn_.downloadFile(cloud_.url() + "/x", kSid, qor::u16(target)), kStopped);
    EXPECT_EQ(conn_.uploadFile_put(kSid, kGroup, qor::u16(source), slot, reply), kStopped);
    EXPECT_FALSE(std::filesystem::exists(target));
    // The stopped calls must not have reached the service at all, so all counters are still at 0.
    for (const auto& [call, n] : cloud_.counters()) EXPECT_EQ(n, 0) << call;

    // Clearing the flag is enough to make the same connection work again. After
    // setAbortFlag(nullptr) the flag is no longer consulted, so setting it once more has no effect
    // on the last call.
    stop = false;
    EXPECT_EQ(conn_.getUserInfo(kSid, user), kSyncOk);
    conn_.setAbortFlag(nullptr);
    stop = true;
    EXPECT_EQ(conn_.getUserInfo(kSid, user), kSyncOk);
}

// The three calls treat a missing member differently. A listing without "files" is an error,
// because an empty result would look like an empty folder. The other two succeed, and the gap
// shows up in what they return.
TEST_F(DevCloudCallsTest, MissingMembersNeverReadAsAnEmptyListing) {
    fault("listFiles", "omit", 0, "", "files");
    std::vector<CloudFile> list;
    EXPECT_EQ(conn_.listFiles(kSid, kGroup, 0, 0, 50, "", "", "", "all", list), kSyncInvalidJson);
    EXPECT_TRUE(list.empty());

    fault("getDownloadInfo", "omit", 0, "", "fileinfo");
    DownloadInfo info;
    // The old value shows that the record is overwritten: kSyncOk can come with an empty url,
    // which the caller has to check before downloading.
    info.url = "stale";
    EXPECT_EQ(conn_.getDownloadInfo(kSid, kGroup, fileId("docs/a.txt"), false, "zd4", info), kSyncOk);
    EXPECT_EQ(info.url, "");

    fault("requestUpload", "omit", 0, "", "upload_url");
    Json::Value slot;
    ASSERT_EQ(conn_.requestUpload(kSid, kGroup, 0, 1, "x", "PUT", "zd4", slot), kSyncOk);
    const std::string source = env_.tmp() + "/x";
    std::ofstream(source) << "x";
    Json::Value put;
    // The missing upload_url is noticed only here, before anything is sent, as the count of 0
    // confirms.
    EXPECT_EQ(conn_.uploadFile_put(kSid, kGroup, qor::u16(source), slot, put), kSyncInvalidUploadInfo);
    EXPECT_EQ(cloud_.count("uploadFile_put"), 0);
}

TEST_F(DevCloudCallsTest, AnUntrustedServerIsRefused) {
    ::unsetenv("QOR_CA_BUNDLE");
    UserInfo user;
    // Without the CA bundle the service's certificate cannot be verified. The connection picks up
    // the changed variable although it was set up earlier. The TLS handshake fails before any HTTP
    // request is sent, so the session id does not leave the client and the count stays 0.
    EXPECT_EQ(conn_.getUserInfo(kSid, user), kSyncHttpTransportBase + 60 /* PEER_FAILED_VERIFICATION */);
    EXPECT_EQ(cloud_.count("getUserInfo"), 0);
}

}  // namespace
