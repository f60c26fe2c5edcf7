/*
 * Exercises named mutexes and shared memory blocks both inside one process and between processes.
 * The in-process cases open several objects on one name, while the others start named_helper
 * children, read the line each prints and then let it end or kill it. A helper holds its objects
 * until its input pipe closes, so the moment a test calls finish() or kill9() decides who is the
 * last holder. The fixture supplies a test environment per case, and timed waits run on a fake
 * clock so that they take no real time.
 */
#include "platform/named/named.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/folders/folders.h"
#include "platform/testing/test_env.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A named_helper process with a pipe to its standard input (closing it lets a holding
// helper end) and one from its standard output.
class Helper {
public:
    // Starts the child at once. When a pipe cannot be made it returns with the ids still -1, which
    // the other methods treat as nothing to close, signal or wait for.
    explicit Helper(std::vector<std::string> args) {
        int in[2];
        int out[2];
        // Close-on-exec keeps later helpers from inheriting these ends. If one did, closing
        // toChild_ would not give this helper end of file, and finish() would wait on it for as
        // long as the other lived. dup2 clears the flag on the child's descriptors 0 and 1.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const char* bin = std::getenv("QOR_TEST_BIN");
        const std::string program = std::string(bin ? bin : ".") + "/named_helper";
        args.insert(args.begin(), program);
        // The pointers refer to the strings inside args, so args must not change from here until
        // execv. Building the array before fork() leaves the child only dup2, execv and _exit to
        // call.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Helper() {
        finish();
        if (fromChild_ >= 0) ::close(fromChild_);
    }

    // The helper's next line; empty when it ended without one.
    std::string readLine() {
        // Reads one byte at a time so that nothing past the newline is taken from the pipe. It
        // blocks until the helper prints or ends.
        std::string line;
        char c;
        while (::read(fromChild_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Releases a helper started with "--on-go".
    void go() { EXPECT_EQ(1, ::write(toChild_, "g", 1)); }

    // Lets a holding helper close its objects and end; returns its exit status.
    int finish() {
        // Closing the pipe is what ends the helper's read loop, so it must come before the wait in
        // reap(), which would otherwise block forever on a holding helper.
        if (toChild_ >= 0) ::close(toChild_);
        toChild_ = -1;
        return reap();
    }

    // Ends the helper without letting its destructors run. Waiting for it afterwards matters: once
    // this returns, the kernel has closed the dead process's descriptors, and the test can look at
    // what is left.
    void kill9() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        reap();
    }

private:
    // Returns the raw wait status, which is 0 only for a normal exit with code 0. Clearing pid_
    // makes a second call, such as the destructor's after kill9(), return -1 without waiting.
    int reap() {
        int status = -1;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

constexpr int kRacers = 12;

// Starts helpers that run `command` at the same moment and keep holding its object;
// returns how many of them reported that they created it ("existed=0").
int raceCreators(const std::vector<std::string>& command, std::vector<std::unique_ptr<Helper>>& helpers) {
    // All helpers are started before any is released, so that process start-up time does not
    // spread out their create calls. "--on-go" has to be the first argument, as the helper looks
    // for it only there.
    for (int i = 0; i < kRacers; ++i) {
        std::vector<std::string> args = command;
        args.insert(args.begin(), "--on-go");
        helpers.push_back(std::make_unique<Helper>(args));
    }
    for (auto& helper : helpers) helper->go();
    int created = 0;
    // The helpers stay alive in the caller's vector while the lines are read. If one ended early,
    // its object could vanish and a slower helper would rightly report a second creation.
    for (auto& helper : helpers) {
        const std::string line = helper->readLine();
        EXPECT_TRUE(line == "existed=0" || line == "existed=1") << line;
        created += line == "existed=0";
    }
    return created;
}

class NamedTest : public ::testing::Test {
protected:
    // The planted-file test writes into this folder before it creates any object, so it relies on
    // the folder being there once the call has succeeded.
    std::string folder() {
        std::string path;
        EXPECT_EQ(namespaceFolder(path), 0);
        return path;
    }

    testing::ScopedTestEnv env_;
};

TEST_F(NamedTest, ObjectNamesAreValidated) {
    struct Case {
        std::string name;
        int expected;
    };
    // The limit applies to the encoded name, where a space takes three bytes: 66 spaces and "xx"
    // make 66 * 3 + 2 = 200 and pass, while 67 spaces make 201 and fail. The name with a NUL
    // inside is built with an explicit length, as a plain literal would stop at "a".
    const Case cases[] = {
        {"", EINVAL},
        {".", EINVAL},
        {"..", EINVAL},
        {"a/b", EINVAL},
        {std::string("a\0b", 3), EINVAL},
        {std::string(200, 'x'), 0},
        {std::string(201, 'x'), ENAMETOOLONG},
        {std::string(66, ' ') + "xx", 0},   // 66 escapes: 200 bytes encoded
        {std::string(67, ' '), ENAMETOOLONG},
        {"...", 0},
        {".hidden", 0},
        {"Local\\qor_work_sync_mutex_4238", 0},
        {"\xE5\x90\x8D\xE5\x89\x8D", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, validateObjectName(c.name));
        NamedMutex mutex;
        // Both kinds of object must give the same answer as the bare validation, and a refused
        // block must stay closed.
        EXPECT_EQ(c.expected, mutex.create(c.name));
        SharedMemory memory;
        EXPECT_EQ(c.expected, memory.create(c.name, 16));
        EXPECT_EQ(c.expected == 0, memory.isOpen());
    }
}

TEST_F(NamedTest, DistinctNamesAndKindsAreDistinctObjects) {
    // Names that an escaping scheme or a case fold could merge, and a mutex named like a
    // shared memory block.
    const char* names[] = {"a b", "a%20b", "A B", "x+shm", "x"};
    // The blocks stay open through the whole loop. Were each closed in its turn, two names that
    // led to one file would still both report a new object.
    std::vector<std::unique_ptr<SharedMemory>> blocks;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        blocks.push_back(std::make_unique<SharedMemory>());
        // Starts as the opposite of the expected answer, so a create() that left it alone would
        // fail the check.
        bool existed = true;
        ASSERT_EQ(0, blocks.back()->create(name, 16, &existed));
        EXPECT_FALSE(existed);
        NamedMutex mutex;
        ASSERT_EQ(0, mutex.create(name, &existed));
        EXPECT_FALSE(existed);
    }
}

TEST_F(NamedTest, Utf16NamesNameTheSameObjectsAsUtf8) {
    SharedMemory narrow;
    ASSERT_EQ(0, narrow.create("\xE5\x90\x8D", 8));
    SharedMemory wide;
    bool existed = false;
    // U+540D is E5 90 8D in UTF-8, so this must reach the block opened above through its bytes.
    EXPECT_EQ(0, wide.create(u"\u540D", 8, &existed));
    EXPECT_TRUE(existed);
    NamedMutex mutex;
    EXPECT_EQ(EINVAL, mutex.create(std::u16string(1, char16_t(0xD800))));  // unpaired surrogate
}

TEST_F(NamedTest, UnsafeNamespaceFolderFailsTheObject) {
    // mkdir's mode is narrowed by the umask, so the chmod after it sets exactly 0755 whatever
    // umask the test runs under.
    ASSERT_EQ(0, ::mkdir((env_.root() + "/run/qorwork").c_str(), 0755));
    ::chmod((env_.root() + "/run/qorwork").c_str(), 0755);
    NamedMutex mutex;
    EXPECT_EQ(EPERM, mutex.create("m"));
    SharedMemory memory;
    EXPECT_EQ(EPERM, memory.create("m", 16));
}

// A program started while objects are open must not hold them on: an owned or merely
// open mutex and a block would outlive their process in it.
TEST_F(NamedTest, StartedProgramsInheritNoObject) {
    NamedMutex mutex;
    ASSERT_EQ(0, mutex.create("m"));
    ASSERT_EQ(0, mutex.wait());
    SharedMemory memory;
    ASSERT_EQ(0, memory.create("s", 16));
    const std::string objects = folder() + "/";
    int open = 0;
    // Looks at the real descriptor table instead of asking the objects. Links that cannot be read
    // or that lead outside the namespace folder are skipped, among them the descriptor this
    // iteration itself uses.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || target.string().rfind(objects, 0) != 0) continue;
        ++open;
        EXPECT_NE(0, ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC) << target;
    }
    EXPECT_EQ(3, open);  // the mutex's handle and owner files, the block's file
}

TEST_F(NamedTest, MutexExistsWhileAnyHandleIsOpen) {
    NamedMutex first;
    NamedMutex second;
    bool existed = true;
    ASSERT_EQ(0, first.create("m", &existed));
    EXPECT_FALSE(existed);
    ASSERT_EQ(0, second.create("m", &existed));
    EXPECT_TRUE(existed);
    first.close();
    NamedMutex third;
    ASSERT_EQ(0, third.create("m", &existed));
    EXPECT_TRUE(existed);  // second still holds it
    second.close();
    third.close();
    // A closed object can be used for a new create(). With second and third both closed nobody
    // holds the name, so it counts as new again.
    ASSERT_EQ(0, third.create("m", &existed));
    EXPECT_FALSE(existed);
}

TEST_F(NamedTest, MutexOwnershipIsExclusiveAndRecursive) {
    FakeClock fake;
    ScopedClock useFake(fake);
    NamedMutex a;
    NamedMutex b;
    ASSERT_EQ(0, a.create("m"));
    ASSERT_EQ(0, b.create("m"));
    EXPECT_EQ(EPERM, a.release());
    ASSERT_EQ(0, a.wait(0s));
    // The second wait nests instead of blocking, so ownership ends only after two releases. The
    // checks on b between the releases show that one is not enough.
    ASSERT_EQ(0, a.wait());
    EXPECT_TRUE(a.owned());
    EXPECT_EQ(ETIMEDOUT, b.wait(0s));
    const SteadyTime before = fake.steadyNow();
    EXPECT_EQ(ETIMEDOUT, b.wait(5s));  // sleeps on the fake clock only
    EXPECT_EQ(before + 5s, fake.steadyNow());
    EXPECT_EQ(0, a.release());
    EXPECT_EQ(ETIMEDOUT, b.wait(0s));  // still owned once
    EXPECT_EQ(0, a.release());
    EXPECT_FALSE(a.owned());
    EXPECT_EQ(0, b.wait(0s));
    b.close();  // closing drops ownership
    EXPECT_EQ(0, a.wait(0s));
    a.close();
    EXPECT_EQ(EBADF, a.wait(0s));
    EXPECT_EQ(EPERM, a.release());
}

TEST_F(NamedTest, TimedMutexWaitTakesOwnershipReleasedMeanwhile) {
    FakeClock fake(FakeClock::Mode::Manual);
    ScopedClock useFake(fake);
    NamedMutex a;
    NamedMutex b;
    ASSERT_EQ(0, a.create("m"));
    ASSERT_EQ(0, b.create("m"));
    ASSERT_EQ(0, a.wait(0s));
    int result = -1;
    std::thread waiter([&] { result = b.wait(10s); });
    // The release must come after b's first failed try. Without this wait b might take the mutex
    // at once and the sleeping path would go untested.
    fake.waitForSleepers(1);  // b polled once and sleeps
    EXPECT_EQ(0, a.release());
    // 9s is short of the 10s limit, so b has to wake and take the mutex before its time is up. The
    // result is read only after join(), which makes the waiter's write visible here.
    fake.advance(9s);
    waiter.join();
    EXPECT_EQ(0, result);
    EXPECT_TRUE(b.owned());
}

TEST_F(NamedTest, MovedMutexKeepsHandleAndOwnership) {
    NamedMutex a;
    ASSERT_EQ(0, a.create("m"));
    ASSERT_EQ(0, a.wait(0s));
    NamedMutex b(std::move(a));
    EXPECT_FALSE(a.isOpen());
    EXPECT_TRUE(b.owned());
    NamedMutex other;
    ASSERT_EQ(0, other.create("m"));
    // Proves that the move kept the lock itself and not just the owned() flag, since a separate
    // handle is still shut out.
    EXPECT_EQ(ETIMEDOUT, other.wait(0s));
    other = std::move(b);  // closes other's own handle, takes b's
    EXPECT_TRUE(other.owned());
    EXPECT_EQ(0, other.release());
}

TEST_F(NamedTest, MutexAcrossProcessesAndKilledHolder) {
    Helper owner({"mutex-own", "single"});
    ASSERT_EQ("owned", owner.readLine());
    NamedMutex mine;
    bool existed = false;
    ASSERT_EQ(0, mine.create("single", &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(ETIMEDOUT, mine.wait(0s));
    owner.kill9();
    EXPECT_EQ(0, mine.wait());  // the dead owner's lock went with it
    // The temporary helper lives to the end of the full expression, so its line is read first and
    // then its destructor waits for it to exit.
    EXPECT_EQ("busy", Helper({"mutex-try", "single"}).readLine());
    mine.close();
    EXPECT_EQ("owned", Helper({"mutex-try", "single"}).readLine());

    Helper holder({"mutex-hold", "single"});
    // The name is new here because mine was closed and both mutex-try helpers have been waited
    // for, so no handle is left.
    EXPECT_EQ("existed=0", holder.readLine());
    holder.kill9();
    ASSERT_EQ(0, mine.create("single", &existed));
    EXPECT_FALSE(existed);
}

TEST_F(NamedTest, ConcurrentMutexCreatorsSeeExactlyOneNew) {
    std::vector<std::unique_ptr<Helper>> helpers;
    EXPECT_EQ(1, raceCreators({"mutex-hold", "race"}, helpers));
}

TEST_F(NamedTest, SharedMemoryCreateOpenAndSizes) {
    SharedMemory missing;
    EXPECT_EQ(ENOENT, missing.openExisting("block"));
    EXPECT_EQ(EINVAL, missing.create("block", 0));
    EXPECT_FALSE(missing.isOpen());

    SharedMemory first;
    bool existed = true;
    ASSERT_EQ(0, first.create("block", 4096, &existed));
    EXPECT_FALSE(existed);
    ASSERT_EQ(4096u, first.size());
    EXPECT_EQ(std::vector<uint8_t>(4096, 0), std::vector<uint8_t>(first.bytes(), first.bytes() + 4096));
    std::memcpy(first.data(), "hello", 6);

    struct Case {
        bool create;
        size_t size;
        int expected;
        size_t mapped;
    };
    // Sizes are judged against the 4096 bytes of the first block: a smaller request maps just that
    // many, a larger one fails with EINVAL and maps nothing, and an open with size 0 takes the
    // whole block.
    const Case cases[] = {
        {true, 4096, 0, 4096}, {true, 100, 0, 100},  {true, 4097, EINVAL, 0},
        {false, 0, 0, 4096},   {false, 10, 0, 10},   {false, 8192, EINVAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.create) + " " + std::to_string(c.size));
        SharedMemory other;
        existed = false;
        const int result = c.create ? other.create("block", c.size, &existed) : other.openExisting("block", c.size);
        EXPECT_EQ(c.expected, result);
        EXPECT_EQ(c.mapped, other.size());
        if (result == 0) {
            EXPECT_TRUE(existed || !c.create);
            // Two objects in one process get separate mappings, so the text seen through the
            // second one comes from shared pages and not from a reused pointer.
            EXPECT_NE(first.data(), other.data());
            EXPECT_STREQ("hello", static_cast<const char*>(other.data()));
        }
    }
}

TEST_F(NamedTest, SharedMemoryFileIsPrivateAndGoesWithTheLastHolder) {
    SharedMemory a;
    SharedMemory b;
    ASSERT_EQ(0, a.create("gfm", 64));
    ASSERT_EQ(0, b.openExisting("gfm"));
    const std::string file = folder() + "/gfm+shm";
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    a.close();
    EXPECT_TRUE(fs::exists(file));
    b.close();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ENOENT, b.openExisting("gfm"));
}

TEST_F(NamedTest, SharedMemoryFileWithAWrongModeIsRefused) {
    const std::string file = folder() + "/planted+shm";
    // The file is made by hand under the name a block called "planted" would use. Its mode 0644
    // differs from the 0600 that blocks get, and the chmod keeps the umask from changing it.
    ASSERT_EQ(0, ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644)));
    ::chmod(file.c_str(), 0644);
    SharedMemory memory;
    EXPECT_EQ(EPERM, memory.create("planted", 16));
    EXPECT_EQ(EPERM, memory.openExisting("planted"));
}

TEST_F(NamedTest, SharedMemoryAcrossProcesses) {
    Helper writer({"shm-write", "state", "1048576", "from helper"});
    ASSERT_EQ("existed=0", writer.readLine());
    SharedMemory mine;
    ASSERT_EQ(0, mine.openExisting("state"));
    EXPECT_EQ(1048576u, mine.size());
    // The helper copies the text with its terminating NUL, so the block can be compared as a C
    // string.
    EXPECT_STREQ("from helper", static_cast<const char*>(mine.data()));
    std::strcpy(static_cast<char*>(mine.data()), "from test");
    EXPECT_EQ("text=from test", Helper({"shm-read", "state"}).readLine());
    EXPECT_EQ(0, writer.finish());
    EXPECT_EQ("text=from test", Helper({"shm-read", "state"}).readLine());  // we still hold it
    mine.close();
    EXPECT_EQ("error=" + std::to_string(ENOENT), Helper({"shm-read", "state"}).readLine());
}

TEST_F(NamedTest, BlockOfAKilledLastHolderIsStale) {
    // Each pass leaves the name free for the next: memory closes its block at the end of the pass,
    // so the second writer again reports a new one.
    for (bool reopenFirst : {true, false}) {
        SCOPED_TRACE(reopenFirst ? "open existing" : "create");
        Helper writer({"shm-write", "stale", "64", "left over"});
        ASSERT_EQ("existed=0", writer.readLine());
        writer.kill9();
        ASSERT_TRUE(fs::exists(folder() + "/stale+shm"));  // nobody removed it
        SharedMemory memory;
        if (reopenFirst) {
            EXPECT_EQ(ENOENT, memory.openExisting("stale"));
        }
        bool existed = true;
        ASSERT_EQ(0, memory.create("stale", 64, &existed));
        EXPECT_FALSE(existed);
        // The bytes must be zero rather than "left over", so a stale file may not be handed on
        // with its old contents.
        EXPECT_EQ(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(memory.bytes(), memory.bytes() + 64));
    }
}

TEST_F(NamedTest, ConcurrentSharedMemoryCreatorsShareOneBlock) {
    std::vector<std::unique_ptr<Helper>> helpers;
    EXPECT_EQ(1, raceCreators({"shm-add", "race", "4096"}, helpers));
    SharedMemory memory;
    ASSERT_EQ(0, memory.openExisting("race"));
    // Each helper adds its 1 before it prints its line, so all 12 additions are done once
    // raceCreators() has read every line.
    uint32_t count = 0;
    std::memcpy(&count, memory.data(), sizeof count);
    EXPECT_EQ(static_cast<uint32_t>(kRacers), count);  // nobody re-zeroed another's block
}

}  // namespace
}  // namespace qor
