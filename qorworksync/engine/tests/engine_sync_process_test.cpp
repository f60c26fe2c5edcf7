// The real engine program, activated through COM as the client does it, syncing with
// devcloud: server files appear on disk, a file dropped into the group folder reaches
// the server, and the settings the client gave reach the next start of the engine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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
using qor::testing::eventually;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Ann's group "Team" (100) on a devcloud the engine trusts, and a copy of the engine that
// reads its server from "qorwork.json" beside itself.
class EngineSyncProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qor::CoInitialize(nullptr), qor::S_OK);
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        const Json::Value seeded = cloud_.seed(R"({
          "users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}],
          "groups": [{"id": 100, "name": "Team", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}]})");
        ASSERT_EQ(seeded["result"].asString(), "ok");
        cloud_.exportCaBundle();
        ASSERT_TRUE(installEngineCopy(env_.root() + "/bin", cloud_.url()));
    }
    void TearDown() override { qor::CoUninitialize(); }

    // Activates the engine as the client does (starting it when none runs).
    static ComPtr<ISyncService> activate() {
        ComPtr<ISyncService> service;
        EXPECT_EQ(qor::CoCreateInstance(CLSID_SyncService, nullptr, qor::CLSCTX_LOCAL_SERVER, IID_ISyncService,
                                        reinterpret_cast<void**>(service.put())),
                  qor::S_OK);
        return service;
    }
    // Hands over a session, the data root and the group, and turns syncing on.
    void startSyncing(ISyncService* service) {
        ASSERT_EQ(callEngine(service, &ISyncService::OnSessionChange, R"({"sid": "sid-ann"})"), qor::S_OK);
        ASSERT_EQ(callEngine(service, &ISyncService::SetSyncLocation, "{\"path\": \"" + data_ + "\"}"), qor::S_OK);
        ASSERT_EQ(callEngine(service, &ISyncService::AddSyncGroup, R"({"groupid": 100})"), qor::S_OK);
        ASSERT_EQ(callEngine(service, &ISyncService::SetSync, R"({"sync": true})"), qor::S_OK);
    }
    static std::string get(ISyncService* service, qor::HRESULT (ISyncService::*method)(qor::BSTR*)) {
        qor::BStr out;
        EXPECT_EQ((service->*method)(out.put()), qor::S_OK);
        return qor::u8(out.view());
    }

    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    const std::string data_ = env_.root() + "/data";
    const std::string team_ = data_ + "/同步目录/Team";
};

TEST_F(EngineSyncProcessTest, TheEngineSyncsBothWaysThroughCom) {
    ASSERT_GT(cloud_.putFile(100, "docs/a.txt", "alpha"), 0);
    ASSERT_GT(cloud_.putFile(100, "top.txt", "top"), 0);
    ComPtr<ISyncService> service = activate();
    ASSERT_TRUE(service);
    ASSERT_EQ(callEngine(service.get(), &ISyncService::OnSessionChange, R"({"sid": "sid-ann"})"), qor::S_OK);
    ASSERT_EQ(callEngine(service.get(), &ISyncService::SetSyncLocation, "{\"path\": \"" + data_ + "\"}"), qor::S_OK);
    ASSERT_EQ(callEngine(service.get(), &ISyncService::AddSyncGroup, R"({"groupid": 100})"), qor::S_OK);

    EXPECT_TRUE(eventually([&] {
        return readAll(team_ + "/docs/a.txt") == "alpha" && readAll(team_ + "/top.txt") == "top";
    }, kEngineLimit)) << team_;

    std::ofstream(team_ + "/dropped.txt") << "dropped into the folder";
    std::string bytes;
    EXPECT_TRUE(eventually([&] { return cloud_.content(100, "dropped.txt", &bytes); }, kEngineLimit));
    EXPECT_EQ(bytes, "dropped into the folder");

    EXPECT_EQ(service->OnExit(), qor::S_OK);
}

// The client hands over its settings right after the session, while the engine still
// asks the server who the user is: they must reach the user's profile, so that the next
// engine, given the session alone, syncs the same folder and group.
TEST_F(EngineSyncProcessTest, SettingsGivenBeforeTheUserIsKnownOutliveTheEngine) {
    ASSERT_GT(cloud_.putFile(100, "a.txt", "alpha"), 0);
    ASSERT_GT(cloud_.addFault(devcloud::testing::callFault("getUserInfo", "stall", 1, 2000)), 0);
    {
        ComPtr<ISyncService> service = activate();
        ASSERT_TRUE(service);
        ASSERT_NO_FATAL_FAILURE(startSyncing(service.get()));
        EXPECT_TRUE(eventually([&] { return readAll(team_ + "/a.txt") == "alpha"; }, kEngineLimit)) << team_;
        EXPECT_EQ(service->OnExit(), qor::S_OK);
        ASSERT_TRUE(eventually([&] { return service->IsAlive() == qor::RPC_E_DISCONNECTED; }, kEngineLimit));
    }

    ASSERT_GT(cloud_.putFile(100, "b.txt", "beta"), 0);
    ComPtr<ISyncService> service = activate();
    ASSERT_TRUE(service);
    ASSERT_EQ(callEngine(service.get(), &ISyncService::OnSessionChange, R"({"sid": "sid-ann"})"), qor::S_OK);
    EXPECT_TRUE(eventually([&] { return readAll(team_ + "/b.txt") == "beta"; }, std::chrono::seconds(30))) << team_;
    EXPECT_EQ(get(service.get(), &ISyncService::GetSyncGroups), "{\"err\":0,\"groupids\":[100]}\n");
    EXPECT_EQ(get(service.get(), &ISyncService::GetSyncLocation),
              "{\"default\":false,\"err\":0,\"path\":\"" + data_ + "/同步目录\"}\n");
    EXPECT_EQ(service->OnExit(), qor::S_OK);
}

// Moves and renames made while no engine ran reach the server as moves of the same
// items when the engine starts again, not as deletions and new uploads.
TEST_F(EngineSyncProcessTest, MovesMadeWhileTheEngineIsStoppedKeepTheirServerItems) {
    ASSERT_GT(cloud_.putFile(100, "a.txt", "alpha"), 0);
    ASSERT_GT(cloud_.putFile(100, "docs/b.txt", "beta"), 0);
    ASSERT_GT(cloud_.putFile(100, "tree/c.txt", "gamma"), 0);
    const std::map<std::string, int64_t> ids = {{"docs/a-moved.txt", cloud_.idOf(100, "a.txt")},
                                                {"docs/tree-moved", cloud_.idOf(100, "tree")},
                                                {"docs/tree-moved/c.txt", cloud_.idOf(100, "tree/c.txt")}};
    {
        ComPtr<ISyncService> service = activate();
        ASSERT_TRUE(service);
        ASSERT_NO_FATAL_FAILURE(startSyncing(service.get()));
        EXPECT_TRUE(eventually([&] {
            return readAll(team_ + "/a.txt") == "alpha" && readAll(team_ + "/tree/c.txt") == "gamma";
        }, kEngineLimit)) << team_;
        EXPECT_EQ(service->OnExit(), qor::S_OK);
        ASSERT_TRUE(eventually([&] { return service->IsAlive() == qor::RPC_E_DISCONNECTED; }, kEngineLimit));
    }

    std::filesystem::rename(team_ + "/a.txt", team_ + "/docs/a-moved.txt");
    std::filesystem::rename(team_ + "/tree", team_ + "/docs/tree-moved");
    ComPtr<ISyncService> service = activate();
    ASSERT_TRUE(service);
    ASSERT_EQ(callEngine(service.get(), &ISyncService::OnSessionChange, R"({"sid": "sid-ann"})"), qor::S_OK);
    EXPECT_TRUE(eventually([&] {
        for (const auto& [path, id] : ids) {
            if (cloud_.idOf(100, path) != id) return false;
        }
        return cloud_.idOf(100, "a.txt") == -404 && cloud_.idOf(100, "tree") == -404;
    }, kEngineLimit));
    for (const auto& [path, id] : ids) EXPECT_EQ(cloud_.idOf(100, path), id) << path;
    EXPECT_EQ(cloud_.count("deleteFile"), 0);
    EXPECT_EQ(service->OnExit(), qor::S_OK);
}

}  // namespace
