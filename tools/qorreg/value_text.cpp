/*
 * Converts registry values between their stored bytes and text, in both directions. On the way in,
 * a type name is resolved to a ValueType, which then decides how the data text is parsed into a
 * reg::Value. On the way out, a value becomes either the short form for display or one line of a
 * .reg file. Parsing can fail and reports why, while formatting has no failure result: data whose
 * length does not fit its numeric type is written as raw bytes. The functions share one table of
 * type names and keep no state between calls.
 */
#include "tools/qorreg/value_text.h"

#include "platform/text/text.h"

namespace qor::regtool {

namespace {

using reg::ValueType;

struct TypeName {
    ValueType type;
    const char* name;
};

// Serves lookups in both directions, so a type added here is at once accepted by name as well as
// printed. REG_NONE is the exception: it is printed only.
constexpr TypeName kTypeNames[] = {
    {ValueType::None, "REG_NONE"},         {ValueType::Sz, "REG_SZ"},       {ValueType::ExpandSz, "REG_EXPAND_SZ"},
    {ValueType::Binary, "REG_BINARY"},     {ValueType::Dword, "REG_DWORD"}, {ValueType::MultiSz, "REG_MULTI_SZ"},
    {ValueType::Qword, "REG_QWORD"},
};

// Returns -1 for anything that is not a hexadecimal digit, which callers must check before using
// the result.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts digits only, so signs and spaces fail, while empty text gives 0. *number is written only
// on success.
bool parseNumber(std::string_view text, uint64_t max, uint64_t* number) {
    uint64_t base = 10;
    // The prefix counts only if something follows it. A bare "0x" stays decimal and fails at the
    // "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t result = 0;
    for (char c : text) {
        const int digit = hexDigit(c);
        if (digit < 0 || static_cast<uint64_t>(digit) >= base) return false;
        // Tests for overflow before multiplying, so the sum itself never wraps. With max
        // 4294967295 and "4294967296", result is 429496729 at the last digit, and (4294967295 - 6)
        // / 10 is 429496728, so it is refused. A last digit of 5 gives 429496729 and passes.
        if (result > (max - static_cast<uint64_t>(digit)) / base) return false;
        result = result * base + static_cast<uint64_t>(digit);
    }
    *number = result;
    return true;
}

// byteFormat must be a printf format that takes one integer. With "%02x" and "," the bytes 0 and
// 171 become "00,ab".
std::string hexBytes(const std::vector<uint8_t>& data, const char* byteFormat, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) out += separator;
        out += format(byteFormat, data[i]);
    }
    return out;
}

uint64_t littleEndian(const std::vector<uint8_t>& data) {
    uint64_t number = 0;
    // Goes from the last byte to the first, as the last is the most significant: 1F 00 00 00 gives
    // 0x1F. Beyond eight bytes the high ones would be shifted out, so callers check the length
    // first.
    for (size_t i = data.size(); i-- > 0;) number = (number << 8) | data[i];
    return number;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Works byte by byte on UTF-8, where neither character can occur inside a multibyte
        // sequence.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool parseTypeName(std::string_view name, ValueType* type) {
    const std::string folded = utf16ToUtf8(foldAsciiCase(utf8ToUtf16(name)));
    for (const TypeName& entry : kTypeNames) {
        // Both sides are folded, so case does not matter. REG_NONE is skipped and thus counts as
        // unknown when a user names it.
        if (entry.type != ValueType::None && folded == utf16ToUtf8(foldAsciiCase(utf8ToUtf16(entry.name)))) {
            *type = entry.type;
            return true;
        }
    }
    return false;
}

std::string typeName(ValueType type) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.type == type) return entry.name;
    }
    // A type outside the table still gets a readable name, for example REG_0x20 for number 32.
    return format("REG_0x%x", static_cast<unsigned>(type));
}

// Returns true with *value filled, or false with a message in *error. The separator matters only
// for REG_MULTI_SZ.
bool parseData(ValueType type, std::string_view data, std::string_view separator, reg::Value* value,
               std::string* error) {
    switch (type) {
        case ValueType::Sz:
        case ValueType::ExpandSz:
            *value = reg::makeStringValue(utf8ToUtf16(data), type);
            return true;
        case ValueType::Dword:
        case ValueType::Qword: {
            uint64_t number = 0;
            const bool dword = type == ValueType::Dword;
            // The limit follows the type, so the cast to 32 bits below cannot lose digits.
            if (!parseNumber(data, dword ? 0xFFFFFFFFu : ~uint64_t{0}, &number)) {
                *error = format("Invalid %s data \"%s\": expected an unsigned decimal or 0x-hexadecimal number%s.",
                                typeName(type).c_str(), std::string(data).c_str(),
                                dword ? " up to 0xffffffff" : "");
                return false;
            }
            *value = dword ? reg::makeDwordValue(static_cast<uint32_t>(number)) : reg::makeQwordValue(number);
            return true;
        }
        case ValueType::Binary: {
            reg::Value built{ValueType::Binary, {}};
            for (size_t i = 0; i < data.size(); i += 2) {
                const int high = hexDigit(data[i]);
                // With an odd number of digits the last one has no partner and gets -1, so "abc"
                // fails on its second pair. Empty data skips the loop and gives an empty value.
                const int low = i + 1 < data.size() ? hexDigit(data[i + 1]) : -1;
                if (high < 0 || low < 0) {
                    *error = format("Invalid REG_BINARY data \"%s\": expected pairs of hexadecimal digits.",
                                    std::string(data).c_str());
                    return false;
                }
                built.data.push_back(static_cast<uint8_t>(high * 16 + low));
            }
            *value = std::move(built);
            return true;
        }
        case ValueType::MultiSz: {
            // An empty separator would be found at start each time without moving it forward, and
            // the loop below would never end.
            if (separator.empty()) {
                *error = "The separator of REG_MULTI_SZ strings must not be empty.";
                return false;
            }
            std::vector<std::u16string> texts;
            // With the separator \0 (two characters), "a\0b c" gives "a" with start moving to 3,
            // then "b c", after which start is 8 and past the size of 6. The <= lets a trailing
            // separator produce a final empty string, which is then refused, while empty data
            // gives an empty list.
            for (size_t start = 0; !data.empty() && start <= data.size();) {
                size_t end = data.find(separator, start);
                if (end == std::string_view::npos) end = data.size();
                texts.push_back(utf8ToUtf16(data.substr(start, end - start)));
                start = end + separator.size();
            }
            if (reg::makeMultiStringValue(texts, value) != reg::kErrorSuccess) {
                *error = "Invalid REG_MULTI_SZ data: the strings must not be empty.";
                return false;
            }
            return true;
        }
        default:
            *error = "Unsupported type " + typeName(type) + ".";
            return false;
    }
}

std::string displayData(const reg::Value& value) {
    switch (value.type) {
        case ValueType::Sz:
        case ValueType::ExpandSz:
            return utf16ToUtf8(reg::stringFromBytes(value.data));
        case ValueType::MultiSz: {
            std::string out;
            for (const std::u16string& text : reg::multiStringFromBytes(value.data)) {
                // Joins with a backslash and a zero as two visible characters, whatever separator
                // was used when the value was added.
                if (!out.empty()) out += "\\0";
                out += utf16ToUtf8(text);
            }
            return out;
        }
        case ValueType::Dword:
        case ValueType::Qword:
            // Stored data need not have the length its type calls for. If it does not, the bytes
            // are dumped below instead of being read as a number.
            if (value.data.size() == (value.type == ValueType::Dword ? 4u : 8u)) {
                return format("0x%llx", static_cast<unsigned long long>(littleEndian(value.data)));
            }
            break;
        default:
            break;
    }
    return hexBytes(value.data, "%02X", "");
}

std::string exportLine(std::u16string_view name, const reg::Value& value) {
    // In a .reg file @ stands for the default value, whose name is empty.
    std::string line = name.empty() ? "@=" : quoted(utf16ToUtf8(name)) + "=";
    if (value.type == ValueType::Sz) {
        // Text that would not read back the same (no terminator, inner NUL, line breaks)
        // is written as bytes.
        const std::u16string text = reg::stringFromBytes(value.data);
        // Rebuilding the bytes from the text and comparing them shows whether quoting would lose
        // anything. Only then is the quoted form used; otherwise the code falls through to hex(1).
        if (reg::makeStringValue(text).data == value.data && text.find_first_of(u"\r\n") == std::u16string::npos) {
            return line + quoted(utf16ToUtf8(text));
        }
    }
    if (value.type == ValueType::Dword && value.data.size() == 4) {
        return line + format("dword:%08llx", static_cast<unsigned long long>(littleEndian(value.data)));
    }
    if (value.type == ValueType::Binary) return line + "hex:" + hexBytes(value.data, "%02x", ",");
    // Every other case keeps its type number in the prefix, so a 64-bit number is written as
    // hex(b). Expandable strings and dwords of the wrong length end up here too, with their bytes
    // unchanged.
    return line + format("hex(%x):", static_cast<unsigned>(value.type)) + hexBytes(value.data, "%02x", ",");
}

}  // namespace qor::regtool
