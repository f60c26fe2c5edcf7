#pragma once
// JSON texts as the engine's COM methods exchange them.

#include <string>
#include <string_view>

#include <json/value.h>

// Parses UTF-8 JSON text of any type into *out. False (and *out untouched) when the
// text is not JSON. Never throws.
bool parseJson(std::string_view utf8, Json::Value* out);

// The text read as a JSON object; anything else (not JSON, another JSON type, invalid
// UTF-16) gives an empty object. Never throws.
Json::Value parseJsonObject(std::u16string_view text);

// Compact JSON (no blanks, members ordered by name, UTF-8 kept) followed by one line
// feed, as UTF-16.
std::u16string compactJsonLine(const Json::Value& value);
