/*
 * Runs `ReportInstallation` against a local devcloud server and compares its result with the log
 * lines and with the reports that the server received. Each test first calls `start`, which
 * creates the log folder and the server, then builds the host text from the server's port. The
 * cases cover the host text, the TLS check, replies in pieces and broken replies.
 */
#include "qorgate/report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/testing/test_env.h"
#include "qorgate/tests/gate_test_support.h"

namespace qorgate {
namespace {

using devcloud::testing::DevCloud;
using testing::countLogLines;

const std::string kBody = R"({"user_id":1,"company_id":7,"version":"v","computer_name":"pc"})";

std::string portOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

class ReportTest : public ::testing::Test {
protected:
    // `http` chooses between a plain and a TLS server, so the scheme in a test's host text has to
    // match it for a report to be accepted.
    void start(bool http) {
        testing::createLogFolder();
        cloud_ = std::make_unique<DevCloud>(DevCloud::Options{http});
        ASSERT_TRUE(cloud_->start()) << cloud_->error();
        cloud_->exportCaBundle();
    }

    qor::testing::ScopedTestEnv env_;
    std::unique_ptr<DevCloud> cloud_;
};

TEST_F(ReportTest, HostTextsDecideSchemeServerAndPort) {
    start(true);
    const std::string port = portOf(cloud_->url());
    const struct {
        std::string host;
        int result;
        const char* logLine;
    } cases[] = {
        {"http://127.0.0.1:" + port, kReportAccepted, "WINHTTP_FLAG: use http"},
        {"http://127.0.0.1:" + port + "/base/path?q=1", kReportAccepted, "installation report sucessfully!"},
        {"HTTPS://127.0.0.1:" + port, kReportAccepted, "WINHTTP_FLAG: use http"},
        {"ftp://127.0.0.1:" + port, kReportAccepted, "WINHTTP_FLAG: use http"},
        {"127.0.0.1:" + port, kReportBadHost, "option host error!"},
        {"http:/127.0.0.1:" + port, kReportBadHost, "option host error!"},
        {"", kReportBadHost, "option host error!"},
        {"http://127.0.0.1:port", kReportBadHost, "option host error!"},
        {"http://127.0.0.1:65536", kReportBadHost, "option host error!"},
        {"http://127.0.0.1:0", kReportBadHost, "option host error!"},
        {"http://[::1]x:80", kReportBadHost, "option host error!"},
        {"http://", kReportRequestFailed, "put request error:12005"},
        {"http://user@127.0.0.1:" + port, kReportRequestFailed, "put request error:12005"},
        {"http://127.0.0.1:1", kReportRequestFailed, "put request error:12029"},
        {"http://[::1]:1/x", kReportRequestFailed, "put request error:12029"},
        {"https://127.0.0.1:" + port, kReportRequestFailed, "put request error:12175"},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        // Several rows expect the same line, so each call must add exactly one to the count so
        // far.
        int before = countLogLines(c.logLine);
        EXPECT_EQ(ReportInstallation(kBody, "7", c.host), c.result) << c.host;
        EXPECT_EQ(countLogLines(c.logLine), before + 1) << c.host << ": " << c.logLine;
        if (c.result == kReportAccepted) ++accepted;
    }
    Json::Value reports = cloud_->reports();
    // Only the accepted rows may have reached the server; a refused host or a failed connection
    // must leave no report behind.
    ASSERT_EQ(reports.size(), Json::ArrayIndex(accepted));
    EXPECT_EQ(reports[0]["company"].asString(), "7");
    EXPECT_EQ(reports[0]["body"].asString(), kBody);
}

TEST_F(ReportTest, HttpsExchangeIsVerifiedAndLogged) {
    start(false);
    // The company id passed here is 12 while the body says 7. The server must see 12, since its
    // path is built from the argument and the body is sent unchanged.
    ASSERT_EQ(ReportInstallation(kBody, "12", "https://127.0.0.1:" + portOf(cloud_->url())), kReportAccepted);
    for (const char* line : {"WINHTTP_FLAG: use https", "Header contents: true",
                             R"(response: {"code":0,"msg":"ok"})", "installation report sucessfully!"}) {
        EXPECT_EQ(countLogLines(line), 1) << line;
    }
    ASSERT_EQ(cloud_->reports().size(), 1u);
    EXPECT_EQ(cloud_->reports()[0]["company"].asString(), "12");

    ::unsetenv("QOR_CA_BUNDLE");
    // Without the bundle the server's certificate cannot be verified. The call must fail before
    // the report goes out, so the server still holds one report afterwards.
    EXPECT_EQ(ReportInstallation(kBody, "12", "https://127.0.0.1:" + portOf(cloud_->url())),
              kReportRequestFailed);
    EXPECT_EQ(countLogLines("put request error:12175"), 1);
    EXPECT_EQ(cloud_->reports().size(), 1u);
}

TEST_F(ReportTest, RepliesAreJudgedWhole) {
    start(true);
    const std::string host = "http://127.0.0.1:" + portOf(cloud_->url());
    const struct {
        const char* pieces;
        int pauseMs;
        int result;
    } cases[] = {
        {R"(["{\"code\":0}"])", 0, kReportAccepted},
        {R"(["{\"co", "de\":", "0, \"msg\":\"ok\"}"])", 200, kReportAccepted},
        {R"(["{\"code\":0}", "{\"code\":1} trailing bytes"])", 200, kReportAccepted},
        {R"(["{\"code\":1}"])", 0, kReportRejected},
        {R"(["{\"code\":\"0\"}"])", 0, kReportRejected},
        {R"(["{\"code\":0.0}"])", 0, kReportRejected},
        {R"(["{\"msg\":\"ok\"}"])", 0, kReportRejected},
        {R"(["[{\"code\":0}]"])", 0, kReportRejected},
        {R"(["not json"])", 0, kReportRejected},
    };
    // The second row's pieces join to {"code":0, "msg":"ok"}. In the third, the first JSON value
    // decides and the bytes after it are ignored. A string "0", the number 0.0 and an object
    // wrapped in a list are all rejected, because only the integer 0 in a top-level object counts.
    for (const auto& c : cases) {
        ASSERT_TRUE(testing::queueReportReply(*cloud_, c.pieces, c.pauseMs));
        EXPECT_EQ(ReportInstallation(kBody, "7", host), c.result) << c.pieces;
    }
    // One request per case: a rejected reply is not followed by a second try.
    EXPECT_EQ(cloud_->count("reportInstallation"), int64_t(std::size(cases)));
}

TEST_F(ReportTest, BrokenRepliesAreRejected) {
    start(true);
    const std::string host = "http://127.0.0.1:" + portOf(cloud_->url());
    for (const char* kind : {"truncate", "status"}) {
        devcloud::testing::FaultRule fault;
        fault.call = "reportInstallation";
        fault.kind = kind;
        ASSERT_GE(cloud_->addFault(fault), 0);
        // The exchange gets as far as a reply under both faults, so the result is 3, rejected, and
        // not 2, request failed.
        EXPECT_EQ(ReportInstallation(kBody, "7", host), kReportRejected) << kind;
    }
}

}  // namespace
}  // namespace qorgate
