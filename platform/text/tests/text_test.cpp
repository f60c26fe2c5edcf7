/*
 * Checks the text helpers against tables of input and expected output, with bytes and code units
 * spelled out as escapes so that malformed text can be written exactly. Conversion and validation
 * are tested together, because a replacement character in the output has to match a false validity
 * result unless the input held that character itself. The remaining tests cover case folding, log
 * line cleaning, cutting at a byte limit and printf-style formatting.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace {

using qor::utf16ToUtf8;
using qor::utf8ToUtf16;

// The strings carry their own length, so a case can hold a NUL byte; such a case must pass the
// length, as a plain literal would end at the NUL.
struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
    bool valid;
};

TEST(Utf8ToUtf16, DecodesValidAndReplacesMalformedInput) {
    // The number of U+FFFD in a malformed case is part of the contract. E0 80 AF gives three,
    // since 80 cannot follow E0 and each byte then fails alone, while F0 9F 98 before "x" is one
    // valid but unfinished prefix and gives one.
    const Utf8Case cases[] = {
        {"empty", "", u"", true},
        {"ascii", "abc", u"abc", true},
        {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
        {"two-byte", "\xC3\xA9", u"\u00E9", true},
        {"three-byte cjk", "\xE5\x86\xB2\xE7\xAA\x81", u"\u51B2\u7A81", true},
        {"astral", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"literal replacement char", "\xEF\xBF\xBD", u"\uFFFD", true},
        {"lone continuation", "a\x80z", u"a\uFFFDz", false},
        {"bad lead C0", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        {"truncated at end", "ab\xE5\x86", u"ab\uFFFD", false},
        {"truncated before ascii", "\xF0\x9F\x98" "x", u"\uFFFDx", false},
        {"FF byte", "\xFF", u"\uFFFD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(qor::isValidUtf8(c.utf8), c.valid);
        // Only valid input can be converted back: a replaced byte returns as EF BF BD, not as the
        // byte it was.
        if (c.valid) {
            EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
        }
    }
}

TEST(Utf16ToUtf8, ReplacesUnpairedSurrogates) {
    const std::pair<std::u16string, std::string> cases[] = {
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
        {std::u16string{u'a', char16_t(0xD83D), u'b'}, "a\xEF\xBF\xBD" "b"},
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(utf16ToUtf8(in), out);
        // No input here contains a real U+FFFD, so finding its bytes in the output means that a
        // surrogate was unpaired.
        EXPECT_EQ(qor::isValidUtf16(in), out.find("\xEF\xBF\xBD") == std::string::npos);
    }
}

TEST(Utf8RoundTrip, EveryScalarValueSurvives) {
    std::u16string all;
    // Steps by 1 below 0x3000 and by 97 from there on, so the upper range is sampled.
    for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
        // Surrogates are not scalar values and would come back as U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp >= 0x10000) {
            all += char16_t(0xD800 + ((cp - 0x10000) >> 10));
            all += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            all += char16_t(cp);
        }
    }
    const std::string utf8 = utf16ToUtf8(all);
    EXPECT_TRUE(qor::isValidUtf8(utf8));
    EXPECT_EQ(utf8ToUtf16(utf8), all);
}

TEST(FoldAsciiCase, FoldsOnlyAtoZ) {
    // The characters @ and [ sit right beside A and Z, which exposes a range that is off by one;
    // the accented and Greek capitals must stay as they are.
    EXPECT_EQ(qor::foldAsciiCase(u"ABC xyz [@]_ \u00C9\u0391"), u"abc xyz [@]_ \u00C9\u0391");
    EXPECT_EQ(qor::foldAsciiCase(u'Z'), u'z');
    EXPECT_EQ(qor::foldAsciiCase(u'@'), u'@');
    EXPECT_EQ(qor::foldAsciiCase(u'['), u'[');
}

TEST(OneLogLine, LineBreakingUnitsBecomeBlanks) {
    // Each control character gives its own blank, so CR LF becomes two. The last case ends in an
    // unfinished sequence that must pass through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\nFORGED ERROR line", "a FORGED ERROR line"},
        {"cr\rlf\r\n", "cr lf  "},
        {std::string("nul\0bel\aesc\x1b[2J del\x7f", 20), "nul bel esc [2J del "},
        {"tab\tstays", "tab\tstays"},
        {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "nel ls ps "},
        {"\xE5\x90\x8C\xE6\xAD\xA5 \xC2\xA0 \xE2\x80\x94 \xF0\x9F\x98\x80", "\xE5\x90\x8C\xE6\xAD\xA5 \xC2\xA0 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {"cut \xE2\x80", "cut \xE2\x80"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(qor::oneLogLine(in), out) << in;
        // The UTF-16 form agrees wherever the text is well formed.
        if (qor::isValidUtf8(in)) {
            EXPECT_EQ(qor::oneLogLine(qor::u16(in)), qor::u16(out)) << in;
        }
    }
}

TEST(Utf8Head, CutsOnlyAtCharacterBoundaries) {
    struct Case {
        std::string text;
        size_t maxBytes;
        std::string head;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abcdef", 4, "abcd"},
        {"a\xE5\x90\x8C", 3, "a"},            // 同 would need 4 bytes
        {"a\xE5\x90\x8C", 4, "a\xE5\x90\x8C"},
        {"\xF0\x9F\x98\x80x", 3, ""},         // a 4-byte character left out whole
        {"abc", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qor::utf8Head(c.text, c.maxBytes), c.head) << c.text << " " << c.maxBytes;
}

TEST(Format, FormatsShortAndLongResults) {
    EXPECT_EQ(qor::format("%d-%s-%04x", 42, "x", 0xab), "42-x-00ab");
    // This value is one beyond 2^53 in magnitude, so a detour through a double would change it.
    EXPECT_EQ(qor::format("%lld", static_cast<long long>(-9007199254740993LL)), "-9007199254740993");
    // With the brackets the result has 1002 characters, too long for the 256-byte stack buffer in
    // vformat, so the second formatting pass runs.
    const std::string big(1000, 'q');
    EXPECT_EQ(qor::format("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(qor::format("%s", ""), "");
}

}  // namespace
