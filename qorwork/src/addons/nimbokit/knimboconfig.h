#pragma once
// KNimboConfig: the client's configuration as the cloud SDK asks for it. Answers are fixed
// at construction (main URL, user agent) or by the build (the three service hosts), so the
// SDK may ask from any thread.

#include <string>

#include "nimbokit/include/nimbokit/nimbokit.h"

class KNimboConfig : public nimbokit::ServiceUrls, public nimbokit::AccountUrls, public nimbokit::ClientInfo {
public:
    KNimboConfig(const std::string& mainUrl, const std::string& userAgent);

    // Service addresses.
    std::string mainUrl() override { return mainUrl_; }
    std::string apiUrl() override { return mainUrl_; }
    std::string partnerInvokeUrl() override;
    // Main URL + "/securitydoc", made on the first request and kept for the process.
    std::string securityDocUrl() override;
    std::string openApiUrl() override;
    std::string valueAddedUrl() override;

    // Main URL + "/account", made on the first request and kept for the process.
    std::string accountUrl() override;

    std::string channel() override { return std::string(); }
    bool isPrivateDeployment() override { return false; }
    bool isBeta() override { return false; }
    bool isEnterprise() override { return false; }
    bool isPortable() override { return false; }
    bool isSilent() override { return false; }
    bool isTrial() override { return false; }
    std::string installationId() override { return std::string(); }
    std::string userAgent() override { return userAgent_; }
    int versionCode() override { return 0; }
    int buildNumber() override { return 0; }
    std::string productId() override { return "pc-qorwork"; }

private:
    const std::string mainUrl_;
    const std::string userAgent_;
};
