// Faults, counters, malformed requests, the installation report, restarts.

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tools/devcloud/tests/cloud_world.h"

namespace devcloud::testing {
namespace {

// A file that cannot be opened gives an empty string here, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using CloudControl = CloudWorld;

// Runs one request per fault kind and then a plain listing. A rule with no times set is used once,
// so the listing that follows must come back normal.
TEST_F(CloudControl, EachFaultKindShapesTheAnswer) {
    // The docs folder holds two files. With offset=1 a healthy listing skips the first, a, and
    // returns one entry, which lets the ignoreOffset case show itself by returning two.
    const std::string list = files(100) + "?parentid=" + std::to_string(docs) + "&offset=1&count=50";
    struct Case {
        const char* name;
        // Filled by position: operation, path, kind, status, result text, delay in milliseconds,
        // member name. Later fields need the earlier ones as fillers, as in the omit case, where
        // 0, an empty text and 0 precede "files".
        FaultRule fault;
        std::string method;
        std::string path;
        std::function<void(const HttpResponse&)> check;
    };
    const std::vector<Case> cases = {
        {"status", {"getFileInfo", "", "status", 503}, "GET", file(100, a),
         [](const HttpResponse& r) {
             EXPECT_EQ(r.status, 503);
             EXPECT_EQ(r.json["result"].asString(), "serverError");
         }},
        {"result", {"createFile", "", "result", 0, "fileNameConflict"}, "POST", files(100),
         [](const HttpResponse& r) {
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.json["result"].asString(), "fileNameConflict");
         }},
        {"reset", {"listFiles", "", "reset"}, "GET", list,
         [](const HttpResponse& r) {
             // The connection is dropped before any status line arrives, so the client sees a
             // transport error and the status stays 0.
             EXPECT_EQ(r.curlCode, CURLE_RECV_ERROR);
             EXPECT_EQ(r.status, 0);
         }},
        {"truncate", {"getFileInfo", "", "truncate"}, "GET", file(100, a),
         [](const HttpResponse& r) { EXPECT_EQ(r.curlCode, CURLE_PARTIAL_FILE); }},
        {"omit", {"listFiles", "", "omit", 0, "", 0, "files"}, "GET", list,
         [](const HttpResponse& r) {
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.json["result"].asString(), "ok");
             EXPECT_FALSE(r.json.isMember("files"));
         }},
        {"omit on an error answers 200", {"getFileInfo", "", "omit", 0, "", 0, "msg"}, "GET", file(100, 424242),
         [](const HttpResponse& r) {
             // Leaving out a member also turns the error's HTTP status into 200, so only the
             // "result" text still tells the failure apart.
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.json["result"].asString(), "fileNotExist");
         }},
        {"omit the call's own member", {"getGroupEvents", "", "omit"}, "GET", "/api/cooper/groups/100/sync?utime=1",
         [](const HttpResponse& r) {
             EXPECT_EQ(r.json["result"].asString(), "ok");
             // The rule names no member, so the one left out is the operation's own payload,
             // "events".
             EXPECT_FALSE(r.json.isMember("events"));
         }},
        {"ignoreOffset on histories", {"listHistories", "", "ignoreOffset"}, "GET",
         "/api/v3/files/" + std::to_string(top) + "/histories?groupid=100&offset=1",
         [](const HttpResponse& r) {
             // The file has two versions, listed newest first. With the offset honoured only
             // version 1 would be left; ignored, both come back and version 2 leads.
             ASSERT_EQ(r.json["histories"].size(), 2u);
             EXPECT_EQ(r.json["histories"][0]["fver"].asInt(), 2);
         }},
        {"ignoreOffset", {"listFiles", "", "ignoreOffset"}, "GET", list,
         [this](const HttpResponse& r) {
             ASSERT_EQ(r.json["files"].size(), 2u);
             EXPECT_EQ(r.json["files"][0]["id"].asInt64(), a);
         }},
        {"by path", {"", files(100), "status", 500}, "GET", list,
         [](const HttpResponse& r) { EXPECT_EQ(r.status, 500); }},
        {"by path prefix", {"", "/api/v3/groups/100/*", "status", 502}, "GET", file(100, a),
         [](const HttpResponse& r) { EXPECT_EQ(r.status, 502); }},
    };
    // Taken before the loop so that the final comparison can show that the faulted createFile call
    // added nothing, although its body was a valid request to make "made" in the root.
    const auto before = cloud.tree(100).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted rule gets a positive number; a refused one gives -1. Asserting here keeps a
        // case from running against a server without its fault.
        ASSERT_GT(cloud.addFault(c.fault), 0);
        c.check(ann(c.method, c.path, c.method == "POST" ? R"({"parentid": 0, "name": "made"})" : ""));
        HttpResponse after = ann("GET", list);
        EXPECT_EQ(after.status, 200) << "the fault outlived its one use";
        // Two files minus offset 1 leaves one, so an ignoreOffset rule that was still active would
        // show here as 2.
        EXPECT_EQ(after.json["files"].size(), 1u);
    }
    EXPECT_EQ(cloud.tree(100).size(), before);
}

TEST_F(CloudControl, StallDelaysTheAnswerPastTheClientTimeout) {
    // The stall of 60000 ms is far longer than the client's 300 ms limit, so the timeout must come
    // first even on a slow machine.
    ASSERT_GT(cloud.addFault({"getUserInfo", "", "stall", 0, "", 60000}), 0);
    // Built by hand instead of through ann() because the test needs its own timeoutMs. It
    // therefore has to supply the CA file and the session cookie itself.
    HttpRequest req;
    req.url = cloud.url() + "/api/v3/userinfo";
    req.caPath = cloud.caPath();
    req.headers = {"Cookie: qor_sid=sid-ann"};
    req.timeoutMs = 300;
    EXPECT_EQ(httpRequest(req).curlCode, CURLE_OPERATION_TIMEDOUT);
}

// Stopping the server must not wait for the ten-minute stall, and the process must still exit with
// 0.
TEST_F(CloudControl, StopsCleanlyWhileARequestStalls) {
    ASSERT_GT(cloud.addFault({"getUserInfo", "", "stall", 0, "", 600000}), 0);
    std::thread client([this] { ann("GET", "/api/v3/userinfo"); });
    // Polls until the server has counted the call, for at most 1000 steps of 5 ms, about five
    // seconds. Stopping earlier could end the server before the request reached it, and nothing
    // would be stalled.
    for (int i = 0; i < 1000 && cloud.count("getUserInfo") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(cloud.stop(), 0);
    // Joined after the stop, because it is the stop that frees the client from the stalled
    // request. The thread must be joined before it is destroyed, or the program terminates.
    client.join();
}

TEST_F(CloudControl, FaultsLastTheirTimesOrUntilCleared) {
    FaultRule twice{"getFileInfo", "", "status", 500};
    // Two uses: the first two calls answer 500 and the third is served normally.
    twice.times = 2;
    cloud.addFault(twice);
    std::vector<long> statuses;
    for (int i = 0; i < 3; ++i) statuses.push_back(ann("GET", file(100, a)).status);
    EXPECT_EQ(statuses, (std::vector<long>{500, 500, 200}));

    FaultRule always{"getFileInfo", "", "status", 500};
    // Zero means no limit, so the rule stays until clearFaults() removes it.
    always.times = 0;
    cloud.addFault(always);
    EXPECT_EQ(ann("GET", file(100, a)).status, 500);
    EXPECT_EQ(ann("GET", file(100, a)).status, 500);
    EXPECT_TRUE(cloud.clearFaults());
    EXPECT_EQ(ann("GET", file(100, a)).status, 200);

    // In order: neither an operation nor a path, an unknown kind, a "result" fault without the
    // result text to send, and both an operation and a path, which exclude each other.
    const std::vector<FaultRule> refused = {
        {"", "", "status"}, {"getFileInfo", "", "explode"}, {"getFileInfo", "", "result"},
        {"getFileInfo", "/x", "reset"},
    };
    for (const FaultRule& f : refused) EXPECT_EQ(cloud.addFault(f), -1) << f.kind;
}

TEST_F(CloudControl, CountersCountEachCallUntilReset) {
    // Reads and resets in one call. The result is dropped; the point is to forget whatever the
    // fixture's own setup counted.
    cloud.counters(true);
    ann("GET", files(100));
    ann("GET", files(100));
    cloud.call("GET", files(100), "");
    ann("PUT", file(100, a), R"({"fname": "z.txt"})");
    ann("GET", "/api/v3/unknown");
    auto counts = cloud.counters(true);
    // Two listings by ann and the direct call make 3, and the rename makes 1. The unknown path
    // belongs to no operation and adds no entry, so the whole map can be compared.
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"listFiles", 3}, {"renameFile", 1}}));
    EXPECT_EQ(cloud.count("listFiles"), 0);
}

TEST_F(CloudControl, MalformedRequestsAnswer400) {
    const std::string top_ = std::to_string(top);
    // Each entry is "METHOD path" with its body. The ids used exist, so the 400 comes from the
    // malformed part alone; the histories listing, for instance, lacks the groupid that the fault
    // test passes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"POST " + files(100), "not json"},
        {"POST " + files(100), R"(["array"])"},
        {"POST " + files(100), R"({"parentid": "zero", "name": "x"})"},
        {"POST " + files(100), R"({"parentid": 0, "name": "x", "parent_path": [1]})"},
        {"POST " + files(100), R"({"parentid": 0, "name": "x", "fileid": 5})"},
        {"PUT " + file(100, a), "{"},
        {"POST " + files(100) + "/batch/move", R"({"target_parentid": 0})"},
        {"POST " + files(100) + "/batch/move", R"({"fileids": [], "target_parentid": 0})"},
        {"POST " + files(100) + "/batch/copy", R"({"fileids": ["1"], "target_parentid": 0})"},
        {"GET " + files(100) + "?count=abc", ""},
        {"GET " + files(100) + "?count=0", ""},
        {"GET " + files(100) + "?offset=-1", ""},
        {"GET /api/cooper/groups/100/sync?utime=soon", ""},
        {"GET /api/v3/files/" + top_ + "/histories", ""},
        {"POST /api/v3/files/" + top_ + "/histories/1/recover", "{}"},
    };
    for (const auto& [call, body] : cases) {
        SCOPED_TRACE(call + " " + body);
        // Splits at the first blank: "GET /x" has it at 3, which gives "GET" and "/x".
        size_t blank = call.find(' ');
        HttpResponse r = ann(call.substr(0, blank), call.substr(blank + 1), body);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.json["result"].isString());
    }
    // The fixture's four entries are the docs folder, its two files and top.txt. The same number
    // afterwards shows that no refused request created or copied anything.
    EXPECT_EQ(cloud.tree(100).size(), 4u);
}

TEST_F(CloudControl, UnknownPathsAnswer404WithAResult) {
    // A group id that is not a number matches no route, so "/api/v3/groups/abc" is an unknown path
    // with 404 and not a malformed request with 400.
    for (const char* path : {"/api/v3/nothing", "/nothing", "/api/v3/groups/abc"}) {
        HttpResponse r = ann("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.json["result"].asString(), "notFound") << path;
    }
    // The control port has its own address and answers unknown paths with 404 as well.
    HttpRequest req;
    req.url = cloud.controlUrl() + "/control/nothing";
    EXPECT_EQ(httpRequest(req).status, 404);
}

TEST_F(CloudControl, InstallationReportIsStoredAndAcknowledged) {
    // No cookie is sent: the report is accepted without a session.
    HttpRequest req;
    req.method = "PUT";
    req.url = cloud.url() + "/logclient/v1/companies/7/client_installation";
    req.caPath = cloud.caPath();
    req.headers = {"Content-Type: application/json"};
    req.body = R"({"user_id":42,"company_id":7,"version":"1.0.0","computer_name":"box"})";
    HttpResponse r = httpRequest(req);
    EXPECT_EQ(r.status, 200);
    // Checked before the value because a missing member reads as 0 through asInt() and would pass
    // for success.
    EXPECT_TRUE(r.json["code"].isInt());
    EXPECT_EQ(r.json["code"].asInt(), 0);

    req.body = "user_id=42";
    HttpResponse bad = httpRequest(req);
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.json["code"].asInt(), 0);

    Json::Value reports = cloud.reports();
    // Only the accepted report is kept; the form-encoded one that was answered with 400 leaves no
    // entry.
    ASSERT_EQ(reports.size(), 1u);
    // The company comes from the request path, so it is text, while the body is kept as the exact
    // text sent and not as parsed JSON.
    EXPECT_EQ(reports[0]["company"].asString(), "7");
    EXPECT_EQ(reports[0]["body"].asString(), R"({"user_id":42,"company_id":7,"version":"1.0.0","computer_name":"box"})");
}

TEST_F(CloudControl, SeedAndRemoveWorkByPath) {
    // Refused in turn: a user without an id, a name that is not text, a file in a group that does
    // not exist, a path that goes through the file top.txt as if it were a folder, and an unknown
    // role.
    for (const char* seed : {R"({"users": [{"name": "no id"}]})", R"({"users": [{"id": 4, "name": {"x": 1}}]})",
                             R"({"files": [{"group": 999, "path": "x.txt"}]})",
                             R"({"files": [{"group": 100, "path": "top.txt/inner"}]})",
                             R"({"groups": [{"id": 5, "members": [{"id": 1, "role": "king"}]}]})"}) {
        EXPECT_NE(cloud.seed(seed)["result"].asString(), "ok") << seed;
    }
    EXPECT_EQ(cloud.seed(R"({"files": [{"group": 100, "path": "v.txt", "versions": []}]})")["result"].asString(),
              "badRequest");
    // The explicit lengths are needed because the contents hold zero bytes, at which a plain C
    // string would end. The last content is empty, which must be stored and read back like the
    // others.
    for (const std::string& bytes : {std::string("\x00\xff\x00", 3), std::string("\x00\xff\x00\xff", 4),
                                     std::string("\x01\x02\x03\x04\x05", 5), std::string()}) {
        // Each round writes the same path, so the first creates the file together with its folder
        // "new" and the later ones add versions.
        int64_t id = cloud.putFile(100, "new/bin", bytes, 2);
        // Real ids start at 1000 and errors are negative, so this check tells the two apart.
        EXPECT_GE(id, 1000);
        std::string stored;
        ASSERT_TRUE(cloud.content(100, "new/bin", &stored));
        EXPECT_EQ(stored, bytes);
    }
    // Four writes to one path give version 4.
    EXPECT_EQ(cloud.tree(100)["new/bin"].fver, 4);
    // A folder cannot take the path of an existing file; the answer is the same -404 that idOf()
    // gives for a missing path.
    EXPECT_EQ(cloud.makeFolder(100, "new/bin"), -404);
    EXPECT_GE(cloud.makeFolder(100, "new/dir"), 1000);
    EXPECT_FALSE(cloud.removePath(100, "nothing/here"));
    EXPECT_TRUE(cloud.removePath(100, "docs/a.txt"));
    EXPECT_EQ(cloud.idOf(100, "docs/a.txt"), -404);
}

TEST_F(CloudControl, SessionsAndMembershipsChangeMidway) {
    EXPECT_TRUE(cloud.endSession("sid-bob"));
    // The second call finds no session any more and says so by returning false.
    EXPECT_FALSE(cloud.endSession("sid-bob"));
    EXPECT_EQ(cloud.call("GET", "/api/v3/userinfo", "sid-bob").status, 401);

    // Seeding an existing group changes only what is given: role "none" takes user 1 out and user
    // 3 comes in as a viewer, while the name and the creator stay.
    cloud.seed(R"({"groups": [{"id": 100, "members": [{"id": 1, "role": "none"}, {"id": 3, "role": "viewer"}]}]})");
    EXPECT_EQ(ann("GET", files(100)).status, 403);
    EXPECT_EQ(cloud.call("GET", files(100), "sid-eve").status, 200);
    HttpResponse group = cloud.call("GET", "/api/v3/groups/100", "sid-eve");
    EXPECT_EQ(group.json["name"].asString(), "Team");
    // The creator is still user 1, although that user is no longer a member.
    EXPECT_EQ(group.json["creator"]["id"].asInt64(), 1);
    EXPECT_EQ(group.json["member_count"].asInt(), 2);
}

TEST_F(CloudControl, CompareWithFolderNamesEachDifference) {
    namespace fs = std::filesystem;
    const std::string root = env.tmp() + "/team";
    auto write = [&](const std::string& rel, const std::string& bytes) {
        fs::create_directories(fs::path(root + "/" + rel).parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before the folder is compared.
        std::ofstream(root + "/" + rel, std::ios::binary) << bytes;
    };
    write("docs/a.txt", "alpha");
    write("docs/b.txt", "beta");
    write("top.txt", "v2");
    // The sync client's own folder exists only locally and must not be reported as a difference.
    write(".qorwork_sync/qor_sync.db", "ignored");
    EXPECT_EQ(cloud.compareWithFolder(100, root), "");

    // Has the same length as the server's "v2", so only a comparison of the bytes can find it.
    write("top.txt", "v1");
    write("extra.txt", "x");
    fs::remove(root + "/docs/b.txt");
    // The server's paths come first in their order, then the local extras. That is why extra.txt
    // follows top.txt.
    EXPECT_EQ(cloud.compareWithFolder(100, root),
              "only on server: docs/b.txt\ndiffers: top.txt\nonly local: extra.txt\n");
}

TEST(DevCloudRestart, KeepsStateAndCertificatesInItsDataFolder) {
    qor::testing::ScopedTestEnv env;
    DevCloud::Options options;
    options.dataDir = env.tmp() + "/cloud";
    std::string ca;
    {
        // The block ends the first server before the second one opens the same data folder.
        DevCloud cloud(options);
        ASSERT_TRUE(cloud.start()) << cloud.error();
        cloud.seed(R"({"users": [{"id": 1, "sid": "s1"}],
                       "groups": [{"id": 9, "members": [{"id": 1, "role": "owner"}]}],
                       "files": [{"group": 9, "path": "kept.txt", "content": "k"}]})");
        ca = readFile(cloud.caPath());
    }
    DevCloud again(options);
    ASSERT_TRUE(again.start()) << again.error();
    // An equal CA file shows that the certificate was reused and not made again, so clients that
    // trust it keep working after a restart.
    EXPECT_EQ(readFile(again.caPath()), ca);
    EXPECT_EQ(again.call("GET", "/api/v3/userinfo", "s1").status, 200);
    EXPECT_GE(again.idOf(9, "kept.txt"), 1000);
}

TEST(DevCloudPlain, ServesHttpWhenAsked) {
    qor::testing::ScopedTestEnv env;
    DevCloud::Options options;
    options.http = true;
    DevCloud cloud(options);
    ASSERT_TRUE(cloud.start()) << cloud.error();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix;
    // the port behind it varies.
    EXPECT_EQ(cloud.url().rfind("http://127.0.0.1:", 0), 0u);
    cloud.seed(R"({"users": [{"id": 1, "sid": "s1"}]})");
    EXPECT_EQ(cloud.call("GET", "/api/v3/userinfo", "s1").status, 200);
}

TEST(DevCloudStart, DemoSeedFileGivesTheDemoWorld) {
    qor::testing::ScopedTestEnv env;
    DevCloud::Options options;
    options.seedFile = DEVCLOUD_DEMO_SEED;
    DevCloud cloud(options);
    ASSERT_TRUE(cloud.start()) << cloud.error();
    HttpResponse groups = cloud.call("GET", "/api/v3/groups", "demo-session-0001");
    EXPECT_EQ(groups.json["groups"].size(), 2u);
    EXPECT_GE(cloud.idOf(501, "Plans/roadmap.md"), 1000);
}

// The README's demo command run again on its data folder: the seed finds its world in
// place and changes nothing.
TEST(DevCloudStart, DemoSeedFileGivenAgainOnItsDataFolderChangesNothing) {
    qor::testing::ScopedTestEnv env;
    DevCloud::Options options;
    options.seedFile = DEVCLOUD_DEMO_SEED;
    options.dataDir = env.tmp() + "/cloud";
    // Outlives the first server, whose tree is needed for the comparison after it has stopped.
    std::map<std::string, TreeItem> first;
    {
        DevCloud cloud(options);
        ASSERT_TRUE(cloud.start()) << cloud.error();
        first = cloud.tree(501);
    }
    DevCloud again(options);
    ASSERT_TRUE(again.start()) << again.error();
    const auto second = again.tree(501);
    // Equal sizes together with every first path being found again mean that both trees hold the
    // same paths.
    ASSERT_EQ(second.size(), first.size());
    for (const auto& [path, item] : first) {
        SCOPED_TRACE(path);
        ASSERT_EQ(second.count(path), 1u);
        EXPECT_EQ(second.at(path).id, item.id);
        EXPECT_EQ(second.at(path).fver, item.fver);
    }
    // The fixed numbers come from the demo seed: one file with two versions and one with a single
    // version. Seeding again must not add a version to either.
    EXPECT_EQ(second.at("Plans/roadmap.md").fver, 2);
    EXPECT_EQ(second.at("Welcome.txt").fver, 1);
}

TEST(DevCloudStart, ReportsAFailedStart) {
    qor::testing::ScopedTestEnv env;
    DevCloud::Options options;
    // A program that exits at once with a failure and never serves, so start() has to notice and
    // return false with a reason.
    options.binary = "/bin/false";
    DevCloud cloud(options);
    EXPECT_FALSE(cloud.start());
    EXPECT_FALSE(cloud.error().empty());
}

}  // namespace
}  // namespace devcloud::testing
