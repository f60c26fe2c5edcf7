#include "platform/com/bstr.h"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(Bstr, NullIsDistinctFromEmpty) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    SysFreeString(empty);
}

TEST(Bstr, StoredLengthCountsAndKeepsEmbeddedNuls) {
    struct Case {
        std::u16string text;
        uint32_t units;
    } const cases[] = {
        {u"abc", 3},
        {std::u16string(u"a\0b\0", 4), 4},
        {u"\U0001F600", 2},
        {std::u16string(5000, u'z'), 5000},
    };
    for (const Case& c : cases) {
        BStr s(c.text);
        ASSERT_FALSE(s.isNull());
        EXPECT_EQ(SysStringLen(s.get()), c.units);
        EXPECT_EQ(SysStringByteLen(s.get()), 2 * c.units);
        EXPECT_EQ(s.view(), c.text);
        EXPECT_EQ(s.get()[c.units], 0);  // terminated after the stored length
    }
    // SysAllocString stops at the first NUL.
    BSTR cut = SysAllocString(u"a\0b");
    EXPECT_EQ(SysStringLen(cut), 1u);
    SysFreeString(cut);
}

TEST(Bstr, AllocWithoutTextZeroFillsAndHugeLengthFails) {
    BSTR zeros = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(bstrView(zeros), std::u16string(3, u'\0'));
    SysFreeString(zeros);
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT32_MAX), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT32_MAX / 2), nullptr);
}

TEST(Bstr, ReallocReplacesAndOwnerFreesOutSlots) {
    BSTR s = SysAllocString(u"old");
    ASSERT_TRUE(SysReAllocStringLen(&s, u"newer", 5));
    EXPECT_EQ(bstrView(s), u"newer");
    SysFreeString(s);

    BStr owner(u"first");
    BSTR* slot = owner.put();  // frees the old text
    EXPECT_EQ(*slot, nullptr);
    *slot = allocBstr(u"second");
    EXPECT_EQ(owner.view(), u"second");
    BSTR taken = owner.detach();
    EXPECT_TRUE(owner.isNull());
    SysFreeString(taken);
}

}  // namespace
}  // namespace qor
