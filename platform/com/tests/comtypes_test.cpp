/*
 * Checks GUID conversion to and from text and bytes, the numeric values and signs of HRESULT
 * codes, and the reference counting of ComPtr. The GUID tests share one sample value whose bytes
 * all differ, so a swapped byte shows. The ComPtr test uses a heap object that reports its own
 * deletion through a counter, which outlives it.
 */
#include "platform/com/comtypes.h"

#include <gtest/gtest.h>

namespace qor {
namespace {

constexpr GUID kSample = {0x64419DEF, 0xFF3A, 0x40CB, {0xA6, 0x59, 0xB9, 0xCD, 0x7E, 0x92, 0x2C, 0xBD}};

TEST(GuidText, FormatsUpperCaseRegistryForm) {
    EXPECT_EQ(guidToString(kSample), u"{64419DEF-FF3A-40CB-A659-B9CD7E922CBD}");
    EXPECT_EQ(guidToString8(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
}

TEST(GuidText, ParsesEitherCaseAndRoundTrips) {
    GUID g{};
    ASSERT_TRUE(parseGuid(u"{64419def-ff3a-40cb-a659-b9cd7e922cbd}", &g));
    EXPECT_EQ(g, kSample);
    ASSERT_TRUE(parseGuid(guidToString8(kSample), &g));
    EXPECT_EQ(g, kSample);
}

TEST(GuidText, RejectsMalformedTextAndLeavesOutputAlone) {
    const char* bad[] = {
        "",
        "64419DEF-FF3A-40CB-A659-B9CD7E922CBD",     // no braces
        "{64419DEF-FF3A-40CB-A659-B9CD7E922CBD",    // no closing brace
        "{64419DEF-FF3A-40CB-A659-B9CD7E922CBDX}",  // too long
        "{64419DEF-FF3A-40CB-A659-B9CD7E922CBG}",   // not hex
        "{64419DEF+FF3A-40CB-A659-B9CD7E922CBD}",   // wrong separator
        "{64419DEFF-F3A-40CB-A659-B9CD7E922CBD}",   // separator misplaced
        " {64419DEF-FF3A-40CB-A659-B9CD7E922CBD}",
    };
    for (const char* text : bad) {
        // Starts from a non-zero value, so a parser that cleared its output on failure would be
        // caught.
        GUID g = kSample;
        EXPECT_FALSE(parseGuid(std::string_view(text), &g)) << text;
        EXPECT_EQ(g, kSample) << text;
    }
}

TEST(GuidBytes, LittleEndianFieldsThenBytes) {
    uint8_t b[16];
    guidToBytes(kSample, b);
    // The first three fields are stored low byte first, so 0x64419DEF becomes EF 9D 41 64; the
    // last eight bytes keep their order.
    const uint8_t expected[16] = {0xEF, 0x9D, 0x41, 0x64, 0x3A, 0xFF, 0xCB, 0x40,
                                  0xA6, 0x59, 0xB9, 0xCD, 0x7E, 0x92, 0x2C, 0xBD};
    EXPECT_EQ(0, memcmp(b, expected, 16));
    EXPECT_EQ(guidFromBytes(b), kSample);
}

TEST(Hresult, CodesKeepWindowsValuesAndSigns) {
    EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
    EXPECT_EQ(static_cast<uint32_t>(STG_E_INVALIDHEADER), 0x800300FBu);
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_INVALIDARG));
    EXPECT_FALSE(FAILED(S_OK));
}

// Counts references and deletions of itself.
class Counted : public IUnknown {
public:
    explicit Counted(int* deleted) : deleted_(deleted) {}
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override {
        // The count is copied because refs no longer exists after the delete.
        uint32_t left = --refs;
        if (left == 0) {
            ++*deleted_;
            delete this;
        }
        return left;
    }
    // The creator holds the first reference, which is why the tests wrap new objects with adopt.
    uint32_t refs = 1;

private:
    ~Counted() override = default;
    int* deleted_;
};

TEST(ComPtr, OwnsExactlyOneReference) {
    int deleted = 0;
    {
        ComPtr<Counted> a = ComPtr<Counted>::adopt(new Counted(&deleted));
        EXPECT_EQ(1u, a->refs);
        ComPtr<Counted> b(a.get());  // adds its own
        ComPtr<Counted> c = b;
        EXPECT_EQ(3u, a->refs);
        // A move hands over c's reference, so the count stays at 3 and c is empty.
        ComPtr<Counted> d = std::move(c);
        EXPECT_FALSE(c);
        EXPECT_EQ(3u, a->refs);
        b = nullptr;
        EXPECT_EQ(2u, a->refs);
        // detach gives up the pointer without releasing it, so the count stays at 2; the manual
        // Release leaves only a's reference, and the end of the scope drops that.
        Counted* raw = d.detach();
        EXPECT_EQ(2u, raw->refs);
        raw->Release();
        EXPECT_EQ(0, deleted);
    }
    EXPECT_EQ(1, deleted);

    ComPtr<Counted> slot = ComPtr<Counted>::adopt(new Counted(&deleted));
    // The old object goes here, before the slot is refilled, taking deleted from 1 to 2.
    Counted** out = slot.put();  // releases what was held
    EXPECT_EQ(2, deleted);
    *out = new Counted(&deleted);
    slot.reset();
    EXPECT_EQ(3, deleted);
}

}  // namespace
}  // namespace qor
