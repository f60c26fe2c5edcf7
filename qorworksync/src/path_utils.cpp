/*
 * Text helpers for paths, group lists and URLs that work on their arguments alone. The name tests
 * build on each other: isTempFileName asks isWatchIgnoredName, which judges just what baseName
 * leaves after the last separator. parseGroupList and appendGroupIds convert between text and an
 * ordered set of ids, and urlEncode looks up each byte in a table computed at compile time.
 */
#include "qorworksync/src/path_utils.h"

#include <array>
#include <cstdlib>

#include "platform/text/text.h"

namespace {

constexpr std::array<char, 256> makeUrlSafeTable() {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool safe = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                          (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' ||
                          c == '~';
        // Zero marks a byte to be encoded; byte 0 is itself not URL-safe, so the mark is
        // unambiguous.
        table[c] = safe ? static_cast<char>(c) : '\0';
    }
    return table;
}

constexpr std::array<char, 256> kUrlSafe = makeUrlSafeTable();

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

std::u16string_view baseName(std::u16string_view path) {
    const size_t slash = path.rfind(kPathSeparator);
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

bool isWatchIgnoredName(std::u16string_view path) {
    const std::u16string_view name = baseName(path);
    // A path ending in a separator also has an empty name and is ignored.
    if (name.empty()) return true;
    const std::u16string folded = qor::foldAsciiCase(name);
    return folded.find(kSyncTempSuffix) != std::u16string::npos ||
           folded.find(kConflictMarker) != std::u16string::npos;
}

bool isTempFileName(std::u16string_view path) {
    if (isWatchIgnoredName(path)) return true;
    const std::u16string folded = qor::foldAsciiCase(baseName(path));
    if (folded.find(u"~$") != std::u16string::npos) return true;
    // "a~b.TMP" matches here, while "ab.tmp" lacks the tilde and does not.
    return folded.find(u'~') != std::u16string::npos && endsWith(folded, u".tmp");
}

bool endsWith(std::string_view text, std::string_view suffix) {
    if (text.empty() || suffix.empty() || suffix.size() > text.size()) return false;
    return text.substr(text.size() - suffix.size()) == suffix;
}

bool endsWith(std::u16string_view text, std::u16string_view suffix) {
    if (text.empty() || suffix.empty() || suffix.size() > text.size()) return false;
    return text.substr(text.size() - suffix.size()) == suffix;
}

void addAncestorPaths(std::u16string_view path, std::set<std::u16string>& ancestors) {
    // Starting at 1 skips a leading separator: "/a/b/c" adds "/a" and "/a/b", but not the path
    // itself.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == kPathSeparator) ancestors.emplace(path.substr(0, i));
    }
}

std::u16string normalizePath(std::u16string_view path) {
    std::u16string result;
    result.reserve(path.size());
    for (char16_t c : path) {
        // "//a///b/" becomes "/a/b/" in this loop and "/a/b" once the trailing separator is
        // dropped.
        if (c == kPathSeparator && !result.empty() && result.back() == kPathSeparator) continue;
        result.push_back(c);
    }
    if (result.size() > 1 && result.back() == kPathSeparator) result.pop_back();
    return result;
}

void parseGroupList(std::u16string_view text, std::set<int64_t>& groups) {
    size_t i = 0;
    while (i < text.size()) {
        if (!isDigit(text[i])) {
            ++i;
            continue;
        }
        // "12,-7" yields 12 and 7, as the minus sign was skipped above.
        std::string digits;
        for (; i < text.size() && isDigit(text[i]); ++i) digits.push_back(static_cast<char>(text[i]));
        groups.insert(std::strtoll(digits.c_str(), nullptr, 10));
    }
}

void appendGroupIds(const std::set<int64_t>& groups, std::u16string& text) {
    for (int64_t id : groups) {
        // Appending 2 and 9 to "5" gives "5,2,9".
        if (!text.empty()) text.push_back(u',');
        text += qor::u16(std::to_string(id));
    }
}

std::u16string groupIdsToText(const std::set<int64_t>& groups) {
    std::u16string text;
    appendGroupIds(groups, text);
    return text;
}

std::string urlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would otherwise become negative indexes.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (kUrlSafe[byte] != '\0') {
            encoded.push_back(kUrlSafe[byte]);
        } else {
            encoded.push_back('%');
            // 0xE5 splits into 14 and 5, giving "%E5".
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0xF]);
        }
    }
    return encoded;
}

std::u16string utf8ToWide(std::string_view text) { return qor::utf8ToUtf16(text); }
