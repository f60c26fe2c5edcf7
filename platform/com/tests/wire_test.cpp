/*
 * Checks how frames are built, cut from a byte stream and read back. Writer puts a four-byte
 * length and a type byte before the values, FrameSplitter returns each frame without the length,
 * and Reader takes values in the order they were written. Bad lengths and bad texts must be
 * refused from the bytes at hand, without waiting for the body they announce.
 */
#include "platform/com/wire.h"

#include <gtest/gtest.h>

namespace qor::wire {
namespace {

// Lowest byte first, each cast keeping eight bits: 0x01020304 becomes 04 03 02 01.
std::string lengthPrefix(uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
}

TEST(FrameSplitter, SplitsFramesArrivingInPieces) {
    Writer a(FrameType::Release);
    a.u64(7);
    Writer b(FrameType::Call);
    b.bstr(nullptr);
    const std::string stream = a.frame() + b.frame();
    FrameSplitter splitter;
    std::vector<std::string> frames;
    std::string frame;
    for (char byte : stream) {
        splitter.append(reinterpret_cast<const uint8_t*>(&byte), 1);
        while (splitter.next(&frame) == FrameSplitter::Result::Frame) frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 2u);
    // Drops the four length bytes; the type byte stays as the frame's first.
    EXPECT_EQ(frames[0], a.frame().substr(4));
    EXPECT_EQ(frames[1], b.frame().substr(4));
}

TEST(FrameSplitter, LengthIsBoundedBeforeTheBodyArrives) {
    struct Case {
        uint32_t length;
        FrameSplitter::Result expected;
    } const cases[] = {
        {0, FrameSplitter::Result::Malformed},
        {kMaxFrameBytes + 1, FrameSplitter::Result::Malformed},
        {0xFFFFFFFFu, FrameSplitter::Result::Malformed},
        {kMaxFrameBytes, FrameSplitter::Result::NeedMore},
        {1, FrameSplitter::Result::NeedMore},
    };
    // Only the four length bytes are fed in. A zero length has no room for the type byte; the
    // maximum itself is still allowed and one more is not.
    for (const Case& c : cases) {
        FrameSplitter splitter;
        const std::string prefix = lengthPrefix(c.length);
        splitter.append(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
        std::string frame;
        EXPECT_EQ(splitter.next(&frame), c.expected) << c.length;
    }
}

TEST(Reader, ValuesRoundTrip) {
    constexpr GUID g = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    // The count of 3 keeps the zero in the middle; without it the literal would end after x.
    BStr text(std::u16string(u"x\0y", 3));
    Writer w(FrameType::Reply);
    w.u8(0xAB);
    w.u32(0xDEADBEEF);
    w.u64(0x0102030405060708ull);
    w.guid(g);
    w.bstr(text.get());
    w.bstr(nullptr);
    const std::string frame = w.frame();
    // Skips the four length bytes and the type byte.
    Reader r(reinterpret_cast<const uint8_t*>(frame.data()) + 5, frame.size() - 5);
    uint8_t b = 0;
    uint32_t u = 0;
    uint64_t q = 0;
    GUID gg;
    BStr present(u"stale"), absent(u"stale");
    ASSERT_TRUE(r.u8(&b) && r.u32(&u) && r.u64(&q) && r.guid(&gg) && r.bstr(present.put()) && r.bstr(absent.put()));
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(u, 0xDEADBEEFu);
    EXPECT_EQ(q, 0x0102030405060708ull);
    EXPECT_EQ(gg, g);
    EXPECT_EQ(present.view(), text.view());
    EXPECT_TRUE(absent.isNull());
}

TEST(Reader, TextLongerThanTheFrameIsRefusedWithoutAllocating) {
    struct Case {
        const char* what;
        // A text is a presence byte, a four-byte count of UTF-16 units, then the units. In the
        // second row two units need four bytes but three follow. Explicit sizes keep the zero
        // bytes, and the first row's tail is appended apart because \x7Fab would be read as one
        // hex escape.
        std::string bytes;
    } const cases[] = {
        {"count beyond frame", std::string("\x01\xFF\xFF\xFF\x7F", 5) + "ab"},
        {"odd tail", std::string("\x01\x02\0\0\0", 5) + "abc"},
        {"bad presence byte", std::string("\x02\0\0\0\0", 5)},
        {"null with a length", std::string("\x00\x01\0\0\0", 5) + "ab"},
        {"truncated count", std::string("\x01\x01", 2)},
    };
    for (const Case& c : cases) {
        Reader r(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        BSTR text = nullptr;
        EXPECT_FALSE(r.bstr(&text)) << c.what;
        EXPECT_EQ(text, nullptr) << c.what;
        EXPECT_FALSE(r.ok()) << c.what;
        uint8_t after = 0;
        EXPECT_FALSE(r.u8(&after)) << c.what;  // a failed reader stays failed
    }
}

}  // namespace
}  // namespace qor::wire
