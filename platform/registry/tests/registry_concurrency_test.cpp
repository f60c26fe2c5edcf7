// Several processes and threads using one store at once.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"

namespace qor::reg {
namespace {

constexpr Hive kCU = Hive::CurrentUser;
constexpr int kProcesses = 6;
constexpr int kValuesPerProcess = 60;

// Runs each job in its own forked process; returns how many failed. A job answers
// true on success.
int runInProcesses(const std::vector<std::function<bool()>>& jobs) {
    std::vector<pid_t> children;
    for (const auto& job : jobs) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(job() ? 0 : 1);
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed;
}

std::string valueName(int process, int index) { return qor::format("p%d_%d", process, index); }

class RegistryConcurrencyTest : public ::testing::Test {
protected:
    qor::testing::ScopedTestEnv env_;
};

TEST_F(RegistryConcurrencyTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
    // The parent has the store open before it forks.
    ASSERT_EQ(kErrorSuccess, createKey(kCU, "Shared"));

    std::vector<std::function<bool()>> jobs;
    for (int p = 0; p < kProcesses; ++p) {
        jobs.push_back([p] {
            for (int i = 0; i < kValuesPerProcess; ++i) {
                if (setDword(kCU, "Shared", valueName(p, i), static_cast<uint32_t>(p * 1000 + i)) != kErrorSuccess ||
                    createKey(kCU, qor::format("Shared\\Own%d\\Deep%d", p, i)) != kErrorSuccess) {
                    return false;
                }
            }
            return true;
        });
    }
    ASSERT_EQ(0, runInProcesses(jobs));

    std::vector<NamedValue> values;
    ASSERT_EQ(kErrorSuccess, enumValues(kCU, u"Shared", &values));
    EXPECT_EQ(static_cast<size_t>(kProcesses * kValuesPerProcess), values.size());
    for (int p = 0; p < kProcesses; ++p) {
        std::vector<std::string> subkeys;
        ASSERT_EQ(kErrorSuccess, enumSubkeys(kCU, qor::format("Shared\\Own%d", p), &subkeys));
        EXPECT_EQ(static_cast<size_t>(kValuesPerProcess), subkeys.size());
        for (int i = 0; i < kValuesPerProcess; ++i) {
            uint32_t number = 0;
            ASSERT_EQ(kErrorSuccess, getDword(kCU, "Shared", valueName(p, i), &number));
            EXPECT_EQ(static_cast<uint32_t>(p * 1000 + i), number);
        }
    }
}

// Writers keep replacing a large value whose bytes all equal one generation number,
// and keep replacing a whole subtree; readers must never see a mix of two writes.
TEST_F(RegistryConcurrencyTest, ReadersSeeWholeWritesOnly) {
    constexpr size_t kSize = 256 * 1024;
    constexpr int kRounds = 40;
    ASSERT_EQ(kErrorSuccess, setBinary(kCU, u"Big", u"blob", std::vector<uint8_t>(kSize, 0)));

    std::vector<std::function<bool()>> jobs;
    for (uint8_t w = 1; w <= 2; ++w) {
        jobs.push_back([w] {
            for (int round = 0; round < kRounds; ++round) {
                const uint8_t generation = static_cast<uint8_t>(w * 100 + round);
                if (setBinary(kCU, u"Big", u"blob", std::vector<uint8_t>(kSize, generation)) != kErrorSuccess) {
                    return false;
                }
                const int deleted = deleteTree(kCU, "Tree");
                if (deleted != kErrorSuccess && deleted != kErrorFileNotFound) return false;
                if (setString(kCU, "Tree\\A\\B", "v", "x") != kErrorSuccess) return false;
            }
            return true;
        });
    }
    for (int r = 0; r < 3; ++r) {
        jobs.push_back([] {
            for (int round = 0; round < kRounds * 2; ++round) {
                std::vector<uint8_t> bytes;
                if (getBinary(kCU, u"Big", u"blob", &bytes) != kErrorSuccess || bytes.size() != kSize) return false;
                for (uint8_t b : bytes) {
                    if (b != bytes[0]) return false;
                }
                // A subtree is there with its value, or gone entirely.
                std::string text;
                const int rc = getString(kCU, "Tree\\A\\B", "v", &text);
                if (!(rc == kErrorSuccess && text == "x") && rc != kErrorFileNotFound) return false;
            }
            return true;
        });
    }
    EXPECT_EQ(0, runInProcesses(jobs));
}

// A batch writes a generation number into several keys; a tree read must always see
// one generation everywhere.
TEST_F(RegistryConcurrencyTest, BatchesAndTreeReadsAreAtomic) {
    constexpr int kRounds = 100;
    const std::u16string keys[] = {u"Gen",       u"Gen\\A", u"Gen\\A\\B", u"Gen\\A\\B\\C",
                                   u"Gen\\D",    u"Gen\\E", u"Gen\\E\\F", u"Gen\\G"};
    auto writeGeneration = [&keys](uint32_t generation) {
        Batch batch;
        for (const std::u16string& key : keys) batch.setValue(kCU, key, u"gen", makeDwordValue(generation));
        return batch.commit() == kErrorSuccess;
    };
    ASSERT_TRUE(writeGeneration(0));

    std::vector<std::function<bool()>> jobs;
    for (uint32_t w = 1; w <= 2; ++w) {
        jobs.push_back([w, &writeGeneration] {
            for (uint32_t round = 1; round <= kRounds; ++round) {
                if (!writeGeneration(w * 1000 + round)) return false;
            }
            return true;
        });
    }
    for (int r = 0; r < 3; ++r) {
        jobs.push_back([&keys] {
            for (int round = 0; round < kRounds * 2; ++round) {
                std::vector<KeyEntry> tree;
                if (readTree(kCU, u"Gen", &tree) != kErrorSuccess || tree.size() != std::size(keys)) return false;
                for (const KeyEntry& entry : tree) {
                    if (entry.values.size() != 1 || entry.values[0].value.data != tree[0].values[0].value.data) {
                        return false;
                    }
                }
            }
            return true;
        });
    }
    EXPECT_EQ(0, runInProcesses(jobs));
}

// The first opener of a new store switches it to WAL, which SQLite refuses at once while
// another connection holds the write lock of the store still in rollback mode, as a
// process opening it at the same moment does: the open must wait, not fail.
TEST_F(RegistryConcurrencyTest, FirstOpenWaitsWhileANewStoreIsLocked) {
    const std::string path = storePath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &other));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));

    FakeClock time(FakeClock::Mode::Manual);
    ScopedClock scoped(time);
    std::atomic<int> result{-1};
    std::thread opener([&result] { result = setDword(kCU, "First", "v", 1); });
    // The call either ended already (it did not wait) or pauses between tries.
    while (result == -1 && time.sleepers() == 0) std::this_thread::yield();
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    while (result == -1) {
        if (time.sleepers() > 0) time.advance(std::chrono::milliseconds(10));
        std::this_thread::yield();
    }
    opener.join();
    EXPECT_EQ(kErrorSuccess, result.load());
    uint32_t number = 0;
    EXPECT_EQ(kErrorSuccess, getDword(kCU, "First", "v", &number));
    EXPECT_EQ(1u, number);
}

// Opening a store in use needs no write lock: a process whose first call is a read is
// not held up by another process's write.
TEST_F(RegistryConcurrencyTest, OpeningAStoreInUseDoesNotWaitForAWriter) {
    ASSERT_EQ(kErrorSuccess, setDword(kCU, "Read", "v", 7));
    int locked[2];
    int done[2];
    ASSERT_EQ(0, ::pipe(locked));
    ASSERT_EQ(0, ::pipe(done));
    // This process's connection is closed across fork(), so the read below reopens.
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(done[1]);
        sqlite3* db = nullptr;
        char c = 0;
        const bool ok = sqlite3_open(storePath().c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (::write(locked[1], ok ? "1" : "0", 1) != 1 || ::read(done[0], &c, 1) < 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(locked[1]);
    ::close(done[0]);
    char c = 0;
    ASSERT_EQ(1, ::read(locked[0], &c, 1));
    ASSERT_EQ('1', c);
    uint32_t number = 0;
    EXPECT_EQ(kErrorSuccess, getDword(kCU, "Read", "v", &number));
    EXPECT_EQ(7u, number);
    ::close(done[1]);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ::close(locked[0]);
}

TEST_F(RegistryConcurrencyTest, ThreadsOfOneProcessShareTheStore) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(kErrorSuccess, setQword(kCU, "Threads", valueName(t, i), static_cast<uint64_t>(i)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<NamedValue> values;
    ASSERT_EQ(kErrorSuccess, enumValues(kCU, u"Threads", &values));
    EXPECT_EQ(200u, values.size());
}

}  // namespace
}  // namespace qor::reg
