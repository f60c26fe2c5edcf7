/*
 * Tests the datagram channel that carries "item updated" notices from a sender to one listener
 * over a Unix socket in the namespace folder. The tests send with shellNotifyItemUpdated() and
 * poll receive(), which answers false when nothing is waiting. They also bind and write to the
 * socket path directly, to imitate a dead listener and a foreign sender. Notices sent while nobody
 * listens are lost, so the order of open() and send matters throughout.
 */
#include "platform/shell/shell_notify.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/folders/folders.h"
#include "platform/testing/test_env.h"

namespace {

// The listener socket's address in the test's namespace folder.
sockaddr_un listenerAddress() {
    std::string folder;
    EXPECT_EQ(qor::namespaceFolder(folder), 0);
    const std::string socketPath = folder + "/" + qor::kShellNotifySocketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator; the zeroed address and the byte held back supply it.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

class ShellNotifyTest : public ::testing::Test {
protected:
    qor::testing::ScopedTestEnv env_;
};

TEST_F(ShellNotifyTest, WithoutAListenerNothingHappens) {
    qor::shellNotifyItemUpdated(u"/home/u/a.txt");
    struct stat st;
    // A failing stat shows that sending did not create the socket file.
    EXPECT_NE(::stat(listenerAddress().sun_path, &st), 0);
}

TEST_F(ShellNotifyTest, ListenerReceivesEachNoticeInOrder) {
    qor::ShellNotifyListener listener;
    ASSERT_EQ(listener.open(), 0);
    std::u16string path;
    EXPECT_FALSE(listener.receive(&path));
    qor::shellNotifyItemUpdated(u"/home/u/同步目录/a.txt");
    // This character lies outside the basic plane, so its surrogate pair has to survive the trip.
    qor::shellNotifyItemUpdated(u"/home/u/\U0001F600");
    ASSERT_TRUE(listener.receive(&path));
    EXPECT_EQ(path, u"/home/u/同步目录/a.txt");
    ASSERT_TRUE(listener.receive(&path));
    EXPECT_EQ(path, u"/home/u/\U0001F600");
    EXPECT_FALSE(listener.receive(&path));
}

TEST_F(ShellNotifyTest, NoticesLeaveTheFolderAloneAndReachAListenerThatCameLater) {
    qor::shellNotifyItemUpdated(u"/nobody listens");
    std::string folder;
    ASSERT_EQ(qor::namespaceFolder(folder), 0);
    // rmdir succeeds on an empty folder alone, so this also shows that the first notice left
    // nothing behind.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    // The engine sends a couple of notices per synced file: none of them makes folders.
    qor::shellNotifyItemUpdated(u"/still nobody");
    struct stat st;
    EXPECT_NE(::stat(folder.c_str(), &st), 0);

    qor::ShellNotifyListener listener;
    ASSERT_EQ(listener.open(), 0);
    qor::shellNotifyItemUpdated(u"/heard");
    std::u16string path;
    ASSERT_TRUE(listener.receive(&path));
    EXPECT_EQ(path, u"/heard");
    EXPECT_FALSE(listener.receive(&path));
}

TEST_F(ShellNotifyTest, ForeignDatagramsAreSkipped) {
    qor::ShellNotifyListener listener;
    ASSERT_EQ(listener.open(), 0);
    sockaddr_un address = listenerAddress();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // The junk is queued ahead of the real notice, so the first receive() below has to pass over
    // it to return "/x".
    ASSERT_EQ(::sendto(fd, "junk", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 4);
    ::close(fd);
    qor::shellNotifyItemUpdated(u"/x");
    std::u16string path;
    ASSERT_TRUE(listener.receive(&path));
    EXPECT_EQ(path, u"/x");
}

TEST_F(ShellNotifyTest, SecondLiveListenerIsRefusedStaleSocketIsReplaced) {
    qor::ShellNotifyListener first;
    ASSERT_EQ(first.open(), 0);
    qor::ShellNotifyListener second;
    EXPECT_EQ(second.open(), EADDRINUSE);

    // A listener that died leaves its socket file behind.
    first.close();
    sockaddr_un address = listenerAddress();
    const int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    // bind creates the socket file and close does not unlink it, which leaves a path that nobody
    // reads.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    // Sent while the path is stale, this must not turn up later: the first notice that second
    // receives is "/y".
    qor::shellNotifyItemUpdated(u"/dropped");
    ASSERT_EQ(second.open(), 0);
    qor::shellNotifyItemUpdated(u"/y");
    std::u16string path;
    ASSERT_TRUE(second.receive(&path));
    EXPECT_EQ(path, u"/y");
}

TEST_F(ShellNotifyTest, UnusableNamespaceFolderIsReportedAsSuch) {
    std::string folder;
    ASSERT_EQ(qor::namespaceFolder(folder), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // no longer private
    qor::ShellNotifyListener listener;
    EXPECT_EQ(listener.open(), EPERM);
    EXPECT_EQ(listener.fd(), -1);
    qor::shellNotifyItemUpdated(u"/x");  // dropped quietly

    // A namespace folder whose socket path does not fit into an address.
    const std::string deep = env_.root() + "/" + std::string(120, 'r');
    // A Linux socket address holds 108 bytes of path, so the 120-character folder name alone is
    // too long.
    std::filesystem::create_directories(deep);
    ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    EXPECT_EQ(listener.open(), ENAMETOOLONG);
}

}  // namespace
