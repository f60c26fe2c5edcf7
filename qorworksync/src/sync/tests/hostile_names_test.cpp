// A server that sends names no path component may have: the full sync and the server
// change handlers skip them and write nothing outside the group folder. devcloud refuses
// such names, so a small server of the test's own plays the cloud here.

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/src/sync/tests/scenario_harness.h"

namespace synctest {
namespace {

// Runs the real sync engine against a small loopback HTTP server whose listings and event feed mix
// two good files and a good folder with names that must never reach the disk. The fixture's setup
// does a full sync from the listings in `children_`. The second test then follows the feed, whose
// items come from `current_`. Both tests compare the resulting tree and the download count, so a
// bad name shows up as an extra path or an extra request.
Json::Value item(int64_t id, int64_t parent, const std::string& name, bool folder, const std::string& bytes = "") {
    Json::Value v(Json::objectValue);
    v["id"] = static_cast<Json::Int64>(id);
    v["fileid"] = static_cast<Json::Int64>(id + 9000);
    v["groupid"] = 100;
    v["parentid"] = static_cast<Json::Int64>(parent);
    v["fname"] = name;
    v["ftype"] = folder ? "folder" : "file";
    v["fsize"] = static_cast<Json::Int64>(bytes.size());
    v["fsha"] = "sha-" + std::to_string(id);
    v["mtime"] = 1700000000;
    return v;
}

class HostileServer {
public:
    HostileServer() {
        // The explicit length keeps the zero byte inside the name; built from the literal alone,
        // the string would end after "nul".
        const std::string nul("nul\0byte", 8);
        // Keyed by parent id, with 0 as the group's root. Of these items only 9 and 10 may appear
        // on disk.
        children_[0] = {item(1, 0, "..", true), item(2, 0, ".", true), item(3, 0, "a\\b", false, "x"),
                        item(4, 0, "/x", false, "x"), item(5, 0, "x/y", false, "x"), item(6, 0, nul, false, "x"),
                        item(7, 0, "", false, "x"),
                        item(9, 0, "good.txt", false, "good"), item(10, 0, "sub", true),
                        item(12, 0, ".qorwork_sync", true)};
        // Served only if the engine descends into the ".." folder; the file would then land beside
        // Team instead of in it.
        children_[1] = {item(20, 1, "escaped.txt", false, "evil")};
        // A bad name one level down, next to a good one: skipping it must not cost its sibling.
        children_[10] = {item(11, 10, "..", false, "evil"), item(13, 10, "fine.txt", false, "fine")};
        // Would put a server file into the engine's own folder if that folder's name were accepted
        // from a listing.
        children_[12] = {item(21, 12, "qor_sync.db", false, "evil")};
        server_.Get(R"(/api/v3/groups/100/files)", [this](const httplib::Request& req, httplib::Response& res) {
            const int64_t parent = std::stoll(req.get_param_value("parentid"));
            const int offset = std::stoi(req.get_param_value("offset"));
            Json::Value reply(Json::objectValue);
            reply["result"] = "ok";
            reply["files"] = Json::Value(Json::arrayValue);
            // The first page carries the whole folder; any later offset gets an empty page, so a
            // client that keeps paging comes to an end.
            if (offset == 0) {
                for (const Json::Value& child : children_[parent]) reply["files"].append(child);
            }
            res.set_content(Json::FastWriter().write(reply), "application/json");
        });
        server_.Get(R"(/api/v3/groups/100/files/(\d+)/download)", [this](const httplib::Request& req, httplib::Response& res) {
            // Counts requests for a download address, not the blob fetches that follow, so even
            // asking for a skipped item is noticed.
            ++downloads;
            const std::string id = req.matches[1];
            res.set_content(R"({"result": "ok", "fileinfo": {"url": ")" + url() + "/blob/" + id + R"("}})",
                            "application/json");
        });
        // The event feed: the good file and folder renamed, and hostile items created.
        server_.Get(R"(/api/cooper/groups/100/sync)", [this](const httplib::Request&, httplib::Response& res) {
            Json::Value reply(Json::objectValue);
            reply["result"] = "ok";
            reply["events"] = Json::Value(Json::arrayValue);
            // Every poll returns the same events whatever position the client sends, in ascending
            // fileid order: the renames 9009 and 9010 first, then the creations 9030 to 9037.
            for (const auto& [fileid, current] : current_) {
                Json::Value event(Json::objectValue);
                event["fileid"] = static_cast<Json::Int64>(fileid);
                event["groupid"] = 100;
                event["action"] = fileid == 9009 || fileid == 9010 ? "rename" : "create";
                event["mtime"] = 1700000001;
                reply["events"].append(event);
            }
            res.set_content(Json::FastWriter().write(reply), "application/json");
        });
        // The pattern must match the whole path, so download requests don't end up here.
        server_.Get(R"(/api/v3/groups/100/files/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            const auto found = current_.find(std::stoll(req.matches[1]));
            if (found == current_.end()) {
                res.status = 404;
                res.set_content(R"({"result": "fileNotExist"})", "application/json");
                return;
            }
            // A copy, so the added result field stays out of the stored item.
            Json::Value reply = found->second;
            reply["result"] = "ok";
            res.set_content(Json::FastWriter().write(reply), "application/json");
        });
        // Joined to the Team folder, this new name would move good.txt up to the data root.
        current_[9009] = item(9, 0, "../escaped.txt", false, "good");
        current_[9010] = item(10, 0, ".qorwork_sync", true);
        int64_t id = 30;
        for (const std::string& name : {std::string(".."), std::string("."), std::string("a\\b"), std::string("/x"),
                                        std::string("x/y"), std::string("nul\0byte", 8), std::string()}) {
            // The seven names take ids 30 to 36, hence fileids 9030 to 9036; the item after the
            // loop gets 37 and sits inside "sub".
            current_[id + 9000] = item(id, 0, name, false, "evil");
            ++id;
        }
        current_[id + 9000] = item(id, 10, "..", false, "evil");
        server_.Get(R"(/blob/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::string id = req.matches[1];
            // Keyed by fileid, which is id + 9000: good.txt is 9009 and fine.txt is 9013. Any
            // other file would hold "evil".
            res.set_content(id == "9009" ? "good" : id == "9013" ? "fine" : "evil", "application/octet-stream");
        });
        // Binding comes before the thread starts, so the port is known once the constructor
        // returns, and all handlers and items are in place before the first request.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // Waits for the listener to run first: a stop that came too early could be missed, and the
    // join would then never return.
    ~HostileServer() {
        while (!server_.is_running()) std::this_thread::yield();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Atomic because the server's threads increment it while the test thread reads it.
    std::atomic<int> downloads{0};

private:
    std::map<int64_t, std::vector<Json::Value>> children_;
    std::map<int64_t, Json::Value> current_;  // by fileid: what the feed's items are now
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// The files below the data root (the engine's own folder left out), relative to it.
std::vector<std::string> filesBelow(const std::string& top, const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        const std::string path = entry.path().string();
        // Entries outside the root are dropped here, so the tests look for escaped files
        // separately. With root "/t/data", "/t/data/Team/good.txt" becomes "/Team/good.txt";
        // folders are listed too.
        if (path.find("/.qorwork_sync") == std::string::npos && path.find(root + "/") == 0) {
            found.push_back(path.substr(root.size()));
        }
    }
    // Directory iteration has no fixed order, and the tests compare whole vectors.
    std::sort(found.begin(), found.end());
    return found;
}

// The engine over a temp data root against the hostile server, after a first full sync.
class HostileNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The controller already holds a reference to the host, so the address, session and data
        // root must be filled in before its first call below.
        host.connection.setBaseUrls(server.url());
        host.settings.sessionId = "sid";
        std::filesystem::create_directories(team);
        host.settings.dataRoot = qor::u16(root);
        ASSERT_EQ(controller.checkGroupId(), 0);
        ASSERT_EQ(controller.sync(&context), 0);
    }

    // Declaration order matters: the paths derive from `env`, and the controller and context refer
    // to `host`, so they are destroyed before it.
    qor::testing::ScopedTestEnv env;
    HostileServer server;
    TestHost host;
    const std::string root = env.root() + "/data";
    const std::string team = root + "/Team";
    SyncController controller{host, 100, qor::u16(team)};
    AppSyncContext context{host};
};

TEST_F(HostileNamesTest, NamesThatAreNoSinglePathComponentAreSkipped) {
    controller.closeLocalDB();
    EXPECT_EQ(filesBelow(env.root(), root),
              (std::vector<std::string>{"/Team", "/Team/good.txt", "/Team/sub", "/Team/sub/fine.txt"}));
    EXPECT_EQ(readBytes(team + "/good.txt"), "good");
    EXPECT_EQ(readBytes(team + "/sub/fine.txt"), "fine");
    // One each for good.txt and fine.txt.
    EXPECT_EQ(server.downloads, 2);
    for (const auto& entry : std::filesystem::directory_iterator(env.root())) {
        EXPECT_NE(entry.path().filename(), "escaped.txt");
    }
}

TEST_F(HostileNamesTest, ServerChangesToNamesThatAreNoSinglePathComponentChangeNothing) {
    const int before = server.downloads;
    // Must return 0: refusing a name is no failure of the round.
    ASSERT_EQ(controller.sync_down_incremental(&context, false), 0);
    controller.closeLocalDB();

    EXPECT_EQ(filesBelow(env.root(), root),
              (std::vector<std::string>{"/Team", "/Team/good.txt", "/Team/sub", "/Team/sub/fine.txt"}));
    EXPECT_EQ(readBytes(team + "/good.txt"), "good");
    // Neither the refused creations nor the two renames may ask for any bytes.
    EXPECT_EQ(server.downloads, before);
    EXPECT_FALSE(std::filesystem::exists(env.root() + "/escaped.txt"));
    EXPECT_FALSE(std::filesystem::exists(root + "/escaped.txt"));
}

}  // namespace
}  // namespace synctest
