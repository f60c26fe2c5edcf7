// The load-error page: engine error names, the page's values, and escaping.

#include <gtest/gtest.h>

#include "qorwork/src/browser/kbrowserloaderrorhandler.h"

namespace {

// A code without a known name comes back as its decimal text, so -999 gives "-999" and the page
// has something to show for an error added later. Code 0 has a name of its own and does not take
// that path.
TEST(LoadErrorPage, NetErrorNames) {
    const std::pair<int, const char*> cases[] = {
        {-105, "ERR_NAME_NOT_RESOLVED"}, {-200, "ERR_CERT_COMMON_NAME_INVALID"},
        {-213, "ERR_CERT_VALIDITY_TOO_LONG"}, {-130, "ERR_PROXY_CONNECTION_FAILED"},
        {-118, "ERR_CONNECTION_TIMED_OUT"}, {0, "ERR_NONE"}, {-999, "-999"}};
    for (const auto& [code, name] : cases) EXPECT_EQ(KBrowserLoadErrorHandler::_NetErrorName(code), name) << code;
}

TEST(LoadErrorPage, CrashPageShowsAndReloadsTheUrl) {
    QString page = KBrowserLoadErrorHandler::CrashPage("https://work.example/a?b=1&c=2");
    EXPECT_TRUE(page.contains("<h2>Aw, Snap!</h2>"));
    // The ampersand must be escaped in the text and in the link alike: b=1&c=2 becomes b=1&amp;c=2
    // in both places.
    EXPECT_TRUE(page.contains("<h3>https://work.example/a?b=1&amp;c=2</h3>"));
    EXPECT_TRUE(page.contains("href=\"https://work.example/a?b=1&amp;c=2\""));
    EXPECT_TRUE(page.contains("Try exit and reopen this application."));
    EXPECT_TRUE(page.contains("<title>QorWork</title>"));
    EXPECT_TRUE(page.contains("QorWork v2.5.8.4"));
    EXPECT_TRUE(page.endsWith("\n"));
    EXPECT_FALSE(page.contains("@HEADER@"));
}

TEST(LoadErrorPage, OutsideValuesAreEscapedAndNeverReplacedAgain) {
    // The value tries two things at once: the quote and bracket would close the link's attribute
    // and tag, and the two words between @ signs look like the template's own placeholders. If
    // values were filled in one after another over the whole page, those words would be replaced
    // too.
    QString hostile = "https://x.example/\"><script>alert(1)</script>@CLOSE@@PRODUCT_VERSION@";
    QString page = KBrowserLoadErrorHandler::LoadErrorPage(-105, "ignored", hostile);
    EXPECT_TRUE(page.contains("<h2>Can not reach server</h2>"));
    EXPECT_TRUE(page.contains("<h3>ERR_NAME_NOT_RESOLVED</h3>"));
    EXPECT_FALSE(page.contains("<script>alert(1)</script>")) << "the URL cannot add markup";
    EXPECT_TRUE(page.contains("href=\"https://x.example/%22%3E%3Cscript%3Ealert(1)%3C/script%3E@CLOSE@@PRODUCT_VERSION@\""))
        << "the link is the parsed URL, encoded; placeholder words inside it stay as they are";
    EXPECT_FALSE(page.contains("ignored")) << "the error text is not shown";
    EXPECT_TRUE(page.contains("Check the proxy server, firewall, and DNS configuration"));
}

}  // namespace
