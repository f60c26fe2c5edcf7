// Hive names, full key paths and the byte layouts of typed values.

#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace qor::reg {

namespace {

struct HiveNames {
    Hive hive;
    std::u16string_view shortName;
    std::u16string_view longName;
};

// Serves both directions: parseHive searches it by name and namesOf by enum value. A new hive
// needs a row here, because otherwise no name parses to it and namesOf falls back to the first
// row.
constexpr HiveNames kHives[] = {
    {Hive::CurrentUser, u"HKCU", u"HKEY_CURRENT_USER"},
    {Hive::ClassesRoot, u"HKCR", u"HKEY_CLASSES_ROOT"},
    {Hive::LocalMachine, u"HKLM", u"HKEY_LOCAL_MACHINE"},
};

const HiveNames& namesOf(Hive hive) {
    for (const HiveNames& names : kHives) {
        if (names.hive == hive) return names;
    }
    return kHives[0];
}

// Writes the low byte first whatever the byte order of the machine, so 0x00E9 becomes E9 00.
void appendUnit(std::vector<uint8_t>* out, char16_t unit) {
    out->push_back(static_cast<uint8_t>(unit & 0xff));
    out->push_back(static_cast<uint8_t>(unit >> 8));
}

void appendText(std::vector<uint8_t>* out, std::u16string_view text) {
    for (char16_t unit : text) appendUnit(out, unit);
    appendUnit(out, u'\0');
}

std::u16string unitsFromBytes(const std::vector<uint8_t>& data) {
    std::u16string units;
    units.reserve(data.size() / 2);
    // Testing i + 1 keeps the second read inside the data. Of three bytes, the first two form a
    // unit and the odd last one is dropped.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return units;
}

}  // namespace

int parseHive(std::u16string_view name, Hive* hive) {
    const std::u16string folded = foldAsciiCase(name);
    for (const HiveNames& names : kHives) {
        // Compares whole names with both sides folded, so the table can keep its usual upper-case
        // spelling.
        if (folded == foldAsciiCase(names.shortName) || folded == foldAsciiCase(names.longName)) {
            *hive = names.hive;
            return kErrorSuccess;
        }
    }
    return kErrorBadKey;
}

int parseHive(std::string_view name, Hive* hive) { return parseHive(utf8ToUtf16(name), hive); }

std::u16string hiveName(Hive hive) { return std::u16string(namesOf(hive).longName); }

std::u16string hiveShortName(Hive hive) { return std::u16string(namesOf(hive).shortName); }

int parseKeyPath(std::u16string_view full, Hive* hive, std::u16string* keyPath) {
    const size_t slash = full.find(u'\\');
    Hive parsed;
    // Without a backslash slash is npos, and substr then takes the entire text as the hive name.
    // What follows the first backslash is passed on without checking its form.
    const int rc = parseHive(full.substr(0, slash), &parsed);
    if (rc != kErrorSuccess) return rc;
    *hive = parsed;
    *keyPath = slash == std::u16string_view::npos ? std::u16string() : std::u16string(full.substr(slash + 1));
    return kErrorSuccess;
}

int parseKeyPath(std::string_view full, Hive* hive, std::string* keyPath) {
    std::u16string path;
    const int rc = parseKeyPath(utf8ToUtf16(full), hive, &path);
    // Written on success only, so UTF-8 callers keep their old path on an error just as UTF-16
    // callers do.
    if (rc == kErrorSuccess) *keyPath = utf16ToUtf8(path);
    return rc;
}

Value makeStringValue(std::u16string_view text, ValueType type) {
    Value value;
    value.type = type;
    // Two bytes per unit plus the terminator: "1" needs (1 + 1) * 2 = 4 bytes.
    value.data.reserve((text.size() + 1) * 2);
    appendText(&value.data, text);
    return value;
}

Value makeDwordValue(uint32_t number) {
    Value value;
    value.type = ValueType::Dword;
    // Starting at shift 0 puts the lowest byte first, and the cast keeps just the low eight bits
    // of each shifted number.
    for (int shift = 0; shift < 32; shift += 8) value.data.push_back(static_cast<uint8_t>(number >> shift));
    return value;
}

Value makeQwordValue(uint64_t number) {
    Value value;
    value.type = ValueType::Qword;
    for (int shift = 0; shift < 64; shift += 8) value.data.push_back(static_cast<uint8_t>(number >> shift));
    return value;
}

int makeMultiStringValue(const std::vector<std::u16string>& texts, Value* value) {
    // Built aside, so that a refused text leaves the caller's value untouched.
    Value built;
    built.type = ValueType::MultiSz;
    for (const std::u16string& text : texts) {
        // Either would be taken for a boundary on reading: a, an empty text and b would come back
        // as a alone.
        if (text.empty() || text.find(u'\0') != std::u16string::npos) return kErrorInvalidParameter;
        appendText(&built.data, text);
    }
    // The zero unit that closes the list. For an empty list it is the whole value, two bytes.
    appendUnit(&built.data, u'\0');
    *value = std::move(built);
    return kErrorSuccess;
}

std::u16string stringFromBytes(const std::vector<uint8_t>& data) {
    std::u16string units = unitsFromBytes(data);
    const size_t nul = units.find(u'\0');
    // Cuts at the first NUL. Data without one is used to its end, so a missing terminator is
    // tolerated.
    if (nul != std::u16string::npos) units.resize(nul);
    return units;
}

std::vector<std::u16string> multiStringFromBytes(const std::vector<uint8_t>& data) {
    const std::u16string units = unitsFromBytes(data);
    std::vector<std::u16string> texts;
    size_t start = 0;
    while (start < units.size()) {
        size_t end = units.find(u'\0', start);
        if (end == std::u16string::npos) end = units.size();
        // An empty text marks the end of the list, and whatever follows it is ignored.
        if (end == start) break;
        texts.emplace_back(units.substr(start, end - start));
        start = end + 1;
    }
    return texts;
}

}  // namespace qor::reg
