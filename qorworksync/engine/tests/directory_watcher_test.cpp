/*
 * Checks DirectoryWatcher in two ways: by handing it records directly through parseNotifications
 * and pushChange, and by changing files below a temporary root while its thread runs. A
 * RecordingOwner supplies the root and collects the paths marked as synchronising, and queued
 * entries are read back through takeSettledChanges. Tests that change real files wait for the mark
 * of the last path they made before they read the queue, since the records arrive on another
 * thread. The last part of the fixture's work covers the free functions markPathState and
 * forceDeleteFile.
 */
#include "qorworksync/engine/directory_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/sync/local_changes.h"

using namespace qorsync;

namespace {

using qor::ChangeAction;

// The watch thread adds marks while the test thread waits for or takes them, so each method that
// touches `marked` holds mutex_.
class RecordingOwner : public DirectoryWatcherOwner {
public:
    // Read without the lock, so a test changes `root` only while no watch is running.
    std::u16string effectiveDataRoot() override { return root; }
    void setSyncState(std::u16string_view path, uint8_t state) override {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(state, State_Sync);
        marked.push_back(qor::u8(path));
        changed_.notify_all();
    }
    // Blocks until a path ending in `suffix` was marked (the watcher saw the change);
    // false when that never happens, so a lost change fails the test instead of hanging it.
    bool waitForMark(const std::string& suffix) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first wait, so a mark made before this call counts
        // too. Marks are left in the list for a later takeMarks.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& path : marked) {
                // The length test must come first: for a path shorter than the suffix the unsigned
                // subtraction would wrap, and compare would throw.
                if (path.size() >= suffix.size() &&
                    path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> takeMarks() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaves an empty list behind, so the next call returns just the marks made since this
        // one.
        return std::exchange(marked, {});
    }

    std::u16string root;
    std::vector<std::string> marked;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// A queued change without its time, which differs from run to run when the real clock is used.
struct Queued {
    uint32_t action;
    std::string path;
    bool operator==(const Queued& o) const { return action == o.action && path == o.path; }
};

// Found by GoogleTest when a comparison fails: the message then shows "3:g/sub" rather than the
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Queued& q) {
    return os << q.action << ":" << q.path;
}

class DirectoryWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folders exist before a watch starts, so making them is not among the changes a test
        // sees.
        rootPath_ = env_.tmp() + "/data";
        std::filesystem::create_directories(rootPath_ + "/g/sub");
        owner_.root = qor::u16(rootPath_);
    }

    std::vector<ChangeEntry> takeAll() {
        std::vector<ChangeEntry> out;
        // The largest possible time with a settling period of 0 holds nothing back. An empty queue
        // gives false, which is ignored here because `out` is then empty as well.
        watcher_.takeSettledChanges(INT64_MAX, 0, out);
        return out;
    }
    std::vector<Queued> takeQueued() {
        std::vector<Queued> out;
        for (const auto& e : takeAll()) out.push_back({e.action, qor::u8(e.path)});
        return out;
    }
    std::string full(const std::string& relative) { return rootPath_ + "/" + relative; }

    qor::testing::ScopedTestEnv env_;
    std::string rootPath_;
    RecordingOwner owner_;
    // Declared after the owner it is built on, so it is destroyed first and its thread cannot call
    // an owner that is gone.
    DirectoryWatcher watcher_{owner_};
};

TEST_F(DirectoryWatcherTest, RecordsAreFilteredQueuedAndMarked) {
    struct Case {
        const char* name;
        ChangeAction action;
        const char* path;
        bool queued;
        std::vector<std::string> marks;  // relative to the root
    };
    // Two pairs of rows belong together. The metadata folder's name is filtered below a group but
    // is an ordinary name at the top. A modification of g/sub, a folder on disk, is queued without
    // marks, while one of g/gone, which does not exist, is marked like a file's.
    const Case cases[] = {
        {"folder database change", ChangeAction::Modified, "g/.qorwork_sync/qor_sync.db", false, {}},
        {"meta folder in capitals", ChangeAction::Added, "g/.QORWORK_SYNC/x", false, {}},
        {"meta folder itself", ChangeAction::Added, "g/.qorwork_sync", false, {}},
        {"engine temporary", ChangeAction::Added, "g/a.txt.1f2e.qorsync.tmp", false, {}},
        {"engine temporary, capitals", ChangeAction::Added, "g/A.TXT.1F2E.QORSYNC.TMP", false, {}},
        {"conflict copy", ChangeAction::Added, "g/a-冲突-无编辑权限-20260101120000.txt", false, {}},
        {"editor owner file", ChangeAction::Added, "g/~$report.docx", true, {}},
        {"other program's temporary", ChangeAction::Added, "g/~wrd0001.tmp", true, {}},
        {"folder modified", ChangeAction::Modified, "g/sub", true, {}},
        {"file added deep", ChangeAction::Added, "g/sub/f.txt", true, {"g", "g/sub", "g/sub/f.txt"}},
        {"removed folder (gone)", ChangeAction::Modified, "g/gone", true, {"g", "g/gone"}},
        {"file at top", ChangeAction::Removed, "top.txt", true, {"top.txt"}},
        {"meta name at top is a group name", ChangeAction::Added, ".qorwork_sync", true,
         {".qorwork_sync"}},
    };
    // Takes the data root as a started watcher would.
    ASSERT_EQ(watcher_.startWatch(), 0);
    // Without the thread the queue holds just the records each case hands over; the root taken at
    // the start stays in use for the marks.
    watcher_.stopWatch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a batch of its own, so no row can influence how the next one is filtered.
        watcher_.parseNotifications({{c.action, c.path}});
        const auto queued = takeQueued();
        if (c.queued) {
            EXPECT_EQ(queued, (std::vector<Queued>{{static_cast<uint32_t>(c.action), c.path}}));
        } else {
            EXPECT_TRUE(queued.empty());
        }
        std::vector<std::string> expectedMarks;
        for (const auto& m : c.marks) expectedMarks.push_back(full(m));
        // The order counts: the outermost folder is marked first and the path itself last. A
        // filtered record must leave no marks either.
        EXPECT_EQ(owner_.takeMarks(), expectedMarks);
    }
}

TEST_F(DirectoryWatcherTest, EntriesOfABatchCarryTheSecondTheyWereRead) {
    qor::FakeClock clock;
    qor::ScopedClock scoped(clock);
    // The second the fake clock reports; the two must agree.
    const int64_t now = 1767225600;
    // A burst must not date its changes into the future: they would wait that much
    // longer to settle before anything is uploaded.
    std::vector<qor::ChangeRecord> burst{{ChangeAction::RenamedOld, "g/a.txt"},
                                         {ChangeAction::Added, "g/x.qorsync.tmp"},
                                         {ChangeAction::RenamedNew, "g/b.txt"}};
    for (int i = 0; i < 100; ++i) burst.push_back({ChangeAction::Added, "g/f" + std::to_string(i)});
    watcher_.parseNotifications(burst);
    const auto entries = takeAll();
    // Three named records and 100 further ones, less the engine's temporary, make 102.
    ASSERT_EQ(entries.size(), 102u);
    // Actions 4 and 5 are the two halves of the rename. They end up next to each other because the
    // temporary between them was dropped.
    EXPECT_EQ(entries[0].action, 4u);
    EXPECT_EQ(entries[1].action, 5u);
    for (const ChangeEntry& entry : entries) EXPECT_EQ(entry.time, now);
}

TEST_F(DirectoryWatcherTest, ABatchQueuesOnlyWhatTheChangeAnalysisReads) {
    // Two downloads ending in g/sub (each: its temporary file made, the folder modified,
    // the temporary renamed into place), then a user's rename there. A folder's repeated
    // "modified" and a new name whose old one was the engine's temporary add nothing.
    const std::vector<qor::ChangeRecord> batch{
        {ChangeAction::Added, "g/sub/a.txt.1f2e.qorsync.tmp"},
        {ChangeAction::Modified, "g/sub"},
        {ChangeAction::RenamedOld, "g/sub/a.txt.1f2e.qorsync.tmp"},
        {ChangeAction::RenamedNew, "g/sub/a.txt"},
        {ChangeAction::Modified, "g/sub"},
        {ChangeAction::Added, "g/sub/b.txt.77aa.qorsync.tmp"},
        {ChangeAction::Modified, "g/sub"},
        {ChangeAction::RenamedOld, "g/sub/b.txt.77aa.qorsync.tmp"},
        {ChangeAction::RenamedNew, "g/sub/b.txt"},
        {ChangeAction::Modified, "g/sub"},
        {ChangeAction::RenamedOld, "g/sub/c.txt"},
        {ChangeAction::RenamedNew, "g/sub/d.txt"},
        {ChangeAction::Modified, "g/sub"},
    };
    // Starting once gives the watcher its root, which the marks checked at the end need; stopping
    // keeps real events out of the queue.
    ASSERT_EQ(watcher_.startWatch(), 0);
    watcher_.stopWatch();
    watcher_.parseNotifications(batch);
    const std::vector<ChangeEntry> queued = takeAll();
    std::vector<Queued> kinds;
    for (const ChangeEntry& e : queued) kinds.push_back({e.action, qor::u8(e.path)});
    // Thirteen records shrink to four. The first "modified" of g/sub stands for the next three,
    // both downloads vanish with their temporaries, the user's rename keeps both halves, and the
    // "modified" after the rename is queued again.
    EXPECT_EQ(kinds, (std::vector<Queued>{{3, "g/sub"}, {4, "g/sub/c.txt"}, {5, "g/sub/d.txt"}, {3, "g/sub"}}));

    // What the sync thread makes of them is what it made of every record queued.
    std::vector<ChangeEntry> every;
    // The list for comparison leaves out just the records that name a temporary. It borrows the
    // time of the first queued entry, because the entries of one batch share their time and the
    // analysis carries it into its result.
    for (const qor::ChangeRecord& r : batch) {
        if (r.path.find(".qorsync.tmp") == std::string::npos) {
            every.push_back({queued.front().time, static_cast<uint32_t>(r.action), qor::u16(r.path)});
        }
    }
    std::map<std::u16string, LocalChange> fromQueue, fromEvery;
    analyzeLocalChanges(queued, fromQueue);
    analyzeLocalChanges(every, fromEvery);
    // Equal sizes, together with finding each path of one map in the other, prove that both hold
    // the same paths.
    ASSERT_EQ(fromQueue.size(), fromEvery.size());
    for (const auto& [path, change] : fromEvery) {
        SCOPED_TRACE(qor::u8(path));
        ASSERT_EQ(fromQueue.count(path), 1u);
        const LocalChange& other = fromQueue.at(path);
        EXPECT_EQ(std::tie(other.firstAction, other.lastAction, other.path, other.newPath, other.time),
                  std::tie(change.firstAction, change.lastAction, change.path, change.newPath, change.time));
    }
    // The user's file shows as being synchronised; the engine's own downloads, which it
    // marked in step itself, are left alone.
    const std::vector<std::string> marks = owner_.takeMarks();
    EXPECT_NE(std::find(marks.begin(), marks.end(), full("g/sub/d.txt")), marks.end());
    for (const char* file : {"g/sub/a.txt", "g/sub/b.txt"}) {
        EXPECT_EQ(std::find(marks.begin(), marks.end(), full(file)), marks.end()) << file;
    }
}

TEST_F(DirectoryWatcherTest, TakingWaitsUntilTheNewestChangeSettled) {
    // The entry already in the list shows whether a refused take leaves the caller's list alone.
    std::vector<ChangeEntry> out{{1, 1, u"stale"}};
    EXPECT_FALSE(watcher_.takeSettledChanges(1000, 4, out));
    EXPECT_EQ(out.size(), 1u);
    watcher_.pushChange({90, 1, u"g/a"});
    watcher_.pushChange({100, 3, u"g/a"});
    // The newest entry, from 100, decides for the whole queue: at 103 it is 3 seconds old and 4
    // are required, so the entry from 90 has to wait as well. At 104 both are handed over.
    EXPECT_FALSE(watcher_.takeSettledChanges(103, 4, out));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(watcher_.takeSettledChanges(104, 4, out));
    // Two entries mean that the pushed ones replaced the stale one; adding to the list would have
    // made three.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].time, 100);
    // The successful take emptied the queue, and an empty queue answers false however late it is.
    EXPECT_FALSE(watcher_.takeSettledChanges(1000, 4, out));
}

TEST_F(DirectoryWatcherTest, QueueOverflowDropsTheOldestHalf) {
    // The loop includes the limit itself and so pushes one entry too many, numbered by its time.
    // With a limit of 10 and a trim of 5, times 0 to 10 go in, 0 to 4 are dropped, and the 6
    // entries 5 to 10 remain.
    for (int64_t i = 0; i <= static_cast<int64_t>(DirectoryWatcher::kQueueLimit); ++i) {
        watcher_.pushChange({i, 3, {}});
    }
    const auto entries = takeAll();
    ASSERT_EQ(entries.size(), DirectoryWatcher::kQueueLimit - DirectoryWatcher::kQueueTrim + 1);
    EXPECT_EQ(entries.front().time, static_cast<int64_t>(DirectoryWatcher::kQueueTrim));
    EXPECT_EQ(entries.back().time, static_cast<int64_t>(DirectoryWatcher::kQueueLimit));
}

TEST_F(DirectoryWatcherTest, MarkPathStateMarksEveryPrefix) {
    // An empty relative path marks nothing, not even the root.
    markPathState(owner_, u"/r", u"", State_Sync);
    EXPECT_TRUE(owner_.takeMarks().empty());
    markPathState(owner_, u"/r", u"a", State_Sync);
    EXPECT_EQ(owner_.takeMarks(), (std::vector<std::string>{"/r/a"}));
    markPathState(owner_, u"/r", u"a/b/c.txt", State_Sync);
    EXPECT_EQ(owner_.takeMarks(), (std::vector<std::string>{"/r/a", "/r/a/b", "/r/a/b/c.txt"}));
}

TEST_F(DirectoryWatcherTest, WatchThreadQueuesRealChanges) {
    ASSERT_EQ(watcher_.startWatch(), 0);
    EXPECT_TRUE(watcher_.isWatching());
    // The watch is live once startWatch returns; a fence in the root (which reports no
    // folder change after it) shows when the watcher has seen everything before it.
    std::ofstream(full("g/sub/a.txt")) << "a";
    // The stream above was a temporary, so the file is written and closed before it is renamed.
    std::filesystem::rename(full("g/sub/a.txt"), full("g/sub/b.txt"));
    // The metadata folder and its database are filtered, but making the folder changes its parent:
    // that is the "modified" of g expected below.
    std::filesystem::create_directories(full("g/.qorwork_sync"));
    std::ofstream(full("g/.qorwork_sync/qor_sync.db")) << "db";
    std::ofstream(full("fence"));
    ASSERT_TRUE(owner_.waitForMark("/fence"));

    // A folder's "modified" comes once per batch of the watch; where the batches were
    // cut depends on timing, so a repeated one is left out before comparing.
    std::vector<Queued> queued = takeQueued();
    const auto first = std::find(queued.begin(), queued.end(), Queued{3, "g/sub"});
    if (first != queued.end()) {
        // The search starts behind the first occurrence, which keeps its place; just the second
        // one is removed.
        const auto again = std::find(first + 1, queued.end(), Queued{3, "g/sub"});
        if (again != queued.end()) queued.erase(again);
    }
    // The "modified" of a.txt comes from writing its one byte. The fence is made without content
    // and so gives a single "added".
    EXPECT_EQ(queued, (std::vector<Queued>{{1, "g/sub/a.txt"},
                                           {3, "g/sub"},
                                           {3, "g/sub/a.txt"},
                                           {4, "g/sub/a.txt"},
                                           {5, "g/sub/b.txt"},
                                           {3, "g"},
                                           {1, "fence"}}));
    watcher_.stopWatch();
    EXPECT_FALSE(watcher_.isWatching());
}

TEST_F(DirectoryWatcherTest, StopDiscardsQueuedChangesAndRestartWatchesAgain) {
    ASSERT_EQ(watcher_.startWatch(), 0);
    std::ofstream(full("one"));
    ASSERT_TRUE(owner_.waitForMark("/one"));
    watcher_.stopWatch();
    // The mark showed that the change had reached the watcher, so an empty queue here is the work
    // of stopWatch.
    EXPECT_TRUE(takeQueued().empty());

    ASSERT_EQ(watcher_.startWatch(), 0);
    std::ofstream(full("two"));
    ASSERT_TRUE(owner_.waitForMark("/two"));
    // Nothing of the first watch may reappear: "one" was already there when the second began.
    EXPECT_EQ(takeQueued(), (std::vector<Queued>{{1, "two"}}));
}

TEST_F(DirectoryWatcherTest, MissingRootIsCreated) {
    std::filesystem::remove_all(rootPath_);
    ASSERT_EQ(watcher_.startWatch(), 0);
    // This is reported only if startWatch made the root again and is watching it. The root's own
    // creation is not queued.
    std::filesystem::create_directories(full("g"));
    ASSERT_TRUE(owner_.waitForMark("/g"));
    EXPECT_EQ(takeQueued(), (std::vector<Queued>{{1, "g"}}));
}

TEST_F(DirectoryWatcherTest, EmptyRootStartsNoThread) {
    owner_.root.clear();
    // With nothing to watch the start still counts as a success, so isWatching is what tells the
    // two cases apart. Stopping without a thread has to work too.
    EXPECT_EQ(watcher_.startWatch(), 0);
    EXPECT_FALSE(watcher_.isWatching());
    watcher_.stopWatch();
}

TEST_F(DirectoryWatcherTest, ForceDeleteRemovesReadOnlyFiles) {
    const std::string file = full("g/locked.txt");
    std::ofstream(file) << "x";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    // The result is 0 for a deleted file, 2 for a missing one and 5 for a folder, which stays in
    // place.
    EXPECT_EQ(forceDeleteFile(qor::u16(file)), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(forceDeleteFile(qor::u16(file)), 2u);
    EXPECT_EQ(forceDeleteFile(qor::u16(full("g/sub"))), 5u);  // folders are not files
}

}  // namespace
