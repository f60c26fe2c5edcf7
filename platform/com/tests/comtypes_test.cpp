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
        GUID g = kSample;
        EXPECT_FALSE(parseGuid(std::string_view(text), &g)) << text;
        EXPECT_EQ(g, kSample) << text;
    }
}

TEST(GuidBytes, LittleEndianFieldsThenBytes) {
    uint8_t b[16];
    guidToBytes(kSample, b);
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

}  // namespace
}  // namespace qor
