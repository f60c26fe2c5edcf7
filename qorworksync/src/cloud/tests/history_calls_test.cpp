// The version-history calls: what they send, and how they read canned answers.

#include <gtest/gtest.h>
#include <json/json.h>

#include "platform/testing/test_env.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/cloud/tests/recording_server.h"

using namespace qorsync;

namespace {

// Used as the session id in all of this file's calls, so the expected cookie is "qor_sid=sid-1".
const std::string kSid = "sid-1";

// SetUp points the connection at the loopback server before each test body. Members are destroyed
// in reverse order, so conn_ goes before the server it talks to.
class HistoryCallsTest : public ::testing::Test {
protected:
    void SetUp() override { conn_.setBaseUrls(server_.url()); }

    qor::testing::ScopedTestEnv env_;
    RecordingServer server_;
    CloudConnection conn_;
};

TEST_F(HistoryCallsTest, TheListSendsItsQueryInOrder) {
    // A negative offset and a count of zero or less are left out of the query, while offset 0 is
    // sent. So {5, -3} gives offset=5 with no count, and {-1, 0} leaves just the group.
    const struct {
        int offset;
        int count;
        const char* target;
    } cases[] = {
        {0, 200, "/api/v3/files/1001/histories?groupid=100&offset=0&count=200"},
        {-1, 0, "/api/v3/files/1001/histories?groupid=100"},
        {5, -3, "/api/v3/files/1001/histories?groupid=100&offset=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // only() gives an empty request unless exactly one was recorded, so the previous case's
        // request has to go first.
        server_.forget();
        std::vector<CloudFile> list;
        (void)conn_.listHistories(kSid, 100, 1001, c.offset, c.count, list);  // the request is checked
        const SeenRequest seen = server_.only();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.header("Cookie"), "qor_sid=" + kSid);
    }
}

TEST_F(HistoryCallsTest, TheListReadsTheVersionsNewestFirstAndTheServersVerdict) {
    // Listing puts an error status before most verdicts: a 403 with permissionDenied is
    // kSyncHttpError here, while recoverHistory reads the same answer as kSyncPermissionDenied. A
    // reply without "histories" is an empty list, not an error.
    const struct {
        const char* name;
        int status;
        const char* body;
        int result;
        size_t versions;
    } cases[] = {
        {"two versions", 200,
         R"({"result": "ok", "histories": [{"id": 700002, "fileid": 1001, "groupid": 100, "fname": "b.txt",
             "mtime": 1700000100}, {"id": 700001, "fileid": 1001, "groupid": 100, "fname": "a.txt",
             "mtime": 1700000000}]})",
         kSyncOk, 2},
        {"file gone, answered with 200", 200, R"({"result": "fileNotExist"})", kSyncFileNotFound, 0},
        {"refused", 403, R"({"result": "permissionDenied"})", kSyncHttpError, 0},
        {"not JSON", 200, "<html>", kSyncInvalidJson, 0},
        {"no list", 200, R"({"result": "ok"})", kSyncOk, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.answer(c.status, c.body);
        std::vector<CloudFile> list;
        EXPECT_EQ(conn_.listHistories(kSid, 100, 1001, 0, 200, list), c.result);
        // Must be fatal, because the checks below index into the list.
        ASSERT_EQ(list.size(), c.versions);
        if (c.versions == 2) {
            // The canned reply already has the newer version (mtime 1700000100) first, so this
            // shows that the order of the reply is kept.
            EXPECT_EQ(list[0].id, 700002);
            EXPECT_EQ(list[0].fname, "b.txt");
            EXPECT_EQ(list[1].id, 700001);
            EXPECT_EQ(list[1].fileid, 1001);
            EXPECT_EQ(list[1].groupid, 100);
            EXPECT_EQ(list[1].mtime, 1700000000);
        }
    }
}

TEST_F(HistoryCallsTest, RestorePostsTheGroupAndReadsTheRecord) {
    server_.answer(200, R"({"result": "ok", "id": 1001, "fileid": 1001, "fname": "a.txt", "fver": 3})");
    CloudFile file;
    EXPECT_EQ(conn_.recoverHistory(kSid, 100, 1001, 700001, &file), kSyncOk);
    const SeenRequest seen = server_.only();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/v3/files/1001/histories/700001/recover?groupid=100");
    // Compared as exact text, so the three-space indentation of the JSON writer counts. The group
    // is sent twice, in the query and in the body.
    EXPECT_EQ(seen.body, "{\n   \"groupid\" : 100\n}");
    EXPECT_EQ(file.fver, 3);

    // A verdict in the body decides whatever the status; the status counts when there is none, as
    // in the 502 case. Passing nullptr for the record is allowed.
    const struct {
        const char* name;
        int status;
        const char* body;
        int result;
    } cases[] = {
        {"empty body", 200, "", kSyncInvalidJson},
        {"refused", 403, R"({"result": "permissionDenied"})", kSyncPermissionDenied},
        {"gone", 404, R"({"result": "fileNotExist"})", kSyncFileNotFound},
        {"other verdict", 500, R"({"result": "serverError"})", kSyncServerError},
        {"error status without a verdict", 502, R"({"msg": "bad gateway"})", kSyncHttpError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.answer(c.status, c.body);
        EXPECT_EQ(conn_.recoverHistory(kSid, 100, 1001, 700001, nullptr), c.result);
    }
}

TEST_F(HistoryCallsTest, TransportFailuresAreReportedAsSuch) {
    CloudConnection nowhere;
    nowhere.setBaseUrls("http://127.0.0.1:1");
    std::vector<CloudFile> list;
    // The transport's own error code is added to kSyncHttpTransportBase, so a result from the base
    // upwards means that no HTTP answer was obtained.
    EXPECT_GE(nowhere.listHistories(kSid, 100, 1001, 0, 200, list), kSyncHttpTransportBase);
    EXPECT_TRUE(list.empty());
    EXPECT_GE(nowhere.recoverHistory(kSid, 100, 1001, 700001, nullptr), kSyncHttpTransportBase);
}

}  // namespace
