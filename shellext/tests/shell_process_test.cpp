// The extensions across processes: the test plays the engine (it publishes the sync-state
// map and the global file map) and qorshell, in a process of its own, plays the file
// manager that loads the registered libraries.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/program_run.h"
#include "platform/testing/recording_program.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/global_file_map.h"
#include "qorworksync/include/qorworksync/path_hash.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/include/qorworksync/sync_state_publisher.h"

namespace {

using qor::testing::runProgram;
using qor::testing::RunningProgram;
namespace fs = std::filesystem;

// Programs and libraries under test are taken from QOR_TEST_BIN. Without it the fallback is ".",
// so the tests then work only when run from the folder that holds them.
std::string binFolder() {
    const char* bin = std::getenv("QOR_TEST_BIN");
    return bin ? bin : ".";
}

std::string qorshell() { return binFolder() + "/qorshell"; }

// UTF-8 copy of the text that qorverbs::kMenuText holds in UTF-16. The two must stay equal: it is
// used both to check the menu and to choose the item.
const char kMenuText[] = "查看历史版本";

class ShellProcessTest : public ::testing::Test {
protected:
    // Registration runs in a qorshell process that ends before the next one starts, so it reaches
    // later calls only through the stored registry. A failed assertion leaves this helper alone;
    // the calling test goes on.
    void registerLibrary(const std::string& path) {
        ASSERT_EQ(runProgram({qorshell(), "register", path}).exitCode, 0) << path;
    }
    // A group folder with its folder database, as the engine leaves it.
    std::string makeGroupFolder(const std::string& name) {
        const std::string folder = root_ + "/" + name;
        fs::create_directories(folder + "/.qorwork_sync");
        // The handler tests only that this file exists, so two letters do in place of a real
        // database.
        std::ofstream(folder + "/.qorwork_sync/qor_sync.db") << "db";
        return folder;
    }
    std::string makeFile(const std::string& path) {
        // Parents come first because an ofstream creates no directories and would fail silently.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "content";
        return path;
    }
    // The engine's global file map with one record per path.
    void publishFileMap(const std::vector<std::string>& paths) {
        // The map belongs to the fixture, so it stays published while the qorshell processes of
        // the test run. Tests that need "engine not running" must do that part before this call.
        ASSERT_EQ(fileMap_.create(), 0);
        fileMap_.setSessionId("sid-ann");
        std::vector<qorsync::GlobalFileMapRecord> records;
        int64_t id = 1000;
        // Each record is keyed by the hash of the UTF-16 path and takes the next id: two paths get
        // 1000 and 1001. The menu handler looks only for the map's name, so these contents do not
        // decide whether the item is offered.
        for (const std::string& path : paths) records.push_back({qorsync::pathHash(qor::u16(path)), 100, id++});
        fileMap_.add(records);
    }
    // Each call is a fresh process, so no handler state carries over from one selection to the
    // next. The exit code is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    std::string menuOf(const std::vector<std::string>& paths) {
        std::vector<std::string> args = {qorshell(), "menu"};
        args.insert(args.end(), paths.begin(), paths.end());
        const auto result = runProgram(args);
        EXPECT_EQ(result.exitCode, 0);
        return result.out;
    }

    // Must stay the first member: root_ is built from env_.home(), and reverse destruction closes
    // fileMap_ before the environment goes.
    qor::testing::ScopedTestEnv env_;
    // The non-ASCII folder name sends every path below it through the UTF-8 to UTF-16 conversion.
    std::string root_ = env_.home() + "/同步目录";
    qorsync::GlobalFileMap fileMap_;
};

// One line as qorshell prints it: path, overlay name, then icon library and index, parted by tabs.
// A null name means no overlay; the line then still ends in a tab and the index is ignored.
std::string overlayLine(const std::string& path, const char* name, int index) {
    if (!name) return path + "\tnone\t";
    return path + "\t" + name + "\t" + binFolder() + "/libqorbadge_x64.so," + std::to_string(index);
}

TEST_F(ShellProcessTest, OverlaysFollowTheEnginesStates) {
    registerLibrary(binFolder() + "/libqorbadge_x64.so");
    // Declared in the test body so that the state map outlives the qorshell run below.
    qorsync::SyncStateManager engine;
    ASSERT_TRUE(engine.create());
    const std::string group = root_ + "/Team";
    struct Item {
        std::string path;
        // The first four states have an overlay each; unknown and not synced must show none, which
        // the null name stands for.
        uint8_t state;
        const char* overlay;
    } items[] = {
        {group + "/synced.docx", qorsync::State_OK, ".QorWorkSync2 (OK)"},
        {group + "/uploading.xlsx", qorsync::State_Sync, ".QorWorkSync3 (Sync)"},
        {group + "/clash.pptx", qorsync::State_Conflict, ".QorWorkSync1 (Conflict)"},
        {group + "/refused.txt", qorsync::State_Error, ".QorWorkSync0 (Error)"},
        {group + "/unknown.txt", qorsync::kStateUnknown, nullptr},
        {root_ + "/top.txt", qorsync::kStateNotSynced, nullptr},
    };
    std::vector<std::string> args = {qorshell(), "overlay"};
    for (const Item& item : items) {
        // All states are in the map before qorshell starts, so this test does not depend on change
        // notices.
        engine.set(qor::u16(item.path), item.state);
        args.push_back(item.path);
    }
    const auto result = runProgram(args);
    ASSERT_EQ(result.exitCode, 0);
    std::string expected;
    // The state value doubles as the icon index in the library, and lines are expected in the
    // order of the arguments.
    for (const Item& item : items) expected += overlayLine(item.path, item.overlay, item.state) + "\n";
    EXPECT_EQ(result.out, expected);
}

TEST_F(ShellProcessTest, AWatchedPathShowsEachNewState) {
    registerLibrary(binFolder() + "/libqorbadge_x64.so");
    qorsync::SyncStateManager engine;
    ASSERT_TRUE(engine.create());
    // Blank and quotes in the name check that the path comes through the argument, the notice and
    // the output unchanged.
    const std::string path = root_ + "/Team/report \"draft\".docx";
    const std::string other = root_ + "/Team/other.docx";
    // Published before the watcher starts, so its first line already has a state to show.
    qorsync::publishSyncState(engine, qor::u16(root_), qor::u16(path), qorsync::State_OK);

    RunningProgram watch({qorshell(), "watch", path});
    ASSERT_TRUE(watch.started());
    std::string line;
    ASSERT_TRUE(watch.readLine(&line));
    // Index 0 here and State_OK in the last step below describe the same overlay, so both hold
    // only while State_OK is 0.
    EXPECT_EQ(line, overlayLine(path, ".QorWorkSync2 (OK)", 0));
    // The listener is up once the first line is out; each state the engine publishes
    // arrives as a change notice and the overlay is asked again.
    const struct {
        uint8_t state;
        const char* overlay;
    } steps[] = {{qorsync::State_Sync, ".QorWorkSync3 (Sync)"}, {qorsync::State_Error, ".QorWorkSync0 (Error)"},
                 {qorsync::State_OK, ".QorWorkSync2 (OK)"}};
    // Each step differs from the state before it (OK, Sync, Error, OK), so each is a real change
    // to report.
    for (const auto& step : steps) {
        // Published ahead of the watched path on purpose: if the watcher reported it, that line
        // would be read next and the comparison below would fail.
        qorsync::publishSyncState(engine, qor::u16(root_), qor::u16(other), step.state);  // not watched
        // Checked before reading, since the next line comes only if this state was published.
        ASSERT_TRUE(qorsync::publishSyncState(engine, qor::u16(root_), qor::u16(path), step.state));
        ASSERT_TRUE(watch.readLine(&line));
        EXPECT_EQ(line, overlayLine(path, step.overlay, step.state));
    }
    watch.closeInput();
    // With its input closed the watcher ends. Getting no further line also shows that no step
    // produced a second one.
    EXPECT_FALSE(watch.readLine(&line)) << line;
    EXPECT_EQ(watch.wait(), 0);
}

TEST_F(ShellProcessTest, TheMenuItemIsOfferedOnlyOnSyncedFilesWhileTheEngineRuns) {
    registerLibrary(binFolder() + "/libqorverbs_x64.so");
    const std::string group = makeGroupFolder("Team");
    const std::string file = makeFile(group + "/docs/plan.docx");
    const std::string direct = makeFile(group + "/top.txt");
    // Already written by makeGroupFolder, so it needs no makeFile.
    const std::string meta = group + "/.qorwork_sync/qor_sync.db";
    const std::string outside = makeFile(env_.home() + "/elsewhere/plan.docx");
    // The icon number is qorverbs::kMenuIconId; changing it there changes this output.
    const std::string item = "1\t" + std::string(kMenuText) + "\ticon 4000\n";
    const std::string offered = "-\n" + item + "-\n";

    // Must run before publishFileMap: the file lies in a group folder, so only the absent map can
    // withhold the item.
    EXPECT_EQ(menuOf({file}), "");  // the engine does not run: no global file map
    publishFileMap({file, direct});
    // From here the map exists and only the selection decides. The handler looks for the database
    // below each folder that a separator ends: for "/s/Team" it tries the root and "/s" but not
    // "/s/Team", so the group folder itself gets no item, while a file in its meta folder does.
    struct Case {
        const char* name;
        std::vector<std::string> selection;
        std::string menu;
    } cases[] = {
        {"file in a group folder", {file}, offered},
        {"file directly in a group folder", {direct}, offered},
        {"inside the group's own meta folder", {meta}, offered},
        {"the group folder itself", {group}, ""},
        {"outside every group folder", {outside}, ""},
        {"two files", {file, direct}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(menuOf(c.selection), c.menu);
    }
}

TEST_F(ShellProcessTest, ChoosingTheItemStartsTheViewerWithThePath) {
    // The handler starts the viewer from its own folder: a copy of the library beside a
    // stand-in viewer that records its arguments.
    const std::string folder = env_.root() + "/program";
    fs::create_directories(folder);
    // The library finds the viewer through the path it was loaded from, so the copy, not the built
    // original, has to be registered.
    fs::copy_file(binFolder() + "/libqorverbs_x64.so", folder + "/libqorverbs_x64.so");
    const std::string record = env_.tmp() + "/viewer-args";
    ASSERT_TRUE(qor::testing::writeRecordingProgram(folder + "/qorversions", record));
    registerLibrary(folder + "/libqorverbs_x64.so");

    const std::string group = makeGroupFolder("Team");
    // Blanks, quotes, "$(x)", ";" and backquotes would be split or expanded by a shell; each path
    // must arrive as one unchanged argument.
    const std::vector<std::string> names = {"plain.txt", "with blanks and \"quotes\".docx", "它's 历史 $(x) ;`y`.xlsx",
                                            "-starts-with-dash.txt"};
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(makeFile(group + "/" + name));
    publishFileMap(paths);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Without this the wait below could return the arguments recorded for the previous path.
        fs::remove(record);
        const auto result = runProgram({qorshell(), "invoke", kMenuText, path});
        ASSERT_EQ(result.exitCode, 0);
        // The viewer is started detached, so invoke may return before the record is written.
        const auto args = qor::testing::waitForRecordedArgs(record);
        ASSERT_TRUE(args);
        EXPECT_EQ(*args, std::vector<std::string>{path});
    }
    // Outside a group folder there is no item to choose.
    EXPECT_EQ(runProgram({qorshell(), "invoke", kMenuText, makeFile(env_.home() + "/x.txt")}).exitCode, 1);
}

}  // namespace
