// The real engine program, activated through COM as the client does it, syncing with
// devcloud: server files appear on disk, and a file dropped into the group folder
// reaches the server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/engine/isync_service.h"
#include "qorworksync/engine/tests/engine_copy.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qor::ComPtr;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(EngineSyncProcessTest, TheEngineSyncsBothWaysThroughCom) {
    qor::testing::ScopedTestEnv env;
    devcloud::testing::DevCloud cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error();
    const Json::Value seeded = cloud.seed(R"({
      "users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}],
      "groups": [{"id": 100, "name": "Team", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}],
      "files": [{"group": 100, "path": "docs/a.txt", "content": "alpha"},
                {"group": 100, "path": "top.txt", "content": "top"}]})");
    ASSERT_EQ(seeded["result"].asString(), "ok");
    cloud.exportCaBundle();

    // The engine reads its server from "qorwork.json" beside itself: a copy of its own.
    ASSERT_TRUE(installEngineCopy(env.root() + "/bin", cloud.url()));
    ASSERT_EQ(qor::CoInitialize(nullptr), qor::S_OK);
    {
        ComPtr<ISyncService> service;
        ASSERT_EQ(qor::CoCreateInstance(CLSID_SyncService, nullptr, qor::CLSCTX_LOCAL_SERVER, IID_ISyncService,
                                        reinterpret_cast<void**>(service.put())),
                  qor::S_OK);
        const std::string data = env.root() + "/data";
        ASSERT_EQ(callEngine(service.get(), &ISyncService::OnSessionChange, R"({"sid": "sid-ann"})"), qor::S_OK);
        ASSERT_EQ(callEngine(service.get(), &ISyncService::SetSyncLocation, "{\"path\": \"" + data + "\"}"), qor::S_OK);
        ASSERT_EQ(callEngine(service.get(), &ISyncService::AddSyncGroup, R"({"groupid": 100})"), qor::S_OK);

        const std::string team = data + "/同步目录/Team";
        EXPECT_TRUE(eventually([&] {
            return readAll(team + "/docs/a.txt") == "alpha" && readAll(team + "/top.txt") == "top";
        })) << team;

        std::ofstream(team + "/dropped.txt") << "dropped into the folder";
        std::string bytes;
        EXPECT_TRUE(eventually([&] { return cloud.content(100, "dropped.txt", &bytes); }));
        EXPECT_EQ(bytes, "dropped into the folder");

        EXPECT_EQ(service->OnExit(), qor::S_OK);
    }
    qor::CoUninitialize();
}

}  // namespace
