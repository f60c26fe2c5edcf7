/*
 * Runs a real DirectoryWatch over a scratch folder tree, changes that tree with shell commands or
 * std::filesystem, and checks the change records that come back. A watch is opened once the tree
 * stands, so building it leaves no records. Most tests then run a script to its end, call
 * collect(), which reads batches up to a fence file, and compare both sides as text from show().
 * The overflow, wake-up and removal tests call read() directly, because there an empty batch or an
 * error code is itself the result.
 */
#include "platform/watch/watch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/test_env.h"

namespace {

using qor::ChangeAction;
using qor::ChangeRecord;
using qor::DirectoryWatch;

constexpr ChangeAction kAdd = ChangeAction::Added;
constexpr ChangeAction kDel = ChangeAction::Removed;
constexpr ChangeAction kMod = ChangeAction::Modified;
constexpr ChangeAction kOld = ChangeAction::RenamedOld;
constexpr ChangeAction kNew = ChangeAction::RenamedNew;

// One line per record, such as "add g/e.txt", so a failed comparison prints readable text. The
// enum value is the index into the names: values start at 1, so "?" fills slot 0, and a new
// ChangeAction needs a name at its own position.
std::string show(const std::vector<ChangeRecord>& records) {
    static const char* names[] = {"?", "add", "del", "mod", "old", "new"};
    std::string text;
    for (const auto& r : records) {
        text += std::string(names[static_cast<int>(r.action)]) + " " + r.path + "\n";
    }
    return text;
}

class WatchTest : public ::testing::Test {
protected:
    // Also called by the scenario loop to rebuild the tree, so it must work on a root that has
    // just been deleted. The temporary streams close at the end of their statements, so both files
    // are complete before a watch opens.
    void SetUp() override {
        root_ = env_.tmp() + "/root";
        outside_ = env_.tmp() + "/outside";
        std::filesystem::create_directories(root_ + "/g/sub");
        std::filesystem::create_directories(root_ + "/h");
        std::filesystem::create_directories(outside_);
        std::ofstream(root_ + "/g/a.txt") << "a";
        std::ofstream(root_ + "/g/sub/s.txt") << "s";
    }

    // Runs a shell script with the root as its working folder and $OUT naming a folder
    // outside the watched tree.
    void sh(const std::string& script) {
        const std::string command =
            "cd '" + root_ + "' && OUT='" + outside_ + "' && set -e && " + script;
        // A failed ASSERT in this helper leaves only sh(), not the calling test, which goes on
        // with the tree as the script left it.
        ASSERT_EQ(std::system(command.c_str()), 0) << script;
    }

    // Creates more files in the root than the kernel queues events for.
    void floodPastQueueLimit() {
        std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
        // Kept when the limit file cannot be opened. With 16384, the script creates 16484 files,
        // and as nothing reads while it runs, the queue must overflow.
        long limit = 16384;
        limitFile >> limit;
        sh("seq -f many%g 1 " + std::to_string(limit + 100) + " | xargs touch");
    }

    // Everything reported until a fence file created after the operations shows up.
    std::vector<ChangeRecord> collect(DirectoryWatch& watch) {
        // The number gives each fence a new name: opening an existing empty file again would queue
        // no creation, and the loop below would wait forever. The fence lies in the root, for
        // which no folder record is made, so it adds nothing else to the result. An overflow that
        // swallowed the fence would also leave the loop blocked.
        const std::string fence = "fence-" + std::to_string(++fences_);
        std::ofstream(root_ + "/" + fence).close();
        std::vector<ChangeRecord> all;
        for (;;) {
            std::vector<ChangeRecord> batch;
            const int err = watch.read(batch);
            if (err != 0) {
                // ADD_FAILURE because ASSERT macros return void and cannot be used in a function
                // that returns a value.
                ADD_FAILURE() << "read: " << err;  // the fence will not come
                return all;
            }
            for (auto& r : batch) {
                if (r.path == fence) return all;
                all.push_back(std::move(r));
            }
        }
    }

    qor::testing::ScopedTestEnv env_;
    std::string root_;
    std::string outside_;
    int fences_ = 0;
};

struct Scenario {
    const char* name;
    const char* script;
    std::vector<ChangeRecord> expected;
};

TEST_F(WatchTest, FileOperationsGiveTheRecordsInOrder) {
    // Each script ends before the first read, so its events arrive as one batch and a folder's
    // "mod" is not repeated until another record names that folder. Entries directly in the root
    // give no folder record. In "copy a tree in", h/copy is watched only when its creation is
    // read; s.txt therefore comes from the scan, ahead of "mod h".
    const Scenario scenarios[] = {
        {"new file in root", "printf x > n.txt", {{kAdd, "n.txt"}, {kMod, "n.txt"}}},
        {"new empty file in folder", ": > g/e.txt", {{kAdd, "g/e.txt"}, {kMod, "g"}}},
        {"append to file", "printf y >> g/a.txt", {{kMod, "g/a.txt"}}},
        {"rename in folder", "mv g/a.txt g/b.txt",
         {{kOld, "g/a.txt"}, {kNew, "g/b.txt"}, {kMod, "g"}}},
        {"move between folders", "mv g/a.txt h/a.txt",
         {{kOld, "g/a.txt"}, {kNew, "h/a.txt"}, {kMod, "g"}, {kMod, "h"}}},
        {"delete file", "rm g/a.txt", {{kDel, "g/a.txt"}, {kMod, "g"}}},
        {"remove folder tree", "rm -r g/sub",
         {{kDel, "g/sub/s.txt"}, {kMod, "g/sub"}, {kDel, "g/sub"}, {kMod, "g"}}},
        {"editor save: temp then rename over", "printf new > g/.a.txt.swp && mv g/.a.txt.swp g/a.txt",
         {{kAdd, "g/.a.txt.swp"},
          {kMod, "g"},
          {kMod, "g/.a.txt.swp"},
          {kOld, "g/.a.txt.swp"},
          {kNew, "g/a.txt"}}},
        {"editor save: backup, new file, backup removed",
         "mv g/a.txt g/a.txt~ && printf new > g/a.txt && rm g/a.txt~",
         {{kOld, "g/a.txt"},
          {kNew, "g/a.txt~"},
          {kMod, "g"},
          {kAdd, "g/a.txt"},
          {kMod, "g/a.txt"},
          {kDel, "g/a.txt~"}}},
        {"files written into one folder: the folder is modified once",
         "printf 1 > g/1.txt && printf 2 > g/2.txt && rm g/a.txt",
         {{kAdd, "g/1.txt"}, {kMod, "g"}, {kMod, "g/1.txt"}, {kAdd, "g/2.txt"}, {kMod, "g/2.txt"}, {kDel, "g/a.txt"}}},
        {"a folder renamed away and back is modified again",
         "printf 1 > h/1.txt && mv h h2 && mv h2 h && printf 2 > h/2.txt",
         {{kAdd, "h/1.txt"},
          {kMod, "h"},
          {kMod, "h/1.txt"},
          {kOld, "h"},
          {kNew, "h2"},
          {kOld, "h2"},
          {kNew, "h"},
          {kAdd, "h/2.txt"},
          {kMod, "h"},
          {kMod, "h/2.txt"}}},
        {"new folder filled before it is watched",
         "mkdir -p g/new/inner && printf 1 > g/new/inner/f.txt",
         {{kAdd, "g/new"}, {kAdd, "g/new/inner"}, {kAdd, "g/new/inner/f.txt"}, {kMod, "g"}}},
        {"copy a tree in", "cp -r g/sub h/copy",
         {{kAdd, "h/copy"}, {kAdd, "h/copy/s.txt"}, {kMod, "h"}}},
        {"renamed folder keeps reporting under its new name",
         "mv g/sub g/moved && : > g/moved/x.txt",
         {{kOld, "g/sub"}, {kNew, "g/moved"}, {kMod, "g"}, {kAdd, "g/moved/x.txt"}, {kMod, "g/moved"}}},
        {"folder moved out is no longer watched", "mv g/sub \"$OUT/sub\" && : > \"$OUT/sub/x.txt\"",
         {{kDel, "g/sub"}, {kMod, "g"}}},
        {"file moved in and out", "mv g/a.txt \"$OUT/a.txt\" && mv \"$OUT/a.txt\" h/a.txt",
         {{kDel, "g/a.txt"}, {kMod, "g"}, {kAdd, "h/a.txt"}, {kMod, "h"}}},
        {"touch changes times", "touch -d 2020-01-01 g/a.txt", {{kMod, "g/a.txt"}}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        std::filesystem::remove_all(root_);
        // Scenarios that move things out leave them here. A leftover $OUT/sub would make a later
        // mv put its folder inside it instead of taking that name.
        std::filesystem::remove_all(outside_);
        SetUp();
        DirectoryWatch watch;
        ASSERT_EQ(watch.open(root_), 0);
        sh(s.script);
        EXPECT_EQ(show(collect(watch)), show(s.expected));
    }
}

TEST_F(WatchTest, FolderMovedInIsWatchedButNotListed) {
    std::filesystem::create_directories(outside_ + "/d");
    std::ofstream(outside_ + "/d/old.txt") << "o";
    DirectoryWatch watch;
    ASSERT_EQ(watch.open(root_), 0);
    sh("mv \"$OUT/d\" h/d");
    // old.txt must not appear: an unpaired move into the tree sets up the watches without
    // reporting what the scan finds. The second script then proves that the watch on h/d exists.
    EXPECT_EQ(show(collect(watch)), show({{kAdd, "h/d"}, {kMod, "h"}}));
    sh(": > h/d/y.txt");
    EXPECT_EQ(show(collect(watch)), show({{kAdd, "h/d/y.txt"}, {kMod, "h/d"}}));
}

TEST_F(WatchTest, FolderRenamedBeforeItsCreationIsReadIsWatchedUnderItsNewName) {
    DirectoryWatch watch;
    ASSERT_EQ(watch.open(root_), 0);
    // By the first read g/new is already gone, so watching it fails. The rename then finds no
    // watch to carry over and scans g/named, which is where the record for f.txt comes from.
    sh("mkdir g/new && printf 1 > g/new/f.txt && mv g/new g/named");
    EXPECT_EQ(show(collect(watch)), show({{kAdd, "g/new"},
                                          {kMod, "g"},
                                          {kOld, "g/new"},
                                          {kNew, "g/named"},
                                          {kAdd, "g/named/f.txt"}}));
    sh(": > g/named/y.txt");
    EXPECT_EQ(show(collect(watch)), show({{kAdd, "g/named/y.txt"}, {kMod, "g/named"}}));
}

TEST_F(WatchTest, RenameCutByTheEndOfAReadStaysAPair) {
    // Created before the watch opens, so that it adds no event to the exact count below. An event
    // is a 16-byte header plus the name padded to 16 bytes, and 8192 of them make 262144 bytes,
    // the size of the read buffer.
    std::ofstream(root_ + "/renamed-old-001").close();
    DirectoryWatch watch;
    ASSERT_EQ(watch.open(root_), 0);
    // Names of 15 bytes make 32-byte events: 8191 creations and the rename's old name
    // fill one read exactly, and its new name starts the next.
    sh("for f in $(seq -f f%014g 1 8191); do : > $f; done && mv renamed-old-001 renamed-new-001");
    const auto records = collect(watch);
    ASSERT_EQ(records.size(), 8193u);
    // The count alone proves little: a rename split into "del" and "add" would also give 8193
    // records. These last three show that the pair held together.
    EXPECT_EQ(show({records[8190], records[8191], records[8192]}),
              show({{kAdd, "f00000000008191"}, {kOld, "renamed-old-001"}, {kNew, "renamed-new-001"}}));
}

TEST_F(WatchTest, OverflowIsAnEmptyBatchAndWatchingGoesOn) {
    DirectoryWatch watch;
    ASSERT_EQ(watch.open(root_), 0);
    // More events than the kernel queues, then a folder whose creation and another whose
    // move out of the tree are lost with them.
    floodPastQueueLimit();
    sh("mkdir late && mv g/sub \"$OUT/sub\"");
    bool sawOverflow = false;
    // Batches read before the overflow marker hold records; the empty one marks the loss, and by
    // its return the watches have been renewed. Only then may the next files be created, or their
    // events could be lost too.
    for (int reads = 0; reads < 1000 && !sawOverflow; ++reads) {
        std::vector<ChangeRecord> batch;
        ASSERT_EQ(watch.read(batch), 0);
        sawOverflow = batch.empty();
    }
    ASSERT_TRUE(sawOverflow);
    sh(": > \"$OUT/sub/x.txt\" && : > late/x.txt");
    const auto records = collect(watch);
    // rfind with position 0 tests only the start of the path, so a result of 0 means that it
    // begins with "g/sub". Such a record would come from a watch kept on the folder that left the
    // tree.
    for (const ChangeRecord& r : records) EXPECT_NE(r.path.rfind("g/sub", 0), 0u) << r.path;
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(show({records[records.size() - 2], records.back()}),
              show({{kAdd, "late/x.txt"}, {kMod, "late"}}));
}

// The events that tell of the root's removal are lost in the overflow. The root is found missing
// when read() tries to renew the watches, so that call still returns the empty batch and the next
// one gives ENOENT.
TEST_F(WatchTest, RootRemovedWhileChangesAreLostEndsReading) {
    DirectoryWatch watch;
    ASSERT_EQ(watch.open(root_), 0);
    floodPastQueueLimit();
    std::filesystem::remove_all(root_);
    std::vector<ChangeRecord> batch;
    int err = 0;
    // The condition does all the work: it stops at an error or an empty batch, and err keeps the
    // last result for the check below.
    for (int reads = 0; reads < 1000 && (err = watch.read(batch)) == 0 && !batch.empty(); ++reads) {
    }
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(batch.empty());
    watch.wake();  // taken by a read that could still see changes
    EXPECT_EQ(watch.read(batch), ENOENT);
}

TEST_F(WatchTest, WakeEndsAReadOnce) {
    DirectoryWatch watch;
    ASSERT_EQ(watch.open(root_), 0);
    std::vector<ChangeRecord> batch;
    watch.wake();
    EXPECT_EQ(watch.read(batch), ECANCELED);
    EXPECT_TRUE(batch.empty());

    // The wake-up may come before or during the read; both orders must give ECANCELED.
    std::thread waker([&] { watch.wake(); });
    EXPECT_EQ(watch.read(batch), ECANCELED);
    waker.join();

    // The wake-up is consumed: the next read waits for real changes.
    sh(": > z.txt");
    // collect() counts any error from read() as a failure, so a wake-up left over from above would
    // show here.
    EXPECT_EQ(show(collect(watch)), show({{kAdd, "z.txt"}}));
}

// A read waits a moment after a batch's first change for the rest; a wake-up in that
// moment ends the read, and the change comes with the next one.
TEST_F(WatchTest, AWakeWhileABatchGathersLosesNothing) {
    DirectoryWatch watch;
    ASSERT_EQ(watch.open(root_), 0);
    std::vector<ChangeRecord> batch;
    int result = -1;
    std::thread reader([&] { result = watch.read(batch); });
    sh(": > w.txt");
    // Aims the wake-up into the 20 ms for which a read gathers changes. The event stays in the
    // kernel's queue then, because the wake-up is answered before the events are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    watch.wake();
    // result and batch belong to the reader thread until this join.
    reader.join();
    if (result == ECANCELED) {
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(show(collect(watch)), show({{kAdd, "w.txt"}}));
    } else {
        // A slow machine may have read the batch before the wake-up, which then ends the next read.
        ASSERT_EQ(result, 0);
        EXPECT_EQ(show(batch), show({{kAdd, "w.txt"}}));
        EXPECT_EQ(watch.read(batch), ECANCELED);
    }
}

// A removed folder's own events can come in a read of their own, before its parent
// reports it: that read is no batch, never the empty batch of lost changes.
TEST_F(WatchTest, FoldersRemovedWhileReadingAreNoOverflow) {
    DirectoryWatch watch;
    ASSERT_EQ(watch.open(root_), 0);
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 20; ++i) {
            const std::string tree = root_ + "/gone" + std::to_string(i);
            std::filesystem::create_directories(tree + "/deep");
            std::ofstream(tree + "/three.txt") << "3";
            std::ofstream(tree + "/deep/four.txt") << "4";
        }
        // Reads the creations, which is what puts watches on the new folders; without them the
        // removal would produce no events of the folders' own. It also takes the record of the
        // last round's removed fence, whose path would end the reader below too early.
        collect(watch);
        int emptyBatches = 0;
        // Reads while the main thread deletes, so that a read can fall between a folder's own
        // events and its parent's report. Many trees and rounds give that timing many chances.
        std::thread reader([&] {
            for (;;) {
                std::vector<ChangeRecord> batch;
                if (watch.read(batch) != 0) return;
                if (batch.empty()) ++emptyBatches;
                for (const ChangeRecord& r : batch) {
                    if (r.path == "fence-remove") return;
                }
            }
        });
        for (int i = 0; i < 20; ++i) std::filesystem::remove_all(root_ + "/gone" + std::to_string(i));
        std::ofstream(root_ + "/fence-remove").close();
        reader.join();
        // The next round must create this file anew, since reopening an existing empty file
        // reports no creation and the reader would never end.
        std::filesystem::remove(root_ + "/fence-remove");
        ASSERT_EQ(emptyBatches, 0) << "round " << round;
    }
}

TEST_F(WatchTest, RemovedRootEndsReading) {
    DirectoryWatch watch;
    ASSERT_EQ(watch.open(root_), 0);
    std::filesystem::remove_all(root_);
    std::vector<ChangeRecord> batch;
    // The removal is complete before this read, which returns its records and notes that the root
    // is gone. The next read checks that note before it waits, so ENOENT comes ahead of the
    // pending wake-up.
    ASSERT_EQ(watch.read(batch), 0);
    EXPECT_FALSE(batch.empty());
    // A read that could still see changes would wait here and take the wake-up.
    watch.wake();
    EXPECT_EQ(watch.read(batch), ENOENT);
    EXPECT_TRUE(batch.empty());
}

TEST_F(WatchTest, OpenForgetsEarlierWakeUps) {
    DirectoryWatch watch;
    // The wake-up counter exists from construction on, so this call is remembered until open()
    // drains it. Otherwise the first read in collect() would return ECANCELED.
    watch.wake();
    ASSERT_EQ(watch.open(root_), 0);
    sh(": > z.txt");
    EXPECT_EQ(show(collect(watch)), show({{kAdd, "z.txt"}}));
}

TEST_F(WatchTest, OpenAndReadErrors) {
    DirectoryWatch watch;
    std::vector<ChangeRecord> batch;
    EXPECT_EQ(watch.read(batch), EBADF);
    EXPECT_EQ(watch.open(root_ + "/missing"), ENOENT);
    EXPECT_EQ(watch.open(root_ + "/g/a.txt"), ENOTDIR);
    // Neither failed open leaves a half-open watch behind, and the same object can still be opened
    // afterwards.
    EXPECT_FALSE(watch.isOpen());
    ASSERT_EQ(watch.open(root_), 0);
    watch.close();
    EXPECT_EQ(watch.read(batch), EBADF);
}

}  // namespace
