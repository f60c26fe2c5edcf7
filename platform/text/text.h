#pragma once
// Text helpers shared by every module: UTF-8 <-> UTF-16 conversion, printf-style
// formatting and the ASCII case fold used by path hashing.
//
// Contract: nothing here throws or aborts on bad input. Malformed UTF-8 (bad lead
// bytes, truncated or overlong sequences, encoded surrogates, code points above
// U+10FFFF) and unpaired UTF-16 surrogates each become one U+FFFD per maximal bad
// subsequence, as the Unicode "substitution of maximal subparts" practice says.

#include <cstdarg>
#include <string>
#include <string_view>

namespace qor {

std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool isValidUtf8(std::string_view utf8);
// True when every surrogate in the text is properly paired.
bool isValidUtf16(std::u16string_view utf16);

// Folds A-Z to a-z and leaves every other unit untouched (no locale, no Unicode
// case mapping): the fold every reader of the path hash must agree on.
constexpr char16_t foldAsciiCase(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}
std::u16string foldAsciiCase(std::u16string_view text);

// One log line out of any text: every unit that could end or rewrite a line in a log
// (C0 controls but the tab, DEL, NEL U+0085, the separators U+2028 and U+2029) becomes a
// blank, so a logged name can never start a line of its own. Other text is unchanged.
std::string oneLogLine(std::string_view utf8);
std::u16string oneLogLine(std::u16string_view utf16);

// The longest head of the text that is at most `maxBytes` bytes and ends at a character
// boundary (a sequence cut in two is left out whole).
std::string_view utf8Head(std::string_view utf8, size_t maxBytes);

// printf-style formatting into a std::string. Uses the C library's conversions
// (%d, %lld, %s with UTF-8 text, %02x, ...); the result is never truncated.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Shorthands for the common UTF-16 <-> UTF-8 round trips at call sites.
inline std::u16string u16(std::string_view utf8) { return utf8ToUtf16(utf8); }
inline std::string u8(std::u16string_view utf16) { return utf16ToUtf8(utf16); }

}  // namespace qor
