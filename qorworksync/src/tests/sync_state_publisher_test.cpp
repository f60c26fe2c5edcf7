/*
 * Checks that publishSyncState stores a state in the SyncStateManager and announces the path
 * through the shell notifier only when the stored state really changes. Each test publishes first,
 * then asks a ShellNotifyListener whether a path arrived. A false result goes with silence: a
 * repeated state, a path above the root and an unopened map all announce nothing.
 */
#include "qorworksync/include/qorworksync/sync_state_publisher.h"

#include <gtest/gtest.h>

#include "platform/shell/shell_notify.h"
#include "platform/testing/test_env.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"

using namespace qorsync;

namespace {

const std::u16string kRoot = u"/home/u/同步目录";
const std::u16string kFile = u"/home/u/同步目录/group/a.txt";

class SyncStatePublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(map_.open());
        ASSERT_EQ(listener_.open(), 0);
    }

    // Declared first, so it is built before the map and the listener and destroyed after them.
    qor::testing::ScopedTestEnv env_;
    SyncStateManager map_;
    qor::ShellNotifyListener listener_;
};

TEST_F(SyncStatePublisherTest, ChangeIsWrittenAndAnnounced) {
    EXPECT_TRUE(publishSyncState(map_, kRoot, kFile, State_Sync));
    EXPECT_EQ(map_.get(kFile), State_Sync);
    std::u16string notified;
    ASSERT_TRUE(listener_.receive(&notified));
    EXPECT_EQ(notified, kFile);
    EXPECT_TRUE(publishSyncState(map_, kRoot, kRoot, kStateNotSynced));  // the root itself
    ASSERT_TRUE(listener_.receive(&notified));
    EXPECT_EQ(notified, kRoot);
}

TEST_F(SyncStatePublisherTest, SameStateIsNotAnnouncedAgain) {
    publishSyncState(map_, kRoot, kFile, State_OK);
    std::u16string notified;
    // Takes the first announcement off the listener, so the later receive can succeed only if the
    // repeat was announced too.
    ASSERT_TRUE(listener_.receive(&notified));
    EXPECT_FALSE(publishSyncState(map_, kRoot, kFile, State_OK));
    EXPECT_FALSE(listener_.receive(&notified));
}

TEST_F(SyncStatePublisherTest, PathShorterThanTheDataRootChangesNothing) {
    const std::u16string shorter = u"/home/u";
    EXPECT_FALSE(publishSyncState(map_, kRoot, shorter, State_Error));
    EXPECT_EQ(map_.get(shorter), kStateUnknown);
    std::u16string notified;
    EXPECT_FALSE(listener_.receive(&notified));
}

TEST(SyncStatePublisherNoMap, NothingIsWrittenOrAnnounced) {
    qor::testing::ScopedTestEnv env;
    qor::ShellNotifyListener listener;
    ASSERT_EQ(listener.open(), 0);
    // Never opened, which is the condition under test.
    SyncStateManager closed;
    EXPECT_FALSE(publishSyncState(closed, kRoot, kFile, State_OK));
    std::u16string notified;
    EXPECT_FALSE(listener.receive(&notified));
}

}  // namespace
