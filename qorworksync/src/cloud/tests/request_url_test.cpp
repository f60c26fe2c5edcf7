/*
 * Checks that RequestUrl builds its text by formatting a base and then appending parameters, and
 * that urlHost picks the bare host out of an address.
 */
#include "qorworksync/src/cloud/request_url.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestUrl, JoinsQueryParametersInOrder) {
    RequestUrl url;
    // This text holds no '?', so the first parameter added opens the query with one and later ones
    // follow with '&'.
    url.formatString("%s/api/v3/groups/%lld/files", "https://h", 7LL);
    url.appendQueryParam("parentid", int64_t{-404});
    url.appendQueryParam("count", 50);
    url.appendQueryParam("include", false);
    // A parameter with an empty name is dropped whole, leaving no stray '&'.
    url.appendQueryParam("", "ignored");
    url.appendQueryParam("filter", "all");
    EXPECT_EQ(url.text(), "https://h/api/v3/groups/7/files?parentid=-404&count=50&include=false&filter=all");
}

TEST(RequestUrl, ContinuesWithAmpersandAfterAFormattedQuery) {
    RequestUrl url;
    url.formatString("%s?a=%d", "https://h/x", 1);
    url.appendQueryParam("b", true);
    EXPECT_EQ(url.text(), "https://h/x?a=1&b=true");
}

TEST(RequestUrl, CutsOverlongFormattedText) {
    RequestUrl url;
    // Text of 5000 characters is cut to exactly kMaxLength, not refused.
    url.formatString("%s", std::string(5000, 'x').c_str());
    EXPECT_EQ(url.text().size(), RequestUrl::kMaxLength);
}

}  // namespace

#include "qorworksync/include/qorworksync/cloud_connection.h"

using namespace qorsync;

namespace {

TEST(UrlHost, TakesTheHostWithoutSchemePortOrPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://drive.example.com/api/v3/userinfo", "drive.example.com"},
        {"https://drive.example.com:8443/api", "drive.example.com"},
        {"http://drive.example.com", "drive.example.com"},
        {"https://127.0.0.1:3000", "127.0.0.1"},
        {"no-scheme", ""},
    };
    // Without "://" there is no host to find, and the result is empty.
    for (const auto& [url, host] : cases) EXPECT_EQ(urlHost(url), host) << url;
}

}  // namespace
