/*
 * Converts between JSON text and Json::Value, turning parse failures into a false result or an
 * empty object.
 */
#include "qorworksync/engine/json_text.h"

#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "platform/text/text.h"

bool parseJson(std::string_view utf8, Json::Value* out) {
    try {
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // Parsed into a local first, so a failure halfway leaves the caller's value as it was.
        Json::Value value;
        std::string errors;
        if (!reader->parse(utf8.data(), utf8.data() + utf8.size(), &value, &errors)) return false;
        *out = std::move(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Json::Value parseJsonObject(std::u16string_view text) {
    Json::Value value;
    // "[1]" parses but is no object, so it gives {} just as broken text does.
    if (parseJson(qor::u8(text), &value) && value.isObject()) return value;
    return Json::Value(Json::objectValue);
}

std::u16string compactJsonLine(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return qor::u16(Json::writeString(writer, value) + "\n");
}
