// A server that sends names no path component may have: the full sync skips them and
// writes nothing outside the group folder. devcloud refuses such names, so a small
// server of the test's own plays the cloud here.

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
        const std::string nul("nul\0byte", 8);
        children_[0] = {item(1, 0, "..", true), item(2, 0, ".", true), item(3, 0, "a\\b", false, "x"),
                        item(4, 0, "/x", false, "x"), item(5, 0, "x/y", false, "x"), item(6, 0, nul, false, "x"),
                        item(7, 0, "", false, "x"),
                        item(9, 0, "good.txt", false, "good"), item(10, 0, "sub", true),
                        item(12, 0, ".qorwork_sync", true)};
        children_[1] = {item(20, 1, "escaped.txt", false, "evil")};
        children_[10] = {item(11, 10, "..", false, "evil"), item(13, 10, "fine.txt", false, "fine")};
        children_[12] = {item(21, 12, "qor_sync.db", false, "evil")};
        server_.Get(R"(/api/v3/groups/100/files)", [this](const httplib::Request& req, httplib::Response& res) {
            const int64_t parent = std::stoll(req.get_param_value("parentid"));
            const int offset = std::stoi(req.get_param_value("offset"));
            Json::Value reply(Json::objectValue);
            reply["result"] = "ok";
            reply["files"] = Json::Value(Json::arrayValue);
            if (offset == 0) {
                for (const Json::Value& child : children_[parent]) reply["files"].append(child);
            }
            res.set_content(Json::FastWriter().write(reply), "application/json");
        });
        server_.Get(R"(/api/v3/groups/100/files/(\d+)/download)", [this](const httplib::Request& req, httplib::Response& res) {
            ++downloads;
            const std::string id = req.matches[1];
            res.set_content(R"({"result": "ok", "fileinfo": {"url": ")" + url() + "/blob/" + id + R"("}})",
                            "application/json");
        });
        server_.Get(R"(/blob/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::string id = req.matches[1];
            res.set_content(id == "9009" ? "good" : id == "9013" ? "fine" : "evil", "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HostileServer() {
        while (!server_.is_running()) std::this_thread::yield();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::atomic<int> downloads{0};

private:
    std::map<int64_t, std::vector<Json::Value>> children_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(HostileNamesTest, NamesThatAreNoSinglePathComponentAreSkipped) {
    qor::testing::ScopedTestEnv env;
    HostileServer server;
    TestHost host;
    host.connection.setBaseUrls(server.url());
    host.settings.sessionId = "sid";
    const std::string root = env.root() + "/data";
    const std::string team = root + "/Team";
    std::filesystem::create_directories(team);
    host.settings.dataRoot = qor::u16(root);

    SyncController controller(host, 100, qor::u16(team));
    ASSERT_EQ(controller.checkGroupId(), 0);
    AppSyncContext context(host);
    ASSERT_EQ(controller.sync(&context), 0);
    controller.closeLocalDB();

    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(env.root())) {
        const std::string path = entry.path().string();
        if (path.find("/.qorwork_sync") == std::string::npos && path.find(root + "/") == 0) {
            found.push_back(path.substr(root.size()));
        }
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"/Team", "/Team/good.txt", "/Team/sub", "/Team/sub/fine.txt"}));
    EXPECT_EQ(readBytes(team + "/good.txt"), "good");
    EXPECT_EQ(readBytes(team + "/sub/fine.txt"), "fine");
    EXPECT_EQ(server.downloads, 2);
    for (const auto& entry : std::filesystem::directory_iterator(env.root())) {
        EXPECT_NE(entry.path().filename(), "escaped.txt");
    }
}

}  // namespace
}  // namespace synctest
