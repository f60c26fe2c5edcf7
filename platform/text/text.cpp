/*
 * Converts and validates UTF-8 and UTF-16, and prepares text for logs and messages. utf8ToUtf16
 * and isValidUtf8 both walk their input through decodeUtf8, so they agree on what is malformed:
 * one writes U+FFFD for it, the other returns false. In the other direction utf16ToUtf8 joins
 * surrogate pairs before appendUtf8 encodes them. No function keeps state between calls, and
 * utf8Head returns a view into the caller's bytes where the other text functions return new
 * strings.
 */
#include "platform/text/text.h"

#include <cstdio>
#include <vector>

namespace qor {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i past the maximal subpart consumed.
// Returns kReplacement for any ill-formed sequence.
char32_t decodeUtf8(std::string_view s, size_t& i) {
    // Plain char may be signed, so bytes from 0x80 up must be made unsigned before the range
    // checks. The caller guarantees i < s.size().
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1; cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2; cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;          // no overlongs
        if (lead == 0xED) hi = 0x9F;          // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3; cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;          // no overlongs
        if (lead == 0xF4) hi = 0x8F;          // nothing above U+10FFFF
    } else {
        // Covers stray continuation bytes, C0 and C1 (which could only start overlong forms) and
        // F5 to FF. One byte is consumed, so the callers' loops still advance.
        ++i;
        return kReplacement;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        if (i >= s.size()) return kReplacement;
        const unsigned char b = byte(i);
        const unsigned char min = (k == 0) ? lo : 0x80;
        const unsigned char max = (k == 0) ? hi : 0xBF;
        if (b < min || b > max) return kReplacement;  // the bad byte starts the next unit
        // Each continuation byte adds six bits: E5 86 B2 goes from 0x5 to 0x146 to 0x51B2.
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

// Picks the shortest form for the value; U+00E9 becomes C3 A9. It does not check for surrogates,
// so the caller must have paired or replaced them.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: each unit written uses up at least one byte, and a four-byte sequence
    // gives two units.
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const char32_t cp = decodeUtf8(utf8, i);
        if (cp >= 0x10000) {
            // The 20 bits left after subtracting 0x10000 are split in half: U+1F600 gives 0xF600,
            // hence D83D and DE00.
            const char32_t v = cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    // A starting guess only; a unit can need three bytes, and the string then grows.
    out.reserve(utf16.size() * 3 / 2);
    for (size_t i = 0; i < utf16.size(); ++i) {
        const char16_t u = utf16[i];
        if (isHighSurrogate(u) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
            // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

bool isValidUtf8(std::string_view utf8) {
    size_t i = 0;
    while (i < utf8.size()) {
        const size_t start = i;
        // Length alone cannot tell a real U+FFFD from an error, since a cut-off F0 9F 98 also
        // consumes three bytes; hence the comparison of the bytes.
        if (decodeUtf8(utf8, i) == kReplacement) {
            // A literal U+FFFD (EF BF BD) is valid; anything else that decoded to it is not.
            if (i - start != 3 || utf8.substr(start, 3) != "\xEF\xBF\xBD") return false;
        }
    }
    return true;
}

bool isValidUtf16(std::u16string_view utf16) {
    for (size_t i = 0; i < utf16.size(); ++i) {
        if (isHighSurrogate(utf16[i])) {
            if (i + 1 >= utf16.size() || !isLowSurrogate(utf16[i + 1])) return false;
            ++i;
        } else if (isLowSurrogate(utf16[i])) {
            return false;
        }
    }
    return true;
}

std::u16string foldAsciiCase(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = foldAsciiCase(c);
    return out;
}

namespace {

// Tab is kept. Besides the ASCII controls this catches NEL (U+0085) and the line and paragraph
// separators U+2028 and U+2029.
bool breaksLogLine(char32_t c) {
    return (c < 0x20 && c != u'\t') || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::u16string oneLogLine(std::u16string_view utf16) {
    std::u16string out(utf16);
    // Checking single units is enough, because every character to replace lies outside the
    // surrogate range; the length stays the same.
    for (auto& c : out) {
        if (breaksLogLine(c)) c = u' ';
    }
    return out;
}

std::string_view utf8Head(std::string_view utf8, size_t maxBytes) {
    if (utf8.size() <= maxBytes) return utf8;
    // Here maxBytes < size, so utf8[keep] exists: it is the first byte dropped. While that is a
    // continuation byte the cut lies inside a character and moves back. For 61 E5 90 8C and a
    // limit of 3, keep goes 3, 2, 1 and leaves "a".
    size_t keep = maxBytes;
    while (keep > 0 && (static_cast<unsigned char>(utf8[keep]) & 0xC0) == 0x80) --keep;
    return utf8.substr(0, keep);
}

std::string oneLogLine(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    // Matches byte patterns instead of decoding, so malformed bytes are copied unchanged. A
    // multi-byte separator shrinks to one blank, and the extra step of i skips its remaining
    // bytes.
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += breaksLogLine(c) ? ' ' : static_cast<char>(c);
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x85) {
            out += ' ';
            i += 1;
        } else if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
            out += ' ';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    // The first pass uses up the list it is given, so it gets a copy and args stays fresh for a
    // second pass.
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // n leaves out the final NUL: 255 characters still fit, while 256 would have been cut and need
    // the larger buffer.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vformat(fmt, args);
    va_end(args);
    return out;
}

}  // namespace qor
