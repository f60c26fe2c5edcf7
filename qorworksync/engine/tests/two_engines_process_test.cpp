// Two real engine programs of two users (each its own home, registry store, named
// objects and data root) sync one group through one devcloud, started and driven by
// synctl as the desktop client would: what one user changes in the folder appears in
// the other's within a few rounds. The full scenario of one user's changes right after
// the first sync ends with records == trees on both machines, repeated.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/testing/program_run.h"
#include "qorworksync/engine/tests/engine_copy.h"
#include "platform/testing/test_env.h"
#include "qorworksync/src/sync/tests/scenario_harness.h"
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
    // The engine's log, for a failure's message.
    std::string log() const {
        std::string out;
        const std::string folder = root_ + "/home/.local/share/Marbrook/qor_work_sync/logs";
        if (!fs::exists(folder)) return out;
        for (const auto& entry : fs::directory_iterator(folder)) out += readAll(entry.path().string());
        return out;
    }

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

// Both users' engines on a fresh group per repetition; `inStep` checks a machine's
// records against its tree and the server's.
class TwoEnginesScenarioTest : public synctest::SyncScenario {
protected:
    void SetUp() override {
        SyncScenario::SetUp();
        ASSERT_EQ(cloud.seed(R"({"users": [{"id": 2, "name": "Bob", "sid": "sid-bob"}]})")["result"].asString(), "ok");
    }

    // A group named "Team" of both users.
    void seedGroup(int64_t group) {
        const Json::Value r = cloud.seed(R"({"groups": [{"id": )" + std::to_string(group) +
                                         R"(, "name": "Team", "corpid": 7, "members": )"
                                         R"([{"id": 1, "role": "owner"}, {"id": 2, "role": "member"}]}]})");
        ASSERT_EQ(r["result"].asString(), "ok") << r.toStyledString();
    }

    // A folder's files and folders (relative path -> bytes, or "<folder>"), conflict
    // copies apart.
    static std::map<std::string, std::string> treeOf(const std::string& folder,
                                                     std::vector<std::string>* conflicts = nullptr) {
        std::map<std::string, std::string> tree;
        walk(folder, tree, conflicts);
        return tree;
    }
    static std::string listing(const std::map<std::string, std::string>& tree) {
        std::string out;
        for (const auto& [path, bytes] : tree) out += "  " + path + " = " + bytes + "\n";
        return out;
    }

    void repetition(int n);
};

// Repetitions of the whole scenario: 2 by default (CTest), QOR_TWO_ENGINES_REPEAT=10
// for the acceptance run.
int scenarioRepetitions() {
    const char* n = std::getenv("QOR_TWO_ENGINES_REPEAT");
    return n ? std::max(1, std::atoi(n)) : 2;
}

// Bob's engine has synced the group; Ann's syncs it, and the moment her folder holds the
// server's tree she creates, edits, renames, moves a file in and one out, deletes a file,
// renames a folder holding files and deletes a folder. Bob's folder shows all of it, the
// renamed and moved items keep their server identity, and both machines' records match
// their trees and the server's.
void TwoEnginesScenarioTest::repetition(int n) {
    const int64_t group = 300 + n;
    written.clear();
    seedGroup(group);
    seedFiles({{"edit.txt", "before the edit"},
               {"rename-me.txt", "renamed"},
               {"move-in.txt", "moved in"},
               {"Into/stay.txt", "stays in Into"},
               {"Out/move-out.txt", "moved out"},
               {"delete-me.txt", "deleted"},
               {"Old/one.txt", "one"},
               {"Old/Sub/two.txt", "two"},
               {"Gone/three.txt", "three"},
               {"Gone/Deep/four.txt", "four"}},
              group);
    // Server identity of each item that is changed in place, by its path after the change.
    const std::map<std::string, std::string> kept = {{"edit.txt", "edit.txt"},
                                                     {"renamed.txt", "rename-me.txt"},
                                                     {"Into/move-in.txt", "move-in.txt"},
                                                     {"move-out.txt", "Out/move-out.txt"},
                                                     {"New", "Old"},
                                                     {"New/one.txt", "Old/one.txt"},
                                                     {"New/Sub/two.txt", "Old/Sub/two.txt"}};
    std::map<std::string, int64_t> fileIds;
    for (const auto& [after, before] : kept) fileIds[after] = cloud.fileIdOf(group, before);

    const std::string home = env.root() + "/repetition-" + std::to_string(n);
    Machine bob(home + "/bob", 2, cloud.url());
    ASSERT_TRUE(bob.start("sid-bob", group));
    const auto settled = [&](Machine& m) { return inStep(group, m.team()).empty(); };
    const auto slowly = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    ASSERT_TRUE(eventually([&] { return fs::exists(bob.team() + "/.qorwork_sync") && settled(bob); }, kLimit, slowly))
        << inStep(group, bob.team()) << bob.log();

    Machine ann(home + "/ann", 1, cloud.url());
    ASSERT_TRUE(ann.start("sid-ann", group));
    ASSERT_TRUE(eventually([&] { return cloud.compareWithFolder(group, ann.team()).empty(); }, kLimit))
        << cloud.compareWithFolder(group, ann.team()) << ann.log();

    std::ofstream(ann.path("new.txt")) << "created by Ann";
    std::ofstream(ann.path("edit.txt"), std::ios::trunc) << "edited by Ann, longer than before";
    written = {"created by Ann", "edited by Ann, longer than before"};
    fs::rename(ann.path("rename-me.txt"), ann.path("renamed.txt"));
    fs::rename(ann.path("move-in.txt"), ann.path("Into/move-in.txt"));
    fs::rename(ann.path("Out/move-out.txt"), ann.path("move-out.txt"));
    fs::remove(ann.path("delete-me.txt"));
    fs::rename(ann.path("Old"), ann.path("New"));
    fs::remove_all(ann.path("Gone"));

    const std::map<std::string, std::string> expected = {{"new.txt", "created by Ann"},
                                                         {"edit.txt", "edited by Ann, longer than before"},
                                                         {"renamed.txt", "renamed"},
                                                         {"Into", "<folder>"},
                                                         {"Into/stay.txt", "stays in Into"},
                                                         {"Into/move-in.txt", "moved in"},
                                                         {"Out", "<folder>"},
                                                         {"move-out.txt", "moved out"},
                                                         {"New", "<folder>"},
                                                         {"New/one.txt", "one"},
                                                         {"New/Sub", "<folder>"},
                                                         {"New/Sub/two.txt", "two"}};
    EXPECT_TRUE(eventually([&] { return treeOf(bob.team()) == expected; }, kLimit, slowly))
        << "Bob's folder:\n" << listing(treeOf(bob.team())) << "server against Ann's folder:\n"
        << cloud.compareWithFolder(group, ann.team());
    for (Machine* m : {&ann, &bob}) {
        EXPECT_TRUE(eventually([&] { return settled(*m); }, kLimit, slowly))
            << m->team() << "\n" << inStep(group, m->team());
        std::vector<std::string> conflicts;
        EXPECT_EQ(treeOf(m->team(), &conflicts), expected) << m->team();
        EXPECT_TRUE(conflicts.empty()) << m->team();
    }
    std::map<std::string, int64_t> fileIdsAfter;
    for (const auto& [path, id] : fileIds) fileIdsAfter[path] = cloud.fileIdOf(group, path);
    EXPECT_EQ(fileIdsAfter, fileIds);
    if (HasFailure()) std::cout << "Ann's engine:\n" << ann.log() << "Bob's engine:\n" << bob.log();
}

TEST_F(TwoEnginesScenarioTest, EveryKindOfChangeRightAfterTheFirstSyncReachesTheOtherMachine) {
    for (int n = 0; n < scenarioRepetitions() && !HasFailure(); ++n) {
        SCOPED_TRACE("repetition " + std::to_string(n + 1));
        repetition(n);
    }
}

// A web user works on the group while Bob's engine follows its feed: one file saved and
// moved before a round, one renamed and saved, an item read that the server fails once,
// and a change stamped far in the future by a faulty clock. Bob's folder ends with the
// server's names, places and bytes, and a later change still arrives.
TEST_F(TwoEnginesScenarioTest, TheFeedBringsEveryChangeOfAWebUserWhateverItsEventsAndFaults) {
    const int64_t group = 400;
    seedGroup(group);
    seedFiles({{"u2.txt", "u2 v1"}, {"c.txt", "c v1"}, {"f.txt", "f v1"}, {"sub/keep.txt", "k"}}, group);
    Machine bob(env.root() + "/bob", 2, cloud.url());
    ASSERT_TRUE(bob.start("sid-bob", group));
    const auto slowly = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    ASSERT_TRUE(eventually([&] { return fs::exists(bob.team() + "/.qorwork_sync") && inStep(group, bob.team()).empty(); },
                           kLimit, slowly))
        << inStep(group, bob.team()) << bob.log();

    const auto rename = [&](const std::string& path, const std::string& name) {
        return cloud.call("PUT", "/api/v3/groups/" + std::to_string(group) + "/files/" +
                                     std::to_string(cloud.fileIdOf(group, path)),
                          "sid-ann", "{\"fname\": \"" + name + "\"}").status;
    };
    const auto move = [&](const std::string& path, const std::string& folder) {
        return cloud.call("POST", "/api/v3/groups/" + std::to_string(group) + "/files/batch/move", "sid-ann",
                          "{\"fileids\": [" + std::to_string(cloud.idOf(group, path)) +
                              "], \"target_parentid\": " + std::to_string(cloud.idOf(group, folder)) + "}").status;
    };
    ASSERT_GE(cloud.addFault(devcloud::testing::callFault("getFileInfo", "status", 2)), 0);
    seedFiles({{"f.txt", "f v2, read after a failed read"}}, group);
    seedFiles({{"u2.txt", "u2 v2"}}, group);
    ASSERT_EQ(move("u2.txt", "sub"), 200);
    ASSERT_EQ(rename("c.txt", "c-renamed.txt"), 200);
    seedFiles({{"c-renamed.txt", "c v2"}}, group);
    ASSERT_TRUE(cloud.holdClock(4102444800));  // 2100
    seedFiles({{"future.txt", "stamped 2100"}}, group);
    ASSERT_TRUE(cloud.releaseClock());
    EXPECT_TRUE(eventually([&] { return bob.read("future.txt") == "stamped 2100"; }, kLimit, slowly)) << bob.log();
    seedFiles({{"later.txt", "after the far future"}}, group);

    EXPECT_TRUE(eventually([&] { return bob.read("later.txt") == "after the far future" &&
                                        inStep(group, bob.team()).empty(); }, kLimit, slowly))
        << inStep(group, bob.team()) << bob.log();
    EXPECT_EQ(bob.read("sub/u2.txt"), "u2 v2");
    EXPECT_EQ(bob.read("c-renamed.txt"), "c v2");
    EXPECT_EQ(bob.read("f.txt"), "f v2, read after a failed read");
}

// Ann swaps two files and two folders through a temporary name in her folder, quickly
// (within one batch of her watcher): the server and Bob's folder end with every item
// under its new name as the same item, no "(n)" item appears anywhere, and both
// machines' records match their trees (an engine renaming on by itself never settles).
TEST_F(TwoEnginesScenarioTest, ASwapOfFilesAndOfFoldersKeepsEveryItemOnBothMachines) {
    const int64_t group = 400;
    seedGroup(group);
    seedFiles({{"a.txt", "A"}, {"b.txt", "B"}, {"FA/x.txt", "in FA"}, {"FB/y.txt", "in FB"}}, group);
    const std::map<std::string, std::string> was = {
        {"a.txt", "b.txt"}, {"b.txt", "a.txt"}, {"FA", "FB"}, {"FB", "FA"}, {"FA/y.txt", "FB/y.txt"}, {"FB/x.txt", "FA/x.txt"}};
    std::map<std::string, int64_t> expectedIds;
    for (const auto& [after, before] : was) expectedIds[after] = cloud.fileIdOf(group, before);
    const auto ids = [&] {
        std::map<std::string, int64_t> out;
        for (const auto& [path, item] : cloud.tree(group)) out[path] = item.fileId;
        return out;
    };

    const std::string home = env.root() + "/swap";
    Machine ann(home + "/ann", 1, cloud.url());
    Machine bob(home + "/bob", 2, cloud.url());
    ASSERT_TRUE(ann.start("sid-ann", group));
    ASSERT_TRUE(bob.start("sid-bob", group));
    const auto settled = [&](Machine& m) { return inStep(group, m.team()).empty(); };
    const auto slowly = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    ASSERT_TRUE(eventually([&] { return settled(ann) && settled(bob); }, kLimit, slowly))
        << inStep(group, ann.team()) << inStep(group, bob.team());

    for (const auto& [a, b] : {std::pair<std::string, std::string>{"a.txt", "b.txt"}, {"FA", "FB"}}) {
        fs::rename(ann.path(a), ann.path("tmp"));
        fs::rename(ann.path(b), ann.path(a));
        fs::rename(ann.path("tmp"), ann.path(b));
    }
    const std::map<std::string, std::string> expected = {{"a.txt", "B"},         {"b.txt", "A"},
                                                         {"FA", "<folder>"},     {"FA/y.txt", "in FB"},
                                                         {"FB", "<folder>"},     {"FB/x.txt", "in FA"}};
    EXPECT_TRUE(eventually([&] {
        return ids() == expectedIds && treeOf(ann.team()) == expected && treeOf(bob.team()) == expected &&
               settled(ann) && settled(bob);
    }, kLimit, slowly)) << "Ann's folder:\n" << listing(treeOf(ann.team())) << "Bob's folder:\n" << listing(treeOf(bob.team()))
                        << inStep(group, ann.team()) << inStep(group, bob.team());
    EXPECT_EQ(ids(), expectedIds);
    if (HasFailure()) std::cout << "Ann's engine:\n" << ann.log() << "Bob's engine:\n" << bob.log();
}

}  // namespace
