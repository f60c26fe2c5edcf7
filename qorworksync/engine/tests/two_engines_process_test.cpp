// Two real engine programs of two users (each its own home, registry store, named
// objects and data root) sync one group through one devcloud, started and driven by
// synctl as the desktop client would: what one user changes in the folder appears in
// the other's within a few rounds.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/program_run.h"
#include "qorworksync/engine/tests/engine_copy.h"
#include "platform/testing/test_env.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

namespace fs = std::filesystem;
using qor::testing::eventually;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<none>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

constexpr std::chrono::seconds kLimit(120);

// One user's machine: its per-user folders, its copies of the programs (the engine reads
// "qorwork.json" beside itself) and its environment.
class Machine {
public:
    Machine(const std::string& root, int64_t user, const std::string& serverUrl) : root_(root), user_(user) {
        const std::string home = root + "/home";
        for (const std::string& dir : {home + "/.config", home + "/.local/share", root + "/run", root + "/tmp",
                                       root + "/bin"}) {
            fs::create_directories(dir);
        }
        ::chmod((root + "/run").c_str(), 0700);
        env_ = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
                "XDG_RUNTIME_DIR=" + root + "/run", "TMPDIR=" + root + "/tmp",
                "QOR_REGISTRY=" + home + "/.config/qorwork/registry.db"};
        const char* bin = std::getenv("QOR_TEST_BIN");
        for (const char* program : {"qorworksync", "synctl", "qorreg"}) {
            fs::copy_file(std::string(bin ? bin : ".") + "/" + program, root + "/bin/" + program);
        }
        std::ofstream(root + "/bin/qorwork.json") << "{\"main\": \"" << serverUrl << "\"}\n";
    }
    ~Machine() {
        if (started_) run("synctl", {"exit"});
    }

    // Registers the engine and hands it the session, data root and group.
    bool start(const std::string& sid, int64_t group) {
        const std::string profile = "HKCU\\SOFTWARE\\Marbrook\\qor_work_sync\\profiles\\" + std::to_string(user_);
        if (run("qorreg", {"add", "HKCU\\Software\\Marbrook\\QorWork", "/v", "enable_debug", "/t", "REG_SZ", "/d", "1",
                           "/f"}) != 0 ||
            run("qorreg", {"add", profile, "/v", "sync_interval", "/t", "REG_SZ", "/d", "5", "/f"}) != 0 ||
            run("qorworksync", {"/RegServer"}) != 0) {
            return false;
        }
        started_ = true;
        return run("synctl", {"session", sid}) == 0 && run("synctl", {"set-location", root_ + "/Sync"}) == 0 &&
               run("synctl", {"add-group", std::to_string(group)}) == 0 && run("synctl", {"set-sync", "1"}) == 0;
    }

    std::string team() const { return root_ + "/Sync/同步目录/Team"; }
    std::string path(const std::string& rel) const { return team() + "/" + rel; }
    std::string read(const std::string& rel) const { return readAll(path(rel)); }

private:
    int run(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> command = {"/usr/bin/env"};
        command.insert(command.end(), env_.begin(), env_.end());
        command.push_back(root_ + "/bin/" + program);
        command.insert(command.end(), args.begin(), args.end());
        return qor::testing::runProgram(command).exitCode;
    }

    std::string root_;
    int64_t user_;
    std::vector<std::string> env_;
    bool started_ = false;
};

TEST(TwoEnginesProcessTest, WhatOneUserChangesAppearsInTheOthersFolder) {
    qor::testing::ScopedTestEnv env;
    devcloud::testing::DevCloud cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error();
    const Json::Value seeded = cloud.seed(R"({
      "users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}, {"id": 2, "name": "Bob", "sid": "sid-bob"}],
      "groups": [{"id": 100, "name": "Team", "corpid": 7,
                  "members": [{"id": 1, "role": "owner"}, {"id": 2, "role": "member"}]}],
      "files": [{"group": 100, "path": "a.txt", "content": "v1"},
                {"group": 100, "path": "docs/b.txt", "content": "b"},
                {"group": 100, "path": "docs/c.txt", "content": "c"},
                {"group": 100, "path": "d.txt", "content": "d"}]})");
    ASSERT_EQ(seeded["result"].asString(), "ok");
    cloud.exportCaBundle();

    Machine ann(env.root() + "/ann", 1, cloud.url());
    Machine bob(env.root() + "/bob", 2, cloud.url());
    ASSERT_TRUE(ann.start("sid-ann", 100));
    ASSERT_TRUE(bob.start("sid-bob", 100));
    ASSERT_TRUE(eventually([&] { return ann.read("docs/c.txt") == "c" && bob.read("docs/c.txt") == "c"; }, kLimit));

    std::ofstream(ann.path("a.txt"), std::ios::trunc) << "edited by Ann";
    EXPECT_TRUE(eventually([&] { return bob.read("a.txt") == "edited by Ann"; }, kLimit)) << bob.read("a.txt");

    std::ofstream(bob.path("from-bob.txt")) << "new file by Bob";
    EXPECT_TRUE(eventually([&] { return ann.read("from-bob.txt") == "new file by Bob"; }, kLimit));

    fs::rename(bob.path("d.txt"), bob.path("e.txt"));
    EXPECT_TRUE(eventually([&] { return ann.read("e.txt") == "d" && !fs::exists(ann.path("d.txt")); }, kLimit));

    fs::rename(ann.path("docs/b.txt"), ann.path("b.txt"));
    EXPECT_TRUE(eventually([&] { return bob.read("b.txt") == "b" && !fs::exists(bob.path("docs/b.txt")); }, kLimit));

    fs::remove(bob.path("docs/c.txt"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(ann.path("docs/c.txt")); }, kLimit));

    EXPECT_TRUE(eventually([&] {
        return cloud.compareWithFolder(100, ann.team()).empty() && cloud.compareWithFolder(100, bob.team()).empty();
    }, kLimit)) << cloud.compareWithFolder(100, ann.team()) << cloud.compareWithFolder(100, bob.team());
}

}  // namespace
