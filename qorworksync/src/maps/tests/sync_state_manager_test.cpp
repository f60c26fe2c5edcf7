/*
 * Checks SyncStateManager against a real shared block: state changes made through one manager must
 * show through another, whether in the same process or in a child. Tests open a map, set and get
 * paths, and in one case read the raw block to prove which byte changed. The child is this program
 * run again with a role in the environment; it attaches to the parent's block and reports through
 * its exit status.
 */
#include "qorworksync/include/qorworksync/sync_state_manager.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/test_env.h"
#include "qorworksync/include/qorworksync/path_hash.h"
#include "qorworksync/src/maps/tests/child_process.h"

using namespace qorsync;

namespace {

constexpr char kChildRole[] = "QOR_STATE_MAP_CHILD";
const std::u16string kPath = u"/home/u/同步目录/group/a.txt";

int runChild(const char* role) {
    return runSelfAsChild(kChildRole, role, "SyncStateMapChild.Run");
}

class SyncStateMapTest : public ::testing::Test {
protected:
    qor::testing::ScopedTestEnv env_;
};

TEST(SyncStateName, NamesAndUnknown) {
    EXPECT_STREQ(syncStateName(State_OK), "State_OK");
    EXPECT_STREQ(syncStateName(State_Sync), "State_Sync");
    EXPECT_STREQ(syncStateName(State_Conflict), "State_Conflict");
    EXPECT_STREQ(syncStateName(State_Error), "State_Error");
    EXPECT_STREQ(syncStateName(kStateNotSynced), "State_Unknown");
    EXPECT_STREQ(syncStateName(4), "State_Unknown");
    EXPECT_STREQ(syncStateName(kStateUnknown), "State_Unknown");
}

TEST_F(SyncStateMapTest, WithoutAMapEverythingIsUnknownAndSetFails) {
    SyncStateManager map;
    EXPECT_EQ(map.get(kPath), kStateUnknown);
    EXPECT_FALSE(map.set(kPath, State_OK));
    map.clear();
    EXPECT_FALSE(map.isOpen());
}

TEST_F(SyncStateMapTest, FreshMapIsAllUnknownAndSetWritesTheIndexedByte) {
    SyncStateManager map;
    ASSERT_TRUE(map.open());
    EXPECT_EQ(map.get(kPath), kStateUnknown);
    // Takes the pointer overload, which tests for null first; building a string view from a null
    // pointer is undefined.
    EXPECT_EQ(map.get(static_cast<const char16_t*>(nullptr)), kStateUnknown);

    EXPECT_TRUE(map.set(kPath, State_Sync));
    // set reports whether the byte changed, so repeating the same state gives false.
    EXPECT_FALSE(map.set(kPath, State_Sync));
    EXPECT_TRUE(map.set(kPath, State_OK));
    EXPECT_EQ(map.get(kPath), State_OK);
    EXPECT_EQ(map.get(u"/HOME/U/同步目录/GROUP/A.TXT"), State_OK);

    // Byte-exact: exactly one byte, at the low 20 bits of the hash, changed.
    const uint32_t index = pathHash(kPath) & 0xFFFFF;
    EXPECT_EQ(SyncStateManager::indexOf(kPath), index);
    qor::SharedMemory raw;
    ASSERT_EQ(raw.openExisting(std::string_view(SyncStateManager::kMapName)), 0);
    ASSERT_EQ(raw.size(), SyncStateManager::kMapSize);
    size_t changed = 0;
    for (size_t i = 0; i < raw.size(); ++i) changed += raw.bytes()[i] != kStateUnknown;
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(raw.bytes()[index], State_OK);
}

TEST_F(SyncStateMapTest, PathsSharingTheLow20BitsShareAByte) {
    const std::u16string a = u"a";
    const std::u16string b = u"\u8423$";  // 31 * 0x8423 + '$' = 97 + 2^20
    ASSERT_NE(pathHash(a), pathHash(b));
    // Masking removes the extra 2^20, so both paths land on index 97 and overwrite each other's
    // state.
    ASSERT_EQ(pathHash(a) & 0xFFFFF, pathHash(b) & 0xFFFFF);
    SyncStateManager map;
    ASSERT_TRUE(map.open());
    map.set(a, State_Error);
    EXPECT_EQ(map.get(b), State_Error);
    map.set(b, State_OK);
    EXPECT_EQ(map.get(a), State_OK);
}

TEST_F(SyncStateMapTest, SecondOpenKeepsBytesCreateAndClearRefill) {
    SyncStateManager first;
    ASSERT_TRUE(first.open());
    first.set(kPath, State_Conflict);

    SyncStateManager second;
    ASSERT_TRUE(second.open());
    EXPECT_EQ(second.get(kPath), State_Conflict);

    SyncStateManager third;
    // create fills the block even when others hold it, whereas open leaves the bytes of an
    // existing one alone.
    ASSERT_TRUE(third.create());
    EXPECT_EQ(first.get(kPath), kStateUnknown);

    first.set(kPath, State_OK);
    second.clear();
    EXPECT_EQ(first.get(kPath), kStateUnknown);
}

// The engine clears the map on its sync thread while its watch thread marks paths.
TEST_F(SyncStateMapTest, ClearMayRunWhileAnotherThreadSets) {
    SyncStateManager map;
    ASSERT_TRUE(map.open());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint8_t state = State_OK; !stop; state = (state + 1) % 4) map.set(kPath, state);
    });
    for (int i = 0; i < 3; ++i) map.clear();
    stop = true;
    writer.join();
    // The writer may have set the byte after the last clear above, so the final value is certain
    // only after joining it and clearing again.
    map.clear();
    EXPECT_EQ(map.get(kPath), kStateUnknown);
}

TEST_F(SyncStateMapTest, HeldCreationGuardOnlyDelaysOpening) {
    qor::NamedMutex guard;
    // Starts true, so the check below passes only if create wrote false.
    bool existed = true;
    ASSERT_EQ(guard.create(std::string_view(SyncStateManager::kGuardName), &existed), 0);
    ASSERT_FALSE(existed);
    SyncStateManager map;
    // The guard stays held throughout, so open uses up its attempts and then creates the map
    // regardless.
    EXPECT_TRUE(map.open());
    EXPECT_EQ(map.get(kPath), kStateUnknown);
}

TEST_F(SyncStateMapTest, MapEndsWithItsLastHolder) {
    {
        SyncStateManager map;
        ASSERT_TRUE(map.open());
        map.set(kPath, State_OK);
        map.close();
        // Unknown here because the manager is closed; the new open below shows that the block's
        // old contents are gone too.
        EXPECT_EQ(map.get(kPath), kStateUnknown);
    }
    SyncStateManager again;
    ASSERT_TRUE(again.open());
    EXPECT_EQ(again.get(kPath), kStateUnknown);
}

TEST_F(SyncStateMapTest, AnotherProcessSeesWritesBothWays) {
    SyncStateManager map;
    ASSERT_TRUE(map.open());
    map.set(kPath, State_Conflict);
    // The child exits with the state byte it read, which arrives unaltered because an exit status
    // carries 8 bits.
    EXPECT_EQ(runChild("read"), State_Conflict);

    // The byte goes from conflict to error, so set returns true in the child and it exits with 0.
    EXPECT_EQ(runChild("write-error"), 0);
    EXPECT_EQ(map.get(kPath), State_Error);
}

// Helper process body for the test above; skipped in a normal run.
TEST(SyncStateMapChild, Run) {
    const char* role = std::getenv(kChildRole);
    if (role == nullptr) GTEST_SKIP() << "helper process only";
    SyncStateManager map;
    if (!map.open()) ::_exit(200);
    if (std::string(role) == "read") ::_exit(map.get(kPath));
    ::_exit(map.set(kPath, State_Error) ? 0 : 201);
}

}  // namespace
