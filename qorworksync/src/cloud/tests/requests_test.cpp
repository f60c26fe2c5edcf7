// What CloudConnection sends, and how it reads canned answers, checked against a
// recording server on loopback.

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/fs/fault_fs.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/cloud/tests/recording_server.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/tests/process_logger.h"

using namespace qorsync;

namespace {

const std::string kSid = "sid-1";

// Comparing parsed values makes member order and spacing irrelevant. Text that fails to parse
// becomes a string value, which cannot equal an expected object, so the comparison fails instead
// of throwing.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, &value, &errors) ? value : Json::Value("<not json>");
}

// Each test gets its own server and connection, joined in SetUp. The connection is declared last
// and so destroyed first, while its server still exists.
class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override { conn_.setBaseUrls(server_.url()); }

    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string, so callers that look for the absence of something must first make sure there
    // was content.
    std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    qor::testing::ScopedTestEnv env_;
    RecordingServer server_;
    CloudConnection conn_;
};

// The target is compared as literal text, so parameter order and percent-encoding matter; the body
// is compared as parsed JSON, so there they do not.
struct CallCase {
    const char* name;
    std::function<int(CloudConnection&)> call;
    const char* method;
    const char* target;
    const char* body;  // JSON the request carries; nullptr: no body
};

TEST_F(RequestsTest, EachCallSendsItsRequestLineQueryAndBody) {
    // The server gives its default {"result": "ok"} to all of these. Some calls cannot fill their
    // record from that, but the request has been recorded by then, so the loop ignores what the
    // calls return.
    const CallCase cases[] = {
        {"getUserInfo", [](CloudConnection& c) { UserInfo u; return c.getUserInfo(kSid, u); },
         "GET", "/api/v3/userinfo", nullptr},
        {"getGroupInfo", [](CloudConnection& c) { GroupInfo g; return c.getGroupInfo(kSid, 100, g); },
         "GET", "/api/v3/groups/100?include=false", nullptr},
        {"listFiles as the engine pages",
         [](CloudConnection& c) {
             // The default reply has no "files" array, which listFiles reports as
             // kSyncInvalidJson; the fixed 0 keeps that result out of the case.
             std::vector<CloudFile> l;
             (void)c.listFiles(kSid, 100, 0, 50, 50, "", "", "", "all", l);  // the request is checked
             return 0;
         },
         "GET", "/api/v3/groups/100/files?parentid=0&offset=50&count=50&filter=all", nullptr},
        {"listFiles with every option",
         [](CloudConnection& c) {
             // Compared with the case above, the empty filter disappears from the query and the
             // three options that were empty appear, in the order orderby, order, exts.
             std::vector<CloudFile> l;
             (void)c.listFiles(kSid, 100, 7, 0, 10, "name", "asc", "doc", "", l);  // the request is checked
             return 0;
         },
         "GET", "/api/v3/groups/100/files?parentid=7&offset=0&count=10&orderby=name&order=asc&exts=doc",
         nullptr},
        {"getFileInfo", [](CloudConnection& c) { CloudFile f; return c.getFileInfo(kSid, 100, 1001, f); },
         "GET", "/api/v3/groups/100/files/1001", nullptr},
        {"getDownloadInfo",
         [](CloudConnection& c) { DownloadInfo d; return c.getDownloadInfo(kSid, 100, 1001, false, "zd4", d); },
         "GET", "/api/v3/groups/100/files/1001/download?isblocks=false&store=zd4&action=download", nullptr},
        {"getDownloadInfo without store",
         [](CloudConnection& c) { DownloadInfo d; return c.getDownloadInfo(kSid, 100, 1001, true, "", d); },
         "GET", "/api/v3/groups/100/files/1001/download?isblocks=true&action=download", nullptr},
        {"getGroupEvents",
         [](CloudConnection& c) { GroupEvents e; return c.getGroupEvents(kSid, 100, 0, 1234567, e); },
         "GET", "/api/cooper/groups/100/sync?parentid=0&utime=1234567", nullptr},
        {"requestUpload encodes the name",
         [](CloudConnection& c) {
             // The space becomes %20, not '+', and the three UTF-8 bytes E5 86 B2 become
             // %E5%86%B2, while '~' and '.' stay as they are.
             Json::Value r;
             return c.requestUpload(kSid, 100, 5, 12, "a b\xE5\x86\xB2~x.txt", "PUT", "zd4", r);
         },
         "GET",
         "/api/files/upload/request?groupid=100&parentid=5&size=12&name=a%20b%E5%86%B2~x.txt&method=PUT&store=zd4",
         nullptr},
        {"createFile as an upload",
         [](CloudConnection& c) {
             // The store goes into both the query and the body. The empty secure_guid is sent
             // because the optional holds a value; the empty storeid and the file id 0 are left
             // out.
             CloudFile f;
             return c.createFile(kSid, 100, 5, "a.txt", 12, "abc", {"docs", "sub"}, "", 0, "zd4", "", &f);
         },
         "POST", "/api/v3/groups/100/files?store=zd4",
         R"({"parentid": 5, "name": "a.txt", "groupid": 100, "size": 12, "sha1": "abc",
             "parent_path": ["docs", "sub"], "store": "zd4", "secure_guid": ""})"},
        {"createFile of a folder",
         [](CloudConnection& c) {
             // Size 0, the empty sha1 and the nullopt secure_guid are left out, which makes this a
             // folder request. The empty parent path is still sent, as [].
             return c.createFile(kSid, 100, 0, "dir", 0, "", {}, "", 0, "", std::nullopt, nullptr);
         },
         "POST", "/api/v3/groups/100/files", R"({"parentid": 0, "name": "dir", "groupid": 100, "parent_path": []})"},
        {"createFile of a new version",
         [](CloudConnection& c) {
             // A file id other than 0 turns the creation into a new version: 1001 goes into the
             // body together with the storeid "st".
             return c.createFile(kSid, 100, 0, "a", 3, "", {}, "st", 1001, "", std::nullopt, nullptr);
         },
         "POST", "/api/v3/groups/100/files",
         R"({"parentid": 0, "name": "a", "groupid": 100, "size": 3, "parent_path": [], "storeid": "st",
             "fileid": 1001})"},
        {"renameFile",
         [](CloudConnection& c) { CloudFile f; return c.renameFile(kSid, 100, 1001, "new name.txt", f); },
         "PUT", "/api/v3/groups/100/files/1001", R"({"fname": "new name.txt"})"},
        {"deleteFile", [](CloudConnection& c) { return c.deleteFile(kSid, 100, 1001); },
         "DELETE", "/api/v3/groups/100/files/1001", nullptr},
        {"batch move to another group",
         [](CloudConnection& c) { return c.batchMoveOrCopy(kSid, 100, {1, 2}, 7, 200, true); },
         "POST", "/api/v3/groups/100/files/batch/move",
         R"({"fileids": [1, 2], "target_parentid": 7, "target_groupid": 200})"},
        {"batch copy in the group",
         [](CloudConnection& c) { return c.batchMoveOrCopy(kSid, 100, {3}, 0, 0, false); },
         "POST", "/api/v3/groups/100/files/batch/copy", R"({"fileids": [3], "target_parentid": 0})"},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the second case would leave two requests recorded, and only() would return
        // an empty one.
        server_.forget();
        c.call(conn_);
        const SeenRequest seen = server_.only();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.header("Cookie"), "qor_sid=" + kSid);
        EXPECT_EQ(seen.header("Accept"), "application/json,*/*");
        // The header carries the host without the port, although the address has one. libcurl by
        // default would add a port that is not the scheme's standard one.
        EXPECT_EQ(seen.header("Host"), "127.0.0.1");
        if (c.body) {
            EXPECT_EQ(parse(seen.body), parse(c.body));
            EXPECT_EQ(seen.header("Content-Type"), "application/json");
            // The Origin is the whole base address, port included, unlike the Host header above.
            EXPECT_EQ(seen.header("Origin"), server_.url());
        } else {
            EXPECT_EQ(seen.body, "");
        }
    }
}

TEST_F(RequestsTest, RequestBodiesAreIndentedUtf8Text) {
    CloudFile file;
    (void)conn_.renameFile(kSid, 1, 2, "\xE5\x86\xB2\xE7\xAA\x81.txt", file);  // the request is checked
    EXPECT_EQ(server_.only().body, "{\n   \"fname\" : \"\xE5\x86\xB2\xE7\xAA\x81.txt\"\n}");
}

TEST_F(RequestsTest, FileInfoOfTheMissingIdSendsNothing) {
    CloudFile file;
    // A stale id shows that the record is reset even though the call is refused before a request
    // is made.
    file.id = 5;
    EXPECT_EQ(conn_.getFileInfo(kSid, 100, kMissingId, file), kSyncInvalidArguments);
    EXPECT_EQ(file.id, kMissingId);
    EXPECT_EQ(file.fileid, kMissingId);
    EXPECT_TRUE(server_.seen().empty());
}

// One canned answer, the call that reads it and the code the call must return.
struct ResultCase {
    const char* name;
    int status;
    const char* body;
    std::function<int(CloudConnection&)> call;
    int expected;
};

// Two ways of reading an answer are pinned here. getFileInfo lets an error status win over the
// body, except for fileNotExist, which is reported as such at 404 and at 200 alike. The other
// calls let a verdict in the body win, even "ok" with status 500, and fall back to the status when
// the body has none.
TEST_F(RequestsTest, ResultsCombineTransferAndServerVerdicts) {
    auto fileInfo = [](CloudConnection& c) { CloudFile f; return c.getFileInfo(kSid, 1, 2, f); };
    auto downloadInfo = [](CloudConnection& c) { DownloadInfo d; return c.getDownloadInfo(kSid, 1, 2, false, "", d); };
    auto upload = [](CloudConnection& c) { Json::Value r; return c.requestUpload(kSid, 1, 0, 1, "a", "PUT", "", r); };
    // The null record pointer is accepted; here just the returned code matters.
    auto create = [](CloudConnection& c) { return c.createFile(kSid, 1, 0, "a", 0, "", {}, "", 0, "", {}, nullptr); };
    auto rename = [](CloudConnection& c) { CloudFile f; return c.renameFile(kSid, 1, 2, "b", f); };
    auto remove = [](CloudConnection& c) { return c.deleteFile(kSid, 1, 2); };
    auto move = [](CloudConnection& c) { return c.batchMoveOrCopy(kSid, 1, {2}, 0, 0, true); };
    // A reply without a "files" array is kSyncInvalidJson even when its result is "ok", but a
    // refusal in the same place is reported as the refusal. An empty array is a valid, empty
    // folder.
    auto list = [](CloudConnection& c) {
        std::vector<CloudFile> l;
        return c.listFiles(kSid, 1, 0, 0, 50, "", "", "", "all", l);
    };
    // The result is read loosely in one way and strictly in another: "OK" in capitals counts as
    // success, while a number such as 403 is a server error, not a missing verdict. An empty
    // string counts as no verdict, so the status decides.
    const ResultCase cases[] = {
        {"get of a 404 is an HTTP error", 404, R"({"result": "notFound"})", fileInfo, kSyncHttpError},
        // Only the service's "no such file" means the item is gone.
        {"file info: no such file", 404, R"({"result": "fileNotExist"})", fileInfo, kSyncFileNotFound},
        {"file info: no such file in a 200", 200, R"({"result": "fileNotExist"})", fileInfo, kSyncFileNotFound},
        {"file info: 503 with a result", 503, R"({"result": "serverError"})", fileInfo, kSyncHttpError},
        {"file info: 404 without result", 404, R"({})", fileInfo, kSyncHttpError},
        {"get of a non-JSON body", 200, "<html>", fileInfo, kSyncInvalidJson},
        {"get of an empty body", 200, "", fileInfo, kSyncInvalidJson},
        {"download info: server result beats HTTP error", 404, R"({"result": "fileNotExist"})", downloadInfo,
         kSyncFileNotFound},
        {"download info: HTTP error without result", 502, R"({})", downloadInfo, kSyncHttpError},
        {"upload request refused", 200, R"({"result": "quotaExceeded", "msg": "full"})", upload, kSyncServerError},
        {"request of a 500 with result ok", 500, R"({"result": "ok"})", create, kSyncOk},
        {"create refused", 403, R"({"result": "permissionDenied"})", create, kSyncPermissionDenied},
        {"rename conflict", 409, R"({"result": "fileNameConflict"})", rename, kSyncFilenameConflict},
        {"rename of a non-JSON body", 200, "oops", rename, kSyncInvalidJson},
        {"delete ok", 200, R"({"result": "OK"})", remove, kSyncOk},
        {"delete of a missing file", 404, R"({"result": "fileNotExist"})", remove, kSyncFileNotFound},
        {"move refused", 200, R"({"result": "permissionDenied"})", move, kSyncPermissionDenied},
        {"delete refused with a numeric result", 403, R"({"result": 403})", remove, kSyncServerError},
        {"rename refused with a numeric result", 200, R"({"result": 403})", rename, kSyncServerError},
        {"move refused with a numeric result", 200, R"({"result": 403})", move, kSyncServerError},
        // An error status whose body gives no verdict is the HTTP error, not a success.
        {"delete answered 500 without result", 500, R"({})", remove, kSyncHttpError},
        {"delete answered 404 with a message only", 404, R"({"msg": "gone"})", remove, kSyncHttpError},
        {"rename answered 403 with an empty result", 403, R"({"result": ""})", rename, kSyncHttpError},
        {"move answered 502 without result", 502, R"({"error": "bad gateway"})", move, kSyncHttpError},
        {"create answered 500 without result", 500, R"({"id": 3})", create, kSyncHttpError},
        {"upload request answered 503 without result", 503, R"({})", upload, kSyncHttpError},
        {"list without files but ok", 200, R"({"result": "ok"})", list, kSyncInvalidJson},
        {"list without files, refused", 200, R"({"result": "permissionDenied"})", list, kSyncPermissionDenied},
        {"list with files not an array", 200, R"({"files": {}})", list, kSyncInvalidJson},
        {"list of an empty folder", 200, R"({"files": []})", list, kSyncOk},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // answer() replaces the status and body together, so nothing of the previous case's reply
        // remains.
        server_.answer(c.status, c.body);
        EXPECT_EQ(c.call(conn_), c.expected);
    }
}

TEST_F(RequestsTest, RecordsAreReadAsEachCallSays) {
    server_.answer(404, R"({"result": "fileNotExist", "id": 9, "fileid": 9, "fname": "x"})");
    CloudFile file;
    EXPECT_EQ(conn_.getFileInfo(kSid, 1, 9, file), kSyncFileNotFound);
    EXPECT_EQ(file.fname, "x");  // read even when the call failed

    // The 404 answer set above is still in force. The preset values show what a failed call does
    // to the record: id goes from 5 to 0, while avatar, which the reply does not mention, stays.
    UserInfo user;
    user.id = 5;
    user.avatar = "kept";
    EXPECT_EQ(conn_.getUserInfo(kSid, user), kSyncHttpError);
    EXPECT_EQ(user.id, 0);
    EXPECT_EQ(user.avatar, "kept");

    server_.answer(200, R"({"result": "ok", "files": [{"id": 1, "fname": "a"}, {"id": 2, "fname": "b"}]})");
    std::vector<CloudFile> list;
    ASSERT_EQ(conn_.listFiles(kSid, 1, 0, 0, 50, "", "", "", "all", list), kSyncOk);
    // Fatal, since the next check indexes the second element.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].fname, "b");

    // A refused creation still fills the record, so a caller must go by the returned code and not
    // by whether an id came back.
    server_.answer(200, R"({"result": "fileNameConflict", "id": 3})");
    CloudFile created;
    EXPECT_EQ(conn_.createFile(kSid, 1, 0, "a", 0, "", {}, "", 0, "", {}, &created), kSyncFilenameConflict);
    EXPECT_EQ(created.id, 3);

    // The download record is filled from the nested "fileinfo" object, not from the top level of
    // the reply.
    server_.answer(200, R"({"result": "ok", "fileinfo": {"url": "https://s/1", "sha1": "h"}})");
    DownloadInfo info;
    EXPECT_EQ(conn_.getDownloadInfo(kSid, 1, 2, false, "zd4", info), kSyncOk);
    EXPECT_EQ(info.url, "https://s/1");
}

TEST_F(RequestsTest, TransportPrimitives) {
    // get: a 404 whose body is JSON gives an HTTP error and still fills the reply.
    server_.answer(404, R"({"result": "notFound"})");
    Json::Value reply;
    // get sends the cookie header even for an empty session id, as "qor_sid=" with nothing after
    // it. request, checked below, leaves the header out in that case.
    EXPECT_EQ(conn_.get(server_.url() + "/x", "", reply), kSyncHttpError);
    EXPECT_EQ(reply["result"].asString(), "notFound");
    EXPECT_EQ(server_.only().header("Cookie"), "qor_sid=");

    // request: an empty body and no method is a GET without a cookie for an empty sid;
    // response headers come back lower-cased without their line ending.
    server_.forget();
    server_.answer(500, R"({"result": "ok"})");
    HeaderMap headers;
    // The body's "ok" outweighs the 500 here, whereas get, above, reported the error status.
    EXPECT_EQ(conn_.request(server_.url() + "/y", "", Json::Value(Json::objectValue), reply, &headers), kSyncOk);
    EXPECT_EQ(server_.only().method, "GET");
    EXPECT_FALSE(server_.only().hasHeader("Cookie"));
    EXPECT_EQ(headers["content-type"], "application/json");
    // {"result": "ok"} is 16 characters long. The comparison would fail if the line ending were
    // still attached to the value.
    EXPECT_EQ(headers["content-length"], "16");
}

TEST_F(RequestsTest, RepliesPastTheirBoundEndTheTransfer) {
    TransferLimits limits;
    // The bound applies to the whole reply, not to the padding alone. The text around the padding
    // takes 27 bytes, so the two replies below are 927 and 5027 bytes long, one on each side of
    // 1000.
    limits.maxReplyBytes = 1000;
    conn_.setTransferLimits(limits);
    // The source file and the upload address serve the third call, which sends a body but reads
    // its reply under the same bound.
    const std::string source = env_.tmp() + "/up.bin";
    std::ofstream(source) << "x";
    Json::Value info;
    info["upload_url"] = server_.url() + "/storage/upload/abc";
    const std::function<int(Json::Value&)> calls[] = {
        [&](Json::Value& r) { return conn_.get(server_.url() + "/x", kSid, r); },
        [&](Json::Value& r) { return conn_.request(server_.url() + "/x", kSid, Json::Value(), r); },
        [&](Json::Value& r) { return conn_.uploadFile_put(kSid, 1, qor::u16(source), info, r); },
    };
    for (const std::string& pad : {std::string(900, 'x'), std::string(5000, 'x')}) {
        server_.answer(200, R"({"result": "ok", "pad": ")" + pad + "\"}");
        // Testing the padding alone is enough, because with the 27 bytes around it the shorter
        // reply still stays under 1000.
        const bool fits = pad.size() < limits.maxReplyBytes;
        for (const auto& call : calls) {
            // The reply starts as a number, so isObject() tells whether the call stored a parsed
            // answer in it.
            Json::Value reply(5);
            // libcurl ends a transfer with error 23 when its write callback does not accept the
            // data, so an overlong reply surfaces as a transport failure and not as invalid JSON.
            EXPECT_EQ(call(reply), fits ? kSyncOk : kSyncHttpTransportBase + 23 /* WRITE_ERROR */) << pad.size();
            EXPECT_EQ(reply.isObject(), fits);
        }
    }
}

TEST_F(RequestsTest, DownloadWritesTheBodyOnlyForA200) {
    const std::string target = env_.tmp() + "/a.bin";
    std::ofstream(target) << "an older and longer content";
    const std::string content(100000, 'z');
    server_.answer(200, content, "application/octet-stream");
    // Fatal, because the first failing status below relies on this download having left a file at
    // the target.
    ASSERT_EQ(conn_.downloadFile(server_.url() + "/storage/1", kSid, qor::u16(target)), kSyncOk);
    EXPECT_EQ(readFile(target), content);
    EXPECT_EQ(server_.only().header("Cookie"), "qor_sid=" + kSid);

    // At the first status the target still holds the finished download, so this also shows that a
    // failed download removes an earlier file of that name. Callers cannot count on the old
    // content surviving.
    for (int status : {404, 500, 302}) {
        SCOPED_TRACE(status);
        server_.answer(status, R"({"result": "fileNotExist"})");
        EXPECT_EQ(conn_.downloadFile(server_.url() + "/storage/1", kSid, qor::u16(target)), kSyncHttpError);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // With an empty body no data arrives at all, and still no empty file may be left behind.
    server_.answer(404, "");
    EXPECT_EQ(conn_.downloadFile(server_.url() + "/storage/1", kSid, qor::u16(target)), kSyncHttpError);
    EXPECT_FALSE(std::filesystem::exists(target));

    // A target that cannot be created has its own code, distinct from a transport error.
    EXPECT_EQ(conn_.downloadFile(server_.url() + "/storage/1", kSid, qor::u16(env_.tmp() + "/no/such/dir/f")),
              kSyncWriteFileFailed);
}

TEST_F(RequestsTest, SessionCookieGoesOnlyToTheServiceOrigin) {
    server_.answer(200, "data", "application/octet-stream");
    const std::string port = server_.url().substr(server_.url().rfind(':'));
    const std::string target = env_.tmp() + "/f";
    // The download address stays the same throughout; just the configured base changes. Scheme,
    // host and port must all match it for the cookie to go along. localhost counts as another host
    // even though it commonly names the same machine, and an empty base matches nothing.
    const std::pair<std::string, bool> bases[] = {
        {server_.url(), true},
        {"http://localhost" + port, false},        // another host name
        {"https://127.0.0.1" + port, false},       // another scheme
        {"http://127.0.0.1:1", false},             // another port
        {"", false},
    };
    for (const auto& [base, cookie] : bases) {
        SCOPED_TRACE(base);
        server_.forget();
        conn_.setBaseUrls(base);
        // The download itself must succeed in all cases: a foreign origin costs the cookie, not
        // the transfer.
        ASSERT_EQ(conn_.downloadFile(server_.url() + "/storage/9", kSid, qor::u16(target)), kSyncOk);
        EXPECT_EQ(server_.only().hasHeader("Cookie"), cookie);
    }
}

TEST_F(RequestsTest, DownloadRefusesOtherSchemes) {
    const std::string secret = env_.tmp() + "/secret";
    // The source really exists, so the failure can be put down to the scheme and not to a missing
    // file.
    std::ofstream(secret) << "local";
    const std::string target = env_.tmp() + "/copy";
    EXPECT_EQ(conn_.downloadFile("file://" + secret, kSid, qor::u16(target)),
              kSyncHttpTransportBase + 1 /* CURLE_UNSUPPORTED_PROTOCOL */);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(RequestsTest, UploadSendsOneContentLengthBodyWithTheAuthHeaders) {
    const std::string source = env_.tmp() + "/up.bin";
    std::string content(300000, '\0');
    // Since 7 is odd, the low byte runs through all 256 values before repeating: i = 1 gives 7 and
    // i = 37 gives 259, kept as 3. Zero bytes and line endings therefore occur throughout, and a
    // body cut at a zero or converted as text would not match.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    std::ofstream(source, std::ios::binary) << content;

    Json::Value info;
    info["upload_url"] = server_.url() + "/storage/upload/abc";
    info["put_auth"]["X-Qor-Upload-Token"] = "tok";
    // A number is sent as its text, "5".
    info["put_auth"]["A-First"] = 5;
    // An object has no header form, so the entry is skipped while the others are still sent.
    info["put_auth"]["Nested"]["x"] = 1;
    // The line break would let the rest of the value stand as a header of its own. The entry is
    // dropped whole, not shortened, so neither "Injected" nor "Evil" may arrive.
    info["put_auth"]["Injected"] = "v\r\nEvil: 1";
    server_.answer(200, R"({"newfilename": "sha"})");
    Json::Value reply;
    ASSERT_EQ(conn_.uploadFile_put(kSid, 100, qor::u16(source), info, reply), kSyncOk);
    EXPECT_EQ(reply["newfilename"].asString(), "sha");

    const SeenRequest seen = server_.only();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/storage/upload/abc");
    EXPECT_EQ(seen.body, content);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(content.size()));
    // header() returns just one value for a name, so a repeated Content-Length would show only in
    // the count.
    EXPECT_EQ(seen.headers.count("Content-Length"), 1u);
    EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
    // libcurl may add "Expect: 100-continue" to larger uploads and then hold back the body while
    // it waits for an answer.
    EXPECT_FALSE(seen.hasHeader("Expect"));
    // The upload goes to the same origin as the service here, yet carries no session cookie: the
    // put_auth entries stand in for it.
    EXPECT_FALSE(seen.hasHeader("Cookie"));
    EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen.header("Origin"), server_.url());
    EXPECT_EQ(seen.header("X-Qor-Upload-Token"), "tok");
    EXPECT_EQ(seen.header("A-First"), "5");
    EXPECT_FALSE(seen.hasHeader("Nested"));
    EXPECT_FALSE(seen.hasHeader("Injected"));
    EXPECT_FALSE(seen.hasHeader("Evil"));
}

// One connection reuses its handle from call to call: nothing of one call's request may
// reach the next.
TEST_F(RequestsTest, ACallCarriesNothingOfTheCallBefore) {
    const std::string source = env_.tmp() + "/up.bin";
    std::ofstream(source, std::ios::binary) << std::string(1000, 'u');
    Json::Value info;
    info["upload_url"] = server_.url() + "/storage/upload/abc";
    info["put_auth"]["X-Qor-Upload-Token"] = "tok";
    int progressCalls = 0;
    // The handler captures a local variable by reference while conn_ outlives the test body, so it
    // has to be detached before the test ends.
    conn_.setProgressHandler([&](int64_t, int64_t, int64_t, int64_t) { ++progressCalls; });
    server_.answer(200, R"({"newfilename": "sha"})");
    Json::Value reply;
    ASSERT_EQ(conn_.uploadFile_put(kSid, 100, qor::u16(source), info, reply), kSyncOk);
    // Proves that the handler was in use; without this, the zero count after the next call would
    // show nothing.
    ASSERT_GT(progressCalls, 0);

    conn_.setProgressHandler(nullptr);
    // Reset after the handler is detached, so any later increase could come only from a handler
    // that was still attached.
    progressCalls = 0;
    server_.forget();
    server_.answer(200, R"({"result": "ok", "fileinfo": {"url": "x"}})");
    DownloadInfo download;
    ASSERT_EQ(conn_.getDownloadInfo(kSid, 100, 5, false, "", download), kSyncOk);
    const SeenRequest seen = server_.only();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/api/v3/groups/100/files/5/download?isblocks=false&action=download");
    EXPECT_EQ(seen.body, "");
    // The upload's token, content type and PUT method are what a reused handle could carry over;
    // the session cookie, absent from the upload, must be back.
    EXPECT_FALSE(seen.hasHeader("X-Qor-Upload-Token"));
    EXPECT_FALSE(seen.hasHeader("Content-Type"));
    EXPECT_EQ(seen.header("Cookie"), "qor_sid=" + kSid);
    EXPECT_EQ(progressCalls, 0);

    // A stopped call leaves a handle the next call can use.
    std::atomic<bool> stop{true};
    // The flag is already set when the call starts, so the transfer is stopped from its first
    // check on. libcurl reports a stop asked for by a callback as error 42.
    conn_.setAbortFlag(&stop);
    EXPECT_EQ(conn_.getDownloadInfo(kSid, 100, 5, false, "", download),
              kSyncHttpTransportBase + 42 /* ABORTED_BY_CALLBACK */);
    // The connection keeps the pointer, so clearing the flag is enough to make the same connection
    // usable again.
    stop = false;
    EXPECT_EQ(conn_.getDownloadInfo(kSid, 100, 5, false, "", download), kSyncOk);
    // The flag is a local of this test and conn_ lives longer, so the pointer must not stay
    // behind.
    conn_.setAbortFlag(nullptr);
}

TEST_F(RequestsTest, UploadFailuresBeforeAndAfterTheTransfer) {
    const std::string source = env_.tmp() + "/up.bin";
    std::ofstream(source) << "x";
    Json::Value info;
    info["upload_url"] = server_.url() + "/storage/upload/abc";
    Json::Value reply;

    EXPECT_EQ(conn_.uploadFile_put(kSid, 1, qor::u16(env_.tmp() + "/missing"), info, reply), kSyncLocalFsError);
    // A directory is no valid source and gives the same code as a missing file.
    EXPECT_EQ(conn_.uploadFile_put(kSid, 1, qor::u16(env_.tmp()), info, reply), kSyncLocalFsError);
    EXPECT_EQ(conn_.uploadFile_put(kSid, 1, qor::u16(source), Json::Value("no object"), reply),
              kSyncInvalidUploadInfo);
    // An object without "upload_url" is as unusable as a value that is no object.
    EXPECT_EQ(conn_.uploadFile_put(kSid, 1, qor::u16(source), Json::Value(Json::objectValue), reply),
              kSyncInvalidUploadInfo);
    // All four failures above are found before anything is sent.
    EXPECT_TRUE(server_.seen().empty());

    server_.answer(200, "");
    EXPECT_EQ(conn_.uploadFile_put(kSid, 1, qor::u16(source), info, reply), kSyncInvalidJson);
    server_.answer(500, R"({"result": "serverError"})");
    // A result in the body makes this kSyncOk even with status 500 and a serverError verdict. The
    // code tells that an answer was received, so a caller has to read the verdict in the reply.
    EXPECT_EQ(conn_.uploadFile_put(kSid, 1, qor::u16(source), info, reply), kSyncOk);
    server_.answer(403, R"({"newfilename": "sha"})");  // an error status without a verdict
    EXPECT_EQ(conn_.uploadFile_put(kSid, 1, qor::u16(source), info, reply), kSyncHttpError);
}

TEST_F(RequestsTest, LocalFileFaultsEndTheTransfer) {
    const std::string target = env_.tmp() + "/down.bin";
    const std::string source = env_.tmp() + "/up.bin";
    // The source is written in full before the faults are set up, so the read failure below comes
    // from the injected fault alone.
    std::ofstream(source) << std::string(100000, 'u');
    Json::Value info;
    info["upload_url"] = server_.url() + "/storage/upload/abc";
    server_.answer(200, std::string(100000, 'd'), "application/octet-stream");

    qor::FaultInjectingFileSystem faults(qor::defaultFileSystem());
    // Declared after the object it points to, so it is destroyed first and the faulty file system
    // is not left in use once it is gone.
    qor::ScopedFileSystem use(&faults);
    // The fault hits the writing of the body, after the target has been opened. It therefore
    // appears as the transfer's write error and not as kSyncWriteFileFailed, and the partial file
    // must be removed.
    faults.failNext(qor::FsOp::Write, target, qor::winerr::DiskFull);
    EXPECT_EQ(conn_.downloadFile(server_.url() + "/storage/1", kSid, qor::u16(target)),
              kSyncHttpTransportBase + 23 /* WRITE_ERROR */);
    EXPECT_FALSE(std::filesystem::exists(target));

    // A source that cannot be read aborts, rather than leaving the server waiting.
    faults.failNext(qor::FsOp::Read, source, qor::winerr::IoDevice);
    Json::Value reply;
    EXPECT_EQ(conn_.uploadFile_put(kSid, 1, qor::u16(source), info, reply),
              kSyncHttpTransportBase + 42 /* ABORTED_BY_CALLBACK */);
}

TEST_F(RequestsTest, SessionIdsStayOutOfTheLog) {
    const std::string secret = "s3cr3t-session-value";
    // The calls cover different ways of failing: an error answer read by a GET and by a POST, then
    // a connection that is never made.
    server_.answer(404, R"({"result": "fileNotExist", "msg": "gone"})");
    CloudFile file;
    EXPECT_EQ(conn_.getFileInfo(secret, 1, 2, file), kSyncFileNotFound);
    EXPECT_EQ(conn_.createFile(secret, 1, 0, "a", 0, "", {}, "", 0, "", "", &file), kSyncFileNotFound);
    UserInfo user;
    CloudConnection unreachable;
    unreachable.setBaseUrls("http://127.0.0.1:1");
    EXPECT_NE(unreachable.getUserInfo(secret, user), kSyncOk);

    const std::string path = Logger::instance().filePath();
    // An empty path would read as an empty log, and the search for the secret would pass without
    // having checked anything.
    ASSERT_FALSE(path.empty());
    const std::string log = readFile(path);
    // Shows that the calls above did reach this log, which gives the missing secret in the next
    // check its meaning.
    EXPECT_NE(log.find("Get response code: 404"), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
}

// Serves an endless body at a modest pace until released: a download that never ends by itself.
class EndlessServer {
public:
    // The port is bound before the thread starts, so url() is right as soon as the constructor
    // returns. The handler runs on the server's threads and shares released_ with release() under
    // the mutex.
    EndlessServer() {
        server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                const std::string chunk(64 * 1024, 'x');
                std::unique_lock<std::mutex> lock(mutex_);
                while (!released_) {
                    // The write may block while the client reads slowly, so the lock is given up
                    // for it; otherwise release() would have to wait just as long.
                    lock.unlock();
                    // A failed write means that the client has gone, which is how the loop ends
                    // after a stopped download.
                    if (!sink.write(chunk.data(), chunk.size())) return false;
                    lock.lock();
                    // The pause holds the pace to at most 64 KiB per 20 ms, about 3 MB a second,
                    // and release() cuts it short through the predicate.
                    wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return released_; });
                }
                return false;
            });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~EndlessServer() {
        // Must come first: a handler still in its loop would keep the server thread from
        // finishing, and join() would wait for it.
        release();
        while (!server_.is_running()) std::this_thread::yield();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Ends the body: a download still running then completes.
    void release() {
        {
            // Setting the flag under the lock keeps the handler from missing the change between
            // testing the predicate and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
};

TEST(Transport, AStopEndsADownloadMidBodyAndRemovesItsFile) {
    qor::testing::ScopedTestEnv env;
    EndlessServer server;
    CloudConnection conn;
    conn.setBaseUrls(server.url());
    std::atomic<bool> stop{false};
    conn.setAbortFlag(&stop);
    const std::string target = env.tmp() + "/endless.bin";
    // The download blocks, so it runs on its own thread while this one watches the file. The
    // destructor of a future from std::async waits for its task to end.
    auto result = std::async(std::launch::async,
                             [&] { return conn.downloadFile(server.url() + "/big", kSid, qor::u16(target)); });
    // Declared after the future and so destroyed before it. If an assertion below leaves the test
    // early, the body is ended first; otherwise the future's destructor could wait for an endless
    // download.
    struct Release {
        EndlessServer& server;
        ~Release() { server.release(); }  // before the future's end waits for the download
    } release{server};

    // Wait (bounded) until bytes have landed in the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code error;
    // On failure file_size returns the largest possible value, which is not below the limit, so
    // the error has to be tested as well to keep waiting while the file does not exist yet. 256
    // KiB is four of the server's chunks, which puts the stop well inside the body.
    while (std::filesystem::file_size(target, error) < 256 * 1024 || error) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        // Doubles as the pause between two looks at the file, and fails at once if the download
        // has ended by itself.
        ASSERT_NE(result.wait_for(std::chrono::milliseconds(10)), std::future_status::ready);
    }
    stop = true;
    // The server has not been released yet, so the end of the download is due to the flag. The
    // bounded wait turns a stop without effect into a failure here.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(result.get(), kSyncHttpTransportBase + 42 /* ABORTED_BY_CALLBACK */);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(RequestsTest, PresignedUploadAddressesStayOutOfTheLog) {
    const std::string source = env_.tmp() + "/up.bin";
    std::ofstream(source) << "x";
    Json::Value info;
    // The secret is part of the query, so a log line quoting the full upload address would reveal
    // it.
    info["upload_url"] = server_.url() + "/storage/upload/abc?signature=pre-signed-secret";
    info["put_auth"]["X-Qor-Upload-Token"] = "upload-token-secret";
    server_.answer(200, R"({"newfilename": "sha"})");
    Json::Value reply;
    // The upload has to succeed, so that the log is examined after a complete transfer and not
    // after an early refusal.
    ASSERT_EQ(conn_.uploadFile_put(kSid, 100, qor::u16(source), info, reply), kSyncOk);
    const std::string path = Logger::instance().filePath();
    ASSERT_FALSE(path.empty());
    const std::string log = readFile(path);
    // The address and the token header are searched for separately, as they could reach the log by
    // different ways.
    EXPECT_EQ(log.find("pre-signed-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("upload-token-secret"), std::string::npos) << log;
}

TEST(Transport, UnreachableServerIsATransportError) {
    // No base address is set, because get takes a complete one.
    CloudConnection conn;
    // Preset so that the last check can show that a transport failure leaves the caller's reply
    // untouched, unlike an error answer with a JSON body, which fills it.
    Json::Value reply(5);
    // Port 1 on loopback refuses at once.
    EXPECT_EQ(conn.get("http://127.0.0.1:1/x", kSid, reply), kSyncHttpTransportBase + 7 /* COULDNT_CONNECT */);
    EXPECT_EQ(reply.asInt(), 5);
}

}  // namespace
