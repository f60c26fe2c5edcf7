// The single-instance channel: messages cross unchanged, bounds hold, a stalled peer is
// dropped.

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtEndian>

#include <atomic>
#include <thread>

#include "platform/testing/test_env.h"
#include "qorwork/src/shell/qtsingleapplication/qtlocalpeer.h"
#include "qorwork/tests/test_support.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::waitFor;

// Tests QtLocalPeer from both ends within one process. The peer that first takes the lock for an
// id listens on a local socket; a later peer with the same id is a client and can send it text.
// Well-behaved messages are sent from a second thread, and broken ones are written to the socket
// by hand. The first peer serves through the event loop of the test's thread, so that thread has
// to wait in waitFor and must not block.
class SingleInstanceTest : public ::testing::Test {
protected:
    QString id() { return q(env_.home()) + "/.local/share/Marbrook/QorWork"; }
    // Sends from another thread (a second instance) while this thread serves.
    bool sendFromOtherThread(const QString& message) {
        // Holds -1 while the sender is busy, then 0 or 1. It is atomic because two threads use it.
        std::atomic<int> result{-1};
        std::thread second([&] {
            // Created inside the thread, since a QObject and its socket belong to the thread that
            // makes them.
            QtLocalPeer peer(nullptr, id());
            result = peer.sendMessage(message, 5000) ? 1 : 0;
        });
        // Joining straight away would stop this thread from serving, and the sender would wait in
        // vain for its 5000 ms. The join comes once a result is there.
        waitFor([&] { return result >= 0; });
        second.join();
        return result == 1;
    }
    qor::testing::ScopedTestEnv env_;
};

TEST_F(SingleInstanceTest, FirstHoldsTheLockAndListens) {
    QtLocalPeer first(nullptr, id());
    EXPECT_FALSE(first.isClient());
    EXPECT_FALSE(first.isClient()) << "asking again keeps the lock";
    EXPECT_TRUE(QFileInfo(id() + "/lockfile").exists());
    EXPECT_TRUE(first.socketName().startsWith(q(env_.root()) + "/run/qorwork/"));
    QtLocalPeer second(nullptr, id());
    // The lock also separates two peers in the same process, so no second program is needed.
    EXPECT_TRUE(second.isClient());
}

TEST_F(SingleInstanceTest, MessagesArriveUnchanged) {
    QtLocalPeer first(nullptr, id());
    ASSERT_FALSE(first.isClient());
    QStringList received;
    QObject::connect(&first, &QtLocalPeer::messageReceived, [&](const QString& m) { received << m; });
    // Quotes, spaces and characters outside ASCII show that the text is neither split nor damaged
    // by its encoding.
    QString text = QStringLiteral("qorwork \"同步 目录\" -autorun ✓");
    EXPECT_TRUE(sendFromOtherThread(text));
    EXPECT_TRUE(sendFromOtherThread(QString()));
    ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], text);
    EXPECT_EQ(received[1], QString()) << "an empty message is delivered as an empty text";
}

TEST_F(SingleInstanceTest, WithoutAFirstInstanceNothingIsSent) {
    QtLocalPeer alone(nullptr, id());
    EXPECT_FALSE(alone.sendMessage("x", 1000)) << "it takes the lock itself";
}

TEST_F(SingleInstanceTest, OverlongLengthIsRefusedBeforeReading) {
    QtLocalPeer first(nullptr, id());
    ASSERT_FALSE(first.isClient());
    QSignalSpy spy(&first, &QtLocalPeer::messageReceived);
    QLocalSocket raw;
    raw.connectToServer(first.socketName());
    ASSERT_TRUE(waitFor([&] { return raw.state() == QLocalSocket::ConnectedState; }));
    uchar length[4];
    // A message starts with its length as four big-endian bytes. This one announces 2147483647
    // bytes and only three follow, so the drop must come from the length alone and not from the
    // data.
    qToBigEndian<quint32>(0x7fffffffu, length);
    raw.write(reinterpret_cast<const char*>(length), 4);
    raw.write("abc");
    raw.flush();
    EXPECT_TRUE(waitFor([&] { return raw.state() == QLocalSocket::UnconnectedState; }))
        << "the connection is dropped";
    // Nothing may be delivered from a refused message, not even the three bytes that came.
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(SingleInstanceTest, StalledSenderDoesNotBlockTheFirstInstance) {
    QtLocalPeer first(nullptr, id());
    ASSERT_FALSE(first.isClient());
    QLocalSocket stalled;
    stalled.connectToServer(first.socketName());
    ASSERT_TRUE(waitFor([&] { return stalled.state() == QLocalSocket::ConnectedState; }));
    // Two of the four length bytes. The count is given because the text starts with a NUL and
    // would otherwise be empty.
    stalled.write("\0\0", 2);  // half a length, then nothing
    stalled.flush();
    QStringList received;
    QObject::connect(&first, &QtLocalPeer::messageReceived, [&](const QString& m) { received << m; });
    // The stalled socket stays open during this call, so the first peer has to serve its
    // connections independently.
    EXPECT_TRUE(sendFromOtherThread("next")) << "served while the other connection stalls";
    ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received[0], "next");
}

}  // namespace
