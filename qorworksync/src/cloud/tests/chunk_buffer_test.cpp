/*
 * Checks that ChunkBuffer returns exactly the bytes appended to it, however they were split. One
 * test appends pieces and compares size() and text() with the source; the other copies ranges out
 * with read(). Lengths derive from ChunkBuffer::kBlockSize, so the cases still meet block edges if
 * that constant changes.
 */
#include "qorworksync/src/cloud/chunk_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The 26-letter cycle makes lost or shifted bytes visible, unless the shift is a multiple of 26.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(ChunkBuffer, KeepsBytesAcrossBlockBoundaries) {
    const size_t kBlock = ChunkBuffer::kBlockSize;
    struct Case {
        const char* name;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one small piece", {10}},
        {"exactly one block", {kBlock}},
        {"piece straddling a boundary", {kBlock - 3, 7}},
        {"one piece over several blocks", {3 * kBlock + 5}},
        {"many small pieces", std::vector<size_t>(100, 250)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t total = 0;
        for (size_t n : c.pieces) total += n;
        const std::string expected = pattern(total);
        ChunkBuffer buffer;
        size_t at = 0;
        for (size_t n : c.pieces) {
            buffer.append(expected.data() + at, n);
            at += n;
        }
        EXPECT_EQ(buffer.size(), total);
        EXPECT_EQ(buffer.text(), expected);
    }
}

TEST(ChunkBuffer, ReadsARangeAndStopsAtTheEnd) {
    const std::string data = pattern(ChunkBuffer::kBlockSize + 100);
    ChunkBuffer buffer;
    buffer.append(data.data(), data.size());

    std::string middle(20, '\0');
    // The range covers 10 bytes on each side of the first block edge.
    const size_t from = ChunkBuffer::kBlockSize - 10;
    EXPECT_EQ(buffer.read(middle.data(), from, from + 20), 20u);
    EXPECT_EQ(middle, data.substr(from, 20));

    std::string tail(50, '\0');
    // The range ends 40 bytes past the data, so read() reports the 10 bytes it had.
    EXPECT_EQ(buffer.read(tail.data(), data.size() - 10, data.size() + 40), 10u);
    EXPECT_EQ(tail.substr(0, 10), data.substr(data.size() - 10));
}

}  // namespace
