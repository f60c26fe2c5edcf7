/*
 * Checks the image that GlobalFileMap publishes in shared memory: session id, a zero word, 20-byte
 * records and a zero end marker. The tests fill a map through setSessionId and add, then inspect
 * the result either byte by byte through a second holder of the block or through
 * readGlobalFileMap, which parses it into a GlobalFileMapImage. Others cover size limits,
 * malformed input, file modes, a concurrent reader and a child process. Records are mostly
 * compared as sets because their order in the image is not fixed.
 */
#include "qorworksync/include/qorworksync/global_file_map.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/folders/folders.h"
#include "platform/testing/test_env.h"
#include "qorworksync/src/maps/tests/child_process.h"

using namespace qorsync;

namespace {

constexpr char kChildRole[] = "QOR_GFM_CHILD";
const std::string kSid = "0123456789abcdef0123456789abcdef";  // 32 bytes

using RecordTuple = std::tuple<uint32_t, int64_t, int64_t>;

std::set<RecordTuple> asSet(const std::vector<GlobalFileMapRecord>& records) {
    std::set<RecordTuple> set;
    for (const auto& r : records) set.emplace(r.pathHash, r.groupId, r.itemId);
    return set;
}

// Assembles n bytes, lowest first, so the result does not depend on the host's byte order; n may
// be at most 8.
uint64_t le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// The negative group id, the int64 extremes and a hash with its top bit set would expose lost sign
// or width.
const std::vector<GlobalFileMapRecord> kRecords = {
    {0x01020304u, 7, 1001}, {0xA0B0C0D0u, -404, 1002}, {42u, INT64_MAX, INT64_MIN}};

class GlobalFileMapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(map_.create(), 0); }

    // A second holder of the block, to look at its raw bytes.
    void openRaw() {
        ASSERT_EQ(raw_.openExisting(std::string_view(kGlobalFileMapName)), 0);
        ASSERT_EQ(raw_.size(), kGlobalFileMapSize);
    }

    // Declared first, so it is constructed before the map and the raw view and destroyed after
    // them.
    qor::testing::ScopedTestEnv env_;
    GlobalFileMap map_;
    qor::SharedMemory raw_;
};

TEST_F(GlobalFileMapTest, ImageLayoutIsByteExact) {
    map_.setSessionId(kSid);
    EXPECT_EQ(map_.add(kRecords), 100u);  // 32 + 3 * 20 + 8
    openRaw();
    const uint8_t* b = raw_.bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 32), kSid);
    EXPECT_EQ(le(b + 32, 4), 0u);
    std::vector<GlobalFileMapRecord> found;
    for (size_t k = 0; k < 3; ++k) {
        // Records start at 32 + 4 = 36 and hold the hash at offset 0, the group id at 4 and the
        // item id at 12.
        const uint8_t* r = b + 36 + 20 * k;
        found.push_back({static_cast<uint32_t>(le(r, 4)), static_cast<int64_t>(le(r + 4, 8)),
                         static_cast<int64_t>(le(r + 12, 8))});
    }
    EXPECT_EQ(asSet(found), asSet(kRecords));
    // Three records end at 36 + 60 = 96, where a zero in place of a hash ends the list.
    EXPECT_EQ(le(b + 96, 4), 0u);
    // Little-endian on the wire, whatever the iteration order put first.
    bool sawBytes = false;
    for (size_t k = 0; k < 3; ++k) {
        const uint8_t* r = b + 36 + 20 * k;
        if (r[0] == 0x04) {
            EXPECT_EQ(std::vector<uint8_t>(r, r + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
            sawBytes = true;
        }
    }
    EXPECT_TRUE(sawBytes);
}

TEST_F(GlobalFileMapTest, RewritesOnlyWhenSomethingChanged) {
    map_.setSessionId(kSid);
    EXPECT_EQ(map_.add(kRecords), 100u);
    // Equal records leave the table unchanged, so nothing is written and the returned size is 0.
    EXPECT_EQ(map_.add(kRecords), 0u);
    EXPECT_EQ(map_.add({{42u, INT64_MAX, 5}}), 100u);  // replaced ids, same count
    EXPECT_EQ(map_.add({{43u, 1, 2}}), 120u);
    EXPECT_EQ(map_.entries(), 4u);
    GlobalFileMapImage image;
    ASSERT_EQ(readGlobalFileMap(&image), 0);
    ASSERT_NE(image.find(42u), nullptr);
    EXPECT_EQ(image.find(42u)->itemId, 5);
    EXPECT_EQ(image.find(99u), nullptr);
}

TEST_F(GlobalFileMapTest, WithoutSessionTheImageWaitsAndIsWrittenOnceOneIsKnown) {
    EXPECT_EQ(map_.add(kRecords), 0u);
    openRaw();
    EXPECT_EQ(le(raw_.bytes(), 8), 0u);  // nothing written yet
    map_.setSessionId(kSid);
    // An empty add still writes here, because the records kept from the earlier add have not been
    // published.
    EXPECT_EQ(map_.add({}), 100u);
    GlobalFileMapImage image;
    ASSERT_EQ(readGlobalFileMap(&image), 0);
    EXPECT_EQ(image.sessionId, kSid);
    EXPECT_EQ(asSet(image.records), asSet(kRecords));
}

TEST_F(GlobalFileMapTest, NewSessionRewritesTheImageOverTheOldOne) {
    map_.setSessionId(kSid);
    map_.add(kRecords);
    map_.setSessionId("short");
    // The new image takes 73 bytes where the old took 100, so a reader must stop at the new end
    // marker.
    EXPECT_EQ(map_.add({}), 5u + 60 + 8);
    GlobalFileMapImage image;
    ASSERT_EQ(readGlobalFileMap(&image), 0);
    EXPECT_EQ(image.sessionId, "short");
    EXPECT_EQ(asSet(image.records), asSet(kRecords));
}

// create is not called here, so add only updates the table and a reader finds no block to open.
TEST(GlobalFileMapNoView, TableFillsButNothingIsWritten) {
    qor::testing::ScopedTestEnv env;
    GlobalFileMap map;
    map.setSessionId(kSid);
    EXPECT_EQ(map.add(kRecords), 0u);
    EXPECT_EQ(map.entries(), 3u);
    GlobalFileMapImage image;
    EXPECT_EQ(readGlobalFileMap(&image), ENOENT);
}

TEST_F(GlobalFileMapTest, RecordsBeyondTheViewAreLeftOutBeforeTheEndMarker) {
    openRaw();
    std::memset(raw_.bytes(), 0xAB, raw_.size());
    map_.setSessionId(kSid);
    std::vector<GlobalFileMapRecord> many;
    for (uint32_t i = 1; i <= 60000; ++i) many.push_back({i, 1, i});
    // The returned size, 1200040, counts all the records, although the block holds just 1048576
    // bytes.
    EXPECT_EQ(map_.add(many), 32u + 20 * 60000 + 8);
    // Record k is written while 32 + 68 + 20k < 1 MiB: k = 0 .. 52423.
    const size_t written = 52424;
    // 36 + 20 * 52424 = 1048516, so the marker fills bytes 1048516 to 1048519 and the 0xAB filler
    // resumes at end + 4.
    const size_t end = 36 + 20 * written;
    EXPECT_EQ(le(raw_.bytes() + end, 4), 0u);
    EXPECT_EQ(raw_.bytes()[end + 4], 0xAB);
    EXPECT_EQ(raw_.bytes()[kGlobalFileMapSize - 1], 0xAB);
    GlobalFileMapImage image;
    ASSERT_EQ(readGlobalFileMap(&image), 0);
    EXPECT_EQ(image.records.size(), written);
}

TEST(GlobalFileMapImageBuild, RecordLimitFollowsTheCapacity) {
    GlobalFileMap map;
    map.setSessionId("abcd");
    std::vector<GlobalFileMapRecord> many;
    for (uint32_t i = 1; i <= 20; ++i) many.push_back({i, 0, 0});
    map.add(many);
    // 4 + 68 + 20k < 200 for k = 0 .. 6: seven records.
    EXPECT_EQ(map.buildImage(200).size(), 4u + 4 + 7 * 20 + 4);
    // A capacity of 12 fits 4 + 4 + 4 bytes and no record, as 72 < 12 fails; one byte less cannot
    // hold even an empty list.
    EXPECT_EQ(map.buildImage(12).size(), 12u);  // session, zero word, end marker
    EXPECT_TRUE(map.buildImage(11).empty());
}

TEST(GlobalFileMapImageParse, RejectsMalformedImages) {
    const uint8_t noTerminator[] = {'a', 'b', 'c'};
    // One session byte, its zero word, then 8 bytes of a 20-byte record and no end marker.
    const uint8_t noEnd[] = {'s', 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0};
    const uint8_t empty[] = {0, 0, 0, 0, 0, 0, 0, 0};
    GlobalFileMapImage image;
    EXPECT_FALSE(image.parse(noTerminator, sizeof noTerminator));
    EXPECT_FALSE(image.parse(noEnd, sizeof noEnd));
    ASSERT_TRUE(image.parse(empty, sizeof empty));
    EXPECT_EQ(image.sessionId, "");
    EXPECT_TRUE(image.records.empty());
}

TEST_F(GlobalFileMapTest, BlockIsPrivateToTheUser) {
    std::string folder;
    ASSERT_EQ(qor::namespaceFolder(folder), 0);
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    DIR* dir = ::opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    int files = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string path = folder + "/" + entry->d_name;
        // lstat does not follow links, and the type test skips the entries for the folder itself
        // and its parent.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++files;
        EXPECT_EQ(st.st_mode & 077, 0u) << path;
    }
    ::closedir(dir);
    EXPECT_GE(files, 1);
}

// Two images that differ everywhere: a reader that got parts of both sees a session id
// that does not go with its records, a short list or a malformed image.
TEST_F(GlobalFileMapTest, ReadersNeverSeeAHalfWrittenImage) {
    constexpr int kEntries = 40000;  // most of the block
    auto imageOf = [](int64_t itemId) {
        std::vector<GlobalFileMapRecord> records;
        for (int i = 1; i <= kEntries; ++i) records.push_back({static_cast<uint32_t>(i), 7, itemId});
        return records;
    };
    const std::vector<GlobalFileMapRecord> first = imageOf(1);
    const std::vector<GlobalFileMapRecord> second = imageOf(2);
    // The two session ids differ by three bytes in length, so the records of the two images also
    // sit at different offsets.
    map_.setSessionId("sid-one");
    map_.add(first);

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::atomic<int> consistent{0};
    std::thread reader([&] {
        while (writing) {
            GlobalFileMapImage image;
            const int rc = readGlobalFileMap(&image);
            // A writer was busy, which is a permitted answer and not a torn read.
            if (rc == EAGAIN) continue;
            const int64_t expected = image.sessionId == "sid-one" ? 1 : image.sessionId == "sid-second" ? 2 : -1;
            bool ok = rc == 0 && expected > 0 && image.records.size() == static_cast<size_t>(kEntries);
            for (size_t i = 0; ok && i < image.records.size(); ++i) ok = image.records[i].itemId == expected;
            ++(ok ? consistent : torn);
        }
    });
    for (int round = 0; round < 300; ++round) {
        // True for rounds 0, 2 and so on, so the last round, 299, writes the first image, as the
        // closing check expects.
        const bool odd = round % 2 == 0;
        map_.setSessionId(odd ? "sid-second" : "sid-one");
        ASSERT_GT(map_.add(odd ? second : first), 0u);
        std::this_thread::yield();
    }
    writing = false;
    reader.join();
    EXPECT_EQ(torn, 0) << consistent << " consistent reads";
    GlobalFileMapImage last;
    ASSERT_EQ(readGlobalFileMap(&last), 0);
    EXPECT_EQ(last.sessionId, "sid-one");
}

TEST_F(GlobalFileMapTest, AWriterThatDiedMidCopyHoldsReadersOffOnlyUntilTheNextWrite) {
    map_.setSessionId(kSid);
    map_.add(kRecords);
    qor::SharedMemory generation;
    ASSERT_EQ(generation.openExisting(std::string_view(kGlobalFileMapGenerationName)), 0);
    auto* word = static_cast<uint64_t*>(generation.data());
    // An even generation means no copy is in progress, an odd one that a copy has begun.
    EXPECT_EQ(*word % 2, 0u);
    *word += 1;  // as a writer that stopped mid-copy leaves it
    GlobalFileMapImage image;
    EXPECT_EQ(readGlobalFileMap(&image), EAGAIN);
    // This write starts from an odd generation and must still leave an even one.
    map_.add({{99u, 1, 2}});
    EXPECT_EQ(*word % 2, 0u);
    ASSERT_EQ(readGlobalFileMap(&image), 0);
    EXPECT_EQ(image.records.size(), kRecords.size() + 1);
}

TEST_F(GlobalFileMapTest, AnotherProcessReadsTheImage) {
    map_.setSessionId(kSid);
    map_.add(kRecords);
    // The child creates no map of its own, so map_ must stay open until it exits.
    EXPECT_EQ(runSelfAsChild(kChildRole, "read", "GlobalFileMapChild.Run"), 0);
}

// Helper process body for the test above; skipped in a normal run.
TEST(GlobalFileMapChild, Run) {
    if (std::getenv(kChildRole) == nullptr) GTEST_SKIP() << "helper process only";
    GlobalFileMapImage image;
    // The exit status tells the parent which step failed: 1 for the read, 2 for the session, 3 for
    // the records.
    if (readGlobalFileMap(&image) != 0) ::_exit(1);
    if (image.sessionId != kSid) ::_exit(2);
    if (asSet(image.records) != asSet(kRecords)) ::_exit(3);
    ::_exit(0);
}

}  // namespace
