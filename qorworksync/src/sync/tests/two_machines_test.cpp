// Two engines, two users with their own data roots, sync one group through one devcloud:
// what one side changes appears on the other within two rounds, and simultaneous edits
// of one file leave both versions.

#include <gtest/gtest.h>

#include "qorworksync/src/sync/local_changes.h"
#include "qorworksync/src/sync/tests/scenario_harness.h"

namespace synctest {
namespace {

// One machine: its host (memory, connection, watch-ignore set) and its group folder.
struct Engine {
    TestHost host;
    std::string root;
    std::string team;
    std::vector<ChangeEntry> watched;  // what its watcher saw since the last round
};

class TwoMachinesTest : public SyncScenario {
protected:
    void SetUp() override {
        SyncScenario::SetUp();
        const Json::Value r = cloud.seed(R"({"users": [{"id": 2, "name": "Bob", "sid": "sid-bob"}],
            "groups": [{"id": 100, "members": [{"id": 1, "role": "owner"}, {"id": 2, "role": "member"}]}]})");
        ASSERT_EQ(r["result"].asString(), "ok") << r.toStyledString();
        setUpEngine(ann, "sid-ann", 1);
        setUpEngine(bob, "sid-bob", 2);
    }
    void setUpEngine(Engine& engine, const std::string& sid, int64_t user) {
        engine.root = env.root() + "/machine-" + std::to_string(user) + "/Sync";
        engine.team = engine.root + "/Team";
        fs::create_directories(engine.team);
        engine.host.connection.setBaseUrls(cloud.url());
        engine.host.settings.sessionId = sid;
        engine.host.settings.dataRoot = qor::u16(engine.root);
        engine.host.settings.groups = {kTeam};
        engine.host.settings.userId = user;
    }

    // One cycle of the sync thread for the group: a full sync when one is wanted (or no
    // cursor is set yet), else the event feed; then the local changes its watcher saw.
    void round(Engine& engine) {
        {
            SyncController controller(engine.host, kTeam, qor::u16(engine.team));
            ASSERT_EQ(controller.checkGroupId(), 0);
            AppSyncContext context(engine.host);
            SyncMemory& memory = engine.host.mem;
            const bool full = memory.fullSyncWanted.erase(kTeam) > 0 || !memory.groupCursors.count(kTeam);
            ASSERT_EQ(full ? controller.sync(&context) : controller.sync_down_incremental(&context, false), 0);
        }
        if (engine.watched.empty()) return;
        AppSyncContext context(engine.host);
        processLocalChanges(engine.host, engine.watched, context);
        engine.watched.clear();
    }
    // Rounds of both machines (the changing one first) until `done` holds; false after two.
    template <typename F>
    bool withinTwoRounds(Engine& first, Engine& second, F done) {
        for (int i = 0; i < 2; ++i) {
            round(first);
            round(second);
            if (done()) return true;
        }
        return false;
    }

    std::string path(const Engine& engine, const std::string& rel) const { return engine.team + "/" + rel; }
    std::string read(const Engine& engine, const std::string& rel) const {
        return fs::exists(path(engine, rel)) ? readBytes(path(engine, rel)) : "<none>";
    }
    // The user acts a while after the engine's own writes of the path (the watcher's
    // entries are seconds apart from them, not within the same second as in a test).
    void note(Engine& engine, uint32_t action, const std::string& rel) {
        engine.watched.push_back({qor::unixSecondsNow() + 10, action, qor::u16("Team/" + rel)});
    }
    void edit(Engine& engine, const std::string& rel, const std::string& bytes) {
        const std::string p = path(engine, rel);
        const bool existed = fs::exists(p);
        const auto before = existed ? fs::last_write_time(p) : fs::file_time_type::clock::now();
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        if (existed) fs::last_write_time(p, before + std::chrono::seconds(2));
        note(engine, existed ? 3 : 1, rel);
    }
    void move(Engine& engine, const std::string& from, const std::string& to) {
        fs::create_directories(fs::path(path(engine, to)).parent_path());
        fs::rename(path(engine, from), path(engine, to));
        note(engine, 4, from);
        note(engine, 5, to);
    }
    void remove(Engine& engine, const std::string& rel) {
        fs::remove_all(path(engine, rel));
        note(engine, 2, rel);
    }
    // Differences of a folder from the server's tree, conflict copies aside.
    std::string differences(const Engine& engine) {
        std::istringstream lines(cloud.compareWithFolder(kTeam, engine.team));
        std::string out;
        for (std::string line; std::getline(lines, line);) {
            if (!isConflictCopy(line)) out += line + "\n";
        }
        return out;
    }
    bool converged() { return differences(ann).empty() && differences(bob).empty(); }

    Engine ann;
    Engine bob;
};

TEST_F(TwoMachinesTest, ChangesOnOneSideReachTheOtherWithinTwoRounds) {
    seedFiles({{"a.txt", "v1"}, {"docs/b.txt", "b"}, {"docs/c.txt", "c"}, {"d.txt", "d"}});
    round(ann);
    round(bob);
    ASSERT_EQ(read(bob, "docs/b.txt"), "b");

    edit(ann, "a.txt", "edited by Ann");
    EXPECT_TRUE(withinTwoRounds(ann, bob, [&] { return read(bob, "a.txt") == "edited by Ann"; }));
    edit(bob, "new/by-bob.txt", "new file by Bob");
    EXPECT_TRUE(withinTwoRounds(bob, ann, [&] { return read(ann, "new/by-bob.txt") == "new file by Bob"; }));
    move(bob, "d.txt", "e.txt");
    EXPECT_TRUE(withinTwoRounds(bob, ann, [&] { return read(ann, "e.txt") == "d" && read(ann, "d.txt") == "<none>"; }));
    move(ann, "docs/b.txt", "b.txt");
    EXPECT_TRUE(withinTwoRounds(ann, bob, [&] { return read(bob, "b.txt") == "b" && read(bob, "docs/b.txt") == "<none>"; }));
    remove(bob, "docs/c.txt");
    EXPECT_TRUE(withinTwoRounds(bob, ann, [&] { return read(ann, "docs/c.txt") == "<none>"; }));
    EXPECT_TRUE(converged()) << differences(ann) << differences(bob);
    EXPECT_EQ(inStep(kTeam, ann.team), "");
    EXPECT_EQ(inStep(kTeam, bob.team), "");
}

TEST_F(TwoMachinesTest, SimultaneousEditsOfOneFileLeaveBothVersions) {
    seedFiles({{"shared.txt", "v1"}});
    round(ann);
    round(bob);
    edit(ann, "shared.txt", "Ann's simultaneous edit");
    edit(bob, "shared.txt", "Bob's simultaneous edit");
    withinTwoRounds(ann, bob, [&] { return converged(); });
    EXPECT_TRUE(converged()) << differences(ann) << differences(bob);

    // Every version is a file somewhere: the current one on both sides, the other as a
    // conflict copy.
    std::map<std::string, std::string> trees;
    std::vector<std::string> conflicts;
    walk(ann.team, trees, &conflicts);
    walk(bob.team, trees, &conflicts);
    const std::string current = read(ann, "shared.txt");
    EXPECT_EQ(read(bob, "shared.txt"), current);
    const std::string other = current == "Ann's simultaneous edit" ? "Bob's simultaneous edit" : "Ann's simultaneous edit";
    EXPECT_NE(std::find(conflicts.begin(), conflicts.end(), other), conflicts.end()) << current;
}

// A move that also renames reaches the server with its new name, and the server's move
// event never brings the old name back.
TEST_F(TwoMachinesTest, AMoveThatAlsoRenamesKeepsTheNewNameOnBothMachines) {
    seedFiles({{"Archive/readme.txt", "read me"}, {"Archive/sub/notes.txt", "notes"}, {"Docs/keep.txt", "keep"},
               {"Old/r.txt", "r"}, {"Old/r2.txt", "r2"}});
    round(ann);
    round(bob);
    const int64_t file = cloud.idOf(kTeam, "Archive/readme.txt");
    const int64_t folder = cloud.idOf(kTeam, "Archive/sub");
    const int64_t taken = cloud.idOf(kTeam, "Old/r.txt");
    move(ann, "Archive/readme.txt", "readme-moved.txt");
    move(ann, "Archive/sub", "Docs/sub-moved");
    move(ann, "Old/r.txt", "r2.txt");  // its new name is taken in its old folder
    EXPECT_TRUE(withinTwoRounds(ann, bob, [&] {
        return read(bob, "readme-moved.txt") == "read me" && read(bob, "Docs/sub-moved/notes.txt") == "notes" &&
               read(bob, "r2.txt") == "r";
    }));
    round(ann);  // the feed brings Ann's own moves back to her
    round(bob);
    EXPECT_EQ(read(ann, "readme-moved.txt"), "read me");
    EXPECT_EQ(read(ann, "Archive/readme.txt"), "<none>");
    EXPECT_EQ(read(ann, "Docs/sub-moved/notes.txt"), "notes");
    EXPECT_FALSE(fs::exists(path(ann, "Docs/sub")));
    EXPECT_EQ(cloud.idOf(kTeam, "readme-moved.txt"), file);
    EXPECT_EQ(cloud.idOf(kTeam, "Docs/sub-moved"), folder);
    EXPECT_EQ(cloud.idOf(kTeam, "r2.txt"), taken);
    EXPECT_EQ(read(ann, "r2.txt"), "r");
    EXPECT_EQ(read(bob, "Old/r2.txt"), "r2");
    EXPECT_TRUE(converged()) << differences(ann) << differences(bob);
    EXPECT_EQ(inStep(kTeam, ann.team), "");
    EXPECT_EQ(inStep(kTeam, bob.team), "");
}

// A file replaced by a folder of its name, and a folder replaced by a file: while the
// server side is as it was, the user's new item takes its place there, on every machine.
TEST_F(TwoMachinesTest, AnItemReplacedByOneOfTheOtherKindReplacesItOnTheServer) {
    seedFiles({{"x", "a file named x"}, {"d/a.txt", "a"}, {"d/e/b.txt", "b"}});
    round(ann);
    round(bob);
    remove(ann, "x");
    fs::create_directories(path(ann, "x"));
    note(ann, 1, "x");
    edit(ann, "x/inner.txt", "inner");
    note(ann, 3, "x");
    remove(ann, "d");
    edit(ann, "d", "a file named d");
    EXPECT_TRUE(withinTwoRounds(ann, bob, [&] {
        return read(bob, "x/inner.txt") == "inner" && read(bob, "d") == "a file named d";
    }));
    round(ann);
    round(bob);
    EXPECT_EQ(read(ann, "x/inner.txt"), "inner");
    EXPECT_EQ(read(ann, "d"), "a file named d");
    EXPECT_TRUE(converged()) << differences(ann) << differences(bob);
    for (const Engine* engine : {&ann, &bob}) {
        std::map<std::string, std::string> tree;
        std::vector<std::string> conflicts;
        walk(engine->team, tree, &conflicts);
        EXPECT_TRUE(conflicts.empty()) << engine->team;
    }
    EXPECT_EQ(inStep(kTeam, ann.team), "");
    EXPECT_EQ(inStep(kTeam, bob.team), "");
}

// A file the web user updated and the user then deleted: the local deletion, seen when
// the folder above was moved, leaves that version on the server, and it comes back.
TEST_F(TwoMachinesTest, AServerUpdateOfAFileDeletedBelowAMovedFolderComesBack) {
    seedFiles({{"p/a.txt", "a"}, {"p/b.txt", "b"}, {"q/keep.txt", "q"}});
    round(ann);
    seedFiles({{"p/a.txt", "a, as the web user wrote it"}});
    fs::rename(path(ann, "p"), path(ann, "q/p"));
    fs::remove(path(ann, "q/p/a.txt"));
    round(ann);  // the feed: the update finds no copy and waits for it
    note(ann, 4, "p");  // what the watcher saw meanwhile
    note(ann, 5, "q/p");
    note(ann, 2, "q/p/a.txt");
    round(ann);
    round(ann);
    EXPECT_EQ(read(ann, "q/p/a.txt"), "a, as the web user wrote it");
    EXPECT_EQ(read(ann, "q/p/b.txt"), "b");
    EXPECT_EQ(inStep(kTeam, ann.team), "");
}

// Ann, or a web user, swaps two files and two folders through a temporary name: both
// machines end with every item under its new name with its id and bytes, nothing new
// on the server, no "(n)" copy anywhere, and a full sync afterwards changes nothing.
TEST_F(TwoMachinesTest, ASwapOfFilesAndOfFoldersKeepsEveryItemOnBothMachines) {
    for (const bool web : {false, true}) {
        SCOPED_TRACE(web ? "by a web user" : "by Ann in her folder");
        const std::string dir = web ? "web/" : "local/";
        seedFiles({{dir + "c.txt", "C"}, {dir + "d.txt", "D"}, {dir + "FC/in-c.txt", "in FC"},
                   {dir + "FD/in-d.txt", "in FD"}});
        round(ann);
        round(bob);
        ASSERT_TRUE(converged()) << differences(ann) << differences(bob);
        std::map<std::string, int64_t> before;
        for (const auto& [path, item] : cloud.tree(kTeam)) before[path] = item.id;
        auto rename = [&](const std::string& from, const std::string& to) {
            if (!web) {
                move(ann, dir + from, dir + to);
                return;
            }
            const std::string name = fs::path(to).filename().string();
            ASSERT_EQ(cloud.call("PUT", "/api/v3/groups/100/files/" + std::to_string(cloud.fileIdOf(kTeam, dir + from)),
                                 "sid-ann", "{\"fname\": \"" + name + "\"}")
                          .status,
                      200);
        };
        for (const auto& [a, b] : {std::pair<std::string, std::string>{"c.txt", "d.txt"}, {"FC", "FD"}}) {
            rename(a, "tmp");
            rename(b, a);
            rename("tmp", b);
        }
        const std::map<std::string, std::string> now = {{"c.txt", "d.txt"},  {"d.txt", "c.txt"},
                                                        {"FC", "FD"},        {"FD", "FC"},
                                                        {"FC/in-d.txt", "FD/in-d.txt"}, {"FD/in-c.txt", "FC/in-c.txt"}};
        std::map<std::string, int64_t> expected;
        for (const auto& [path, id] : before) {
            if (path.rfind(dir, 0) != 0) expected[path] = id;
        }
        for (const auto& [after, was] : now) expected[dir + after] = before.at(dir + was);
        const auto ids = [&] {
            std::map<std::string, int64_t> out;
            for (const auto& [path, item] : cloud.tree(kTeam)) out[path] = item.id;
            return out;
        };
        withinTwoRounds(ann, bob, [&] { return converged() && ids() == expected; });
        EXPECT_EQ(ids(), expected);
        EXPECT_TRUE(converged()) << differences(ann) << differences(bob);
        for (Engine* engine : {&ann, &bob}) {
            EXPECT_EQ(read(*engine, dir + "c.txt"), "D");
            EXPECT_EQ(read(*engine, dir + "d.txt"), "C");
            EXPECT_EQ(read(*engine, dir + "FC/in-d.txt"), "in FD");
            EXPECT_EQ(read(*engine, dir + "FD/in-c.txt"), "in FC");
            EXPECT_EQ(inStep(kTeam, engine->team), "");
            // The next full sync of either machine finds nothing to do.
            engine->host.mem.fullSyncWanted.insert(kTeam);
            cloud.counters(true);
            round(*engine);
            EXPECT_EQ(transfers(), 0);
        }
        EXPECT_EQ(ids(), expected);
        EXPECT_TRUE(converged()) << differences(ann) << differences(bob);
    }
}

}  // namespace
}  // namespace synctest
