#pragma once
// Text forms of registry values for the qorreg tool: type names, data given on the
// command line, data as `query` shows it and lines of a .reg export. All text is UTF-8.

#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace qor::regtool {

// "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_MULTI_SZ", "REG_QWORD"
// (any ASCII case). False for other names.
bool parseTypeName(std::string_view name, reg::ValueType* type);
// The name of a type; unknown numbers as "REG_0x<hex>", REG_NONE for 0.
std::string typeName(reg::ValueType type);

// Builds a value from command-line data: text as is for REG_SZ/REG_EXPAND_SZ; a decimal
// or 0x-hexadecimal unsigned number that fits REG_DWORD/REG_QWORD (empty: 0); an even
// number of hexadecimal digits for REG_BINARY; strings separated by `separator` for
// REG_MULTI_SZ (none may be empty). On bad data: false and a one-line reason in `error`.
bool parseData(reg::ValueType type, std::string_view data, std::string_view separator, reg::Value* value,
               std::string* error);

// The data as `query` prints it: text; 0x-hexadecimal numbers; upper-case hexadecimal
// bytes; strings of a REG_MULTI_SZ joined by "\0".
std::string displayData(const reg::Value& value);

// One value line of a .reg export: "name"=... or @=... for the default value.
std::string exportLine(std::u16string_view name, const reg::Value& value);

}  // namespace qor::regtool
