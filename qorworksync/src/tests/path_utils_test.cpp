/*
 * Covers the pure text helpers for paths, temporary names, group lists and URLs. They touch no
 * files, so most tests are tables of inputs and exact results. Group ids pass through a sorted set
 * between parsing and writing, which is what gives the written list its fixed order.
 */
#include "qorworksync/src/path_utils.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace {

// Makes UTF-16 input printable in failure messages.
std::string show(std::u16string_view text) { return qor::u8(text); }

TEST(BaseName, TextAfterLastSeparator) {
    EXPECT_EQ(baseName(u"/data/group/a.txt"), u"a.txt");
    EXPECT_EQ(baseName(u"a.txt"), u"a.txt");
    EXPECT_EQ(baseName(u"/data/group/"), u"");
    // Only "/" separates; a backslash is an ordinary character in a name.
    EXPECT_EQ(baseName(u"/data/back\\slash"), u"back\\slash");
}

// In these cases a name ignored by the watcher is also temporary, but not the reverse: "~$" names
// and names with both "~" and ".tmp" are temporary only. Either mark alone, as in "~report.docx"
// or "report.tmp", is not enough. Only the last component counts, so "~dir" has no effect, and a
// path with an empty name falls in both classes.
TEST(TempNames, WatchIgnoredAndTempClassification) {
    const struct {
        std::u16string path;
        bool watchIgnored;
        bool temp;
    } cases[] = {
        {u"", true, true},
        {u"/data/g/", true, true},
        {u"/data/g/report.docx.1a2b.qorsync.tmp", true, true},
        {u"/data/g/report.docx.1A2B.QORSYNC.TMP", true, true},
        {u"/data/g/report-冲突-无编辑权限-20260101120000.docx", true, true},
        {u"/data/g/冲突-无编辑权限", true, true},
        {u"/data/g/~$report.docx", false, true},
        {u"/data/g/a~$b", false, true},
        {u"/data/g/~WRL0001.TMP", false, true},
        {u"/data/g/x~y.tmp", false, true},
        {u"/data/g/~report.docx", false, false},
        {u"/data/g/report.tmp", false, false},
        {u"/data/g/report.qorsync", false, false},
        {u"/data/~dir/report.docx", false, false},
        {u"/data/g/report.docx", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isWatchIgnoredName(c.path), c.watchIgnored) << show(c.path);
        EXPECT_EQ(isTempFileName(c.path), c.temp) << show(c.path);
    }
}

// An empty suffix never matches, unlike the usual convention that every text ends with the empty
// one.
TEST(EndsWith, ExactEndsAndEmptyOperands) {
    const struct {
        const char* text;
        const char* suffix;
        bool expected;
    } cases[] = {
        {"file.tmp", ".tmp", true},   {"file.tmp", ".TMP", false}, {".tmp", ".tmp", true},
        {"tmp", ".tmp", false},       {"", "", false},             {"file", "", false},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endsWith(std::string_view(c.text), std::string_view(c.suffix)), c.expected)
            << c.text << " / " << c.suffix;
        // Repeats each case in UTF-16 so that both character widths follow the same rules.
        EXPECT_EQ(endsWith(qor::u16(c.text), qor::u16(c.suffix)), c.expected)
            << c.text << " / " << c.suffix;
    }
}

TEST(AddAncestorPaths, AddsEveryAncestorFolder) {
    std::set<std::u16string> ancestors{u"/kept"};
    addAncestorPaths(u"/home/u/同步目录/a.txt", ancestors);
    // Neither the root "/" nor the path itself is added, and entries already in the set stay.
    EXPECT_EQ(ancestors, (std::set<std::u16string>{u"/kept", u"/home", u"/home/u",
                                                   u"/home/u/同步目录"}));
    std::set<std::u16string> none;
    addAncestorPaths(u"name", none);
    EXPECT_TRUE(none.empty());
}

// Runs shrink to one separator and a trailing one goes, except that a path made only of slashes
// stays "/" rather than becoming empty.
TEST(NormalizePath, CollapsesSeparatorRunsAndDropsTrailingOne) {
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"/home//u///同步目录/", u"/home/u/同步目录"},
        {u"//home/u", u"/home/u"},
        {u"/home/u", u"/home/u"},
        {u"/", u"/"},
        {u"///", u"/"},
        {u"", u""},
        {u"rel/dir//", u"rel/dir"},
        {u"/a\\\\b", u"/a\\\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizePath(c.in), c.out) << show(c.in);
}

// Anything but an ASCII digit ends a number, so "-7" gives 7. A run too large for 64 bits stops at
// INT64_MAX instead of wrapping, and the set merges the repeated 3 in "3,1,3,2".
TEST(GroupLists, ParseTakesEveryDigitRun) {
    const struct {
        std::u16string text;
        std::set<int64_t> ids;
    } cases[] = {
        {u"12, 34;x56", {12, 34, 56}},
        {u"-7", {7}},
        {u"", {}},
        {u"no digits", {}},
        {u"3,1,3,2", {1, 2, 3}},
        {u"007", {7}},
        {u"9223372036854775807", {INT64_MAX}},
        {u"99999999999999999999", {INT64_MAX}},
        {u"1２3", {1, 3}},  // full-width digits are not ASCII digits
    };
    for (const auto& c : cases) {
        std::set<int64_t> ids;
        parseGroupList(c.text, ids);
        EXPECT_EQ(ids, c.ids) << show(c.text);
    }
}

TEST(GroupLists, ParseOnlyAddsToTheSet) {
    std::set<int64_t> ids{5};
    parseGroupList(u"1", ids);
    EXPECT_EQ(ids, (std::set<int64_t>{1, 5}));
}

TEST(GroupLists, TextRoundTripsInAscendingOrder) {
    EXPECT_EQ(groupIdsToText({}), u"");
    EXPECT_EQ(groupIdsToText({56, 12, 34}), u"12,34,56");
    std::u16string text = u"9";
    // The comma before the first new id is there because the text already holds "9"; an empty text
    // would start without one.
    appendGroupIds({1, 2}, text);
    EXPECT_EQ(text, u"9,1,2");
    std::set<int64_t> back;
    parseGroupList(groupIdsToText({INT64_MAX, 0, 42}), back);
    EXPECT_EQ(back, (std::set<int64_t>{0, 42, INT64_MAX}));
}

TEST(UrlEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    EXPECT_EQ(urlEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(urlEncode("a b"), "a%20b");
    EXPECT_EQ(urlEncode("/?&=+%"), "%2F%3F%26%3D%2B%25");
    // Encoding works on UTF-8 bytes, so this single character becomes three escapes.
    EXPECT_EQ(urlEncode("同"), "%E5%90%8C");
    // The explicit length keeps the zero byte, which would otherwise end the string.
    EXPECT_EQ(urlEncode(std::string("\0\xff", 2)), "%00%FF");
    EXPECT_EQ(urlEncode(""), "");
}

TEST(Utf8ToWide, ConvertsAndReplacesMalformedBytes) {
    EXPECT_EQ(utf8ToWide("同步"), u"同步");
    EXPECT_EQ(utf8ToWide("a\xff" "b"), u"a\uFFFDb");
}

}  // namespace
