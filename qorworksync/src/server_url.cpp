/*
 * Chooses the server address. Unless the registry value enable_debug begins with '1', the built-in
 * address is returned; otherwise qorwork.json beside the program supplies it. A missing or
 * unparsable file falls back to the built-in address, while a parsed one without a string in main
 * gives an empty string.
 */
#include "qorworksync/include/qorworksync/server_url.h"

#include <exception>
#include <sstream>

#include <json/json.h>

#include "platform/folders/folders.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"

namespace qorsync {

namespace {

constexpr char16_t kDebugKey[] = u"SOFTWARE\\Marbrook\\QorWork";
constexpr size_t kDebugValueBufferBytes = 4096;

// The configuration file's object; false when it is missing or is not JSON.
bool readConfiguration(const std::string& path, Json::Value* config) {
    std::string text;
    if (qor::fileSystem().readFile(path, &text) != 0) return false;
    try {
        std::istringstream in(text);
        Json::CharReaderBuilder builder;
        std::string errors;
        return Json::parseFromStream(builder, in, config, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string getServerUrl() {
    if (!isDebugEnabled()) return kBuiltInServerUrl;
    std::string folder = qor::programPath();
    // Keeps the final slash; without one, npos + 1 is 0 and the whole text is erased.
    folder.erase(folder.rfind('/') + 1);
    Json::Value config;
    if (!readConfiguration(folder + "qorwork.json", &config)) return kBuiltInServerUrl;
    const Json::Value& main = config.isObject() ? config["main"] : Json::Value::nullSingleton();
    return main.isString() ? main.asString() : std::string();
}

bool isDebugEnabled() {
    qor::reg::Value value;
    if (qor::reg::getValue(qor::reg::Hive::CurrentUser, kDebugKey, u"enable_debug", &value) != 0 ||
        value.data.size() > kDebugValueBufferBytes || value.data.size() < 2) {
        return false;
    }
    // Joins the first two bytes as a little-endian UTF-16 unit: 0x31, 0x00 gives '1'.
    return (value.data[0] | (value.data[1] << 8)) == u'1';
}

}  // namespace qorsync
