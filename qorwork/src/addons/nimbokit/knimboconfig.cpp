/*
 * Builds the service addresses: those below the main URL are put together once, those on fixed
 * hosts at each call.
 */
#include "qorwork/src/addons/nimbokit/knimboconfig.h"

#include <QString>

KNimboConfig::KNimboConfig(const std::string& mainUrl, const std::string& userAgent)
    : mainUrl_(mainUrl), userAgent_(userAgent) {}

std::string KNimboConfig::partnerInvokeUrl() {
    return std::string("https://") + QORWORK_VALUE_ADDED_API_HOST + "/partner/invoke/usable";
}

std::string KNimboConfig::securityDocUrl() {
    // C++ initialises a local static once even when several threads ask together, so the SDK's
    // threads share one finished text.
    static const std::string url = mainUrl_ + "/securitydoc";
    return url;
}

std::string KNimboConfig::openApiUrl() { return std::string("https://") + QORWORK_OPEN_API_HOST; }

// The services host is reached over https: the SDK sends the session with its calls.
std::string KNimboConfig::valueAddedUrl() { return std::string("https://") + QORWORK_VALUE_ADDED_HOST; }

std::string KNimboConfig::accountUrl() {
    static const std::string url = mainUrl_ + "/account";
    return url;
}
