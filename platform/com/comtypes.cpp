/*
 * Compares GUIDs and converts them between the struct, a 16-byte little-endian form and the braced
 * text form. Ordering goes through the byte form, and the UTF-16 text is widened from the 8-bit
 * text, so each layout is written in one place. Both parsers share one template, which checks the
 * whole text before it stores a result.
 */
#include "platform/com/comtypes.h"

#include <cstring>

namespace qor {

bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// The order is neither numeric nor that of the text: Data1 = 0x100 (bytes 00 01 00 00) sorts
// before Data1 = 1 (01 00 00 00).
bool operator<(const GUID& a, const GUID& b) {
    uint8_t x[16], y[16];
    guidToBytes(a, x);
    guidToBytes(b, y);
    return std::memcmp(x, y, sizeof x) < 0;
}

void guidToBytes(const GUID& guid, uint8_t out[16]) {
    // Shifting, rather than copying the struct, fixes the byte order whatever the host's:
    // 0x11223344 becomes 44 33 22 11.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(guid.Data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<uint8_t>(guid.Data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) out[6 + i] = static_cast<uint8_t>(guid.Data3 >> (8 * i));
    std::memcpy(out + 8, guid.Data4, 8);
}

GUID guidFromBytes(const uint8_t in[16]) {
    GUID g{};
    // The OR needs the zeroed `g`; the cast keeps a high byte from being shifted into a signed
    // int's sign bit.
    for (int i = 0; i < 4; ++i) g.Data1 |= static_cast<uint32_t>(in[i]) << (8 * i);
    g.Data2 = static_cast<uint16_t>(in[4] | (in[5] << 8));
    g.Data3 = static_cast<uint16_t>(in[6] | (in[7] << 8));
    std::memcpy(g.Data4, in + 8, 8);
    return g;
}

std::string guidToString8(const GUID& g) {
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(38);
    // Highest digit first, leading zeros kept: put(0x2A, 4) appends "002A".
    auto put = [&](uint64_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i) s += hex[(v >> (4 * i)) & 0xF];
    };
    s += '{';
    put(g.Data1, 8);
    s += '-';
    put(g.Data2, 4);
    s += '-';
    put(g.Data3, 4);
    s += '-';
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    s += '-';
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    s += '}';
    return s;
}

std::u16string guidToString(const GUID& guid) {
    std::string s = guidToString8(guid);
    // Widening unit by unit is exact because the text is pure ASCII.
    return std::u16string(s.begin(), s.end());
}

namespace {

template <class Char>
bool parseGuidText(std::basic_string_view<Char> t, GUID* out) {
    // Positions of '-' in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    if (t.size() != 38 || t[0] != '{' || t[37] != '}') return false;
    uint8_t nibbles[32];
    int n = 0;
    // The 36 inner positions less 4 dashes fill `nibbles` exactly.
    for (size_t i = 1; i < 37; ++i) {
        Char c = t[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != '-') return false;
            continue;
        }
        if (c >= '0' && c <= '9') nibbles[n++] = static_cast<uint8_t>(c - '0');
        else if (c >= 'a' && c <= 'f') nibbles[n++] = static_cast<uint8_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') nibbles[n++] = static_cast<uint8_t>(c - 'A' + 10);
        else return false;
    }
    auto take = [&](int first, int count) {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[first + i];
        return v;
    };
    GUID g;
    g.Data1 = static_cast<uint32_t>(take(0, 8));
    g.Data2 = static_cast<uint16_t>(take(8, 4));
    g.Data3 = static_cast<uint16_t>(take(12, 4));
    // Byte i joins digits 16 + 2i and 17 + 2i, so the last one uses 30 and 31.
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(take(16 + 2 * i, 2));
    *out = g;
    return true;
}

}  // namespace

bool parseGuid(std::u16string_view text, GUID* out) { return parseGuidText(text, out); }
bool parseGuid(std::string_view text, GUID* out) { return parseGuidText(text, out); }

}  // namespace qor
