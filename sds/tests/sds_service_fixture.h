#pragma once
// A security-document service for SD API tests: devcloud with two accounts
// (ann, user 1; bob, user 2), the request-signing settings in both the
// registry store and the service, and connections to its base URLs.

#include <string>

#include "platform/registry/registry.h"
#include "sds/tests/sds_test_util.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace sds_test {

class SdsServiceFixture : public SdsFixture {
public:
    static constexpr char kSettingsKey[] = "Software\\Marbrook\\QorWork\\SecurityDocument";
    static constexpr char kAccessId[] = "dGVzdC1hY2Nlc3MtaWQtMDE=";
    static constexpr char kSecret[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";

    void SetUp() override {
        SdsFixture::SetUp();
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        cloud_.exportCaBundle();
        setSigningSettings(kAccessId, kSecret);
        auto r = control("POST", "/control/securitydoc/seed",
                         std::string(R"({"accessId": ")") + kAccessId + R"(", "signingSecret": ")" + kSecret +
                             R"(", "accounts": [{"account": "ann", "password": "pw-ann", "userid": 1, "sid": "sid-ann"},
                                                {"account": "bob", "password": "pw-bob", "userid": 2, "sid": "sid-bob"}]})");
        ASSERT_EQ(r.status, 200) << r.body;
        r = control("GET", "/control/securitydoc");
        accountServer_ = r.json["accountServer"].asString();
        docServer_ = r.json["docServer"].asString();
        ASSERT_FALSE(docServer_.empty()) << r.body;
    }

    void TearDown() override { SDClearAllRsaPrivateKey(); }

    static void setSigningSettings(const std::string& accessId, const std::string& secret) {
        using qor::reg::Hive;
        ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, std::string_view(kSettingsKey), "AccessId", accessId), 0);
        ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, std::string_view(kSettingsKey), "SigningSecret", secret), 0);
    }

    devcloud::testing::HttpResponse control(const std::string& method, const std::string& path,
                                            const std::string& body = std::string()) {
        devcloud::testing::HttpRequest request;
        request.method = method;
        request.url = cloud_.controlUrl() + path;
        request.body = body;
        return devcloud::testing::httpRequest(request);
    }

    // A connection to both base URLs, bound to `sid` unless it is empty.
    ISDServerConnect* connect(const char16_t* sid = u"sid-ann") {
        const std::string json =
            R"({"account_server": ")" + accountServer_ + R"(", "securitydoc_server": ")" + docServer_ + R"("})";
        ISDServerConnect* conn = nullptr;
        EXPECT_EQ(SDCreateOnlineServerConnectionEx(qor::u16(json).c_str(), nullptr, nullptr, nullptr, 0, &conn), SD_OK);
        if (conn && sid) {
            EXPECT_EQ(SDBindOnlinServerSession(conn, sid), SD_OK);
        }
        return conn;
    }

    // A fault on the next request of a call.
    void fault(const std::string& call, const std::string& kind, int status = 0, const std::string& member = "") {
        devcloud::testing::FaultRule f;
        f.call = call;
        f.kind = kind;
        f.status = status;
        f.member = member;
        ASSERT_GT(cloud_.addFault(f), 0);
    }

    // The service's record of a document: guid, version, name, secretkey, sign, extdatasign.
    Json::Value serviceDocument(int id) {
        return control("GET", "/control/securitydoc/document?id=" + std::to_string(id)).json;
    }

    devcloud::testing::DevCloud cloud_;
    std::string accountServer_;
    std::string docServer_;
};

}  // namespace sds_test
