// The signed request object: known-answer values of the signature, the
// request as it goes over the wire, the reply cap, the request body form and
// the reply-code and operation-id mappings.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "sds/src/helpers.h"
#include "sds/src/http_request.h"
#include "sds/src/permissions.h"
#include "sds/src/server.h"

namespace sds {
namespace {

// 2021-03-06 09:05:07 UTC.
constexpr std::time_t kMarch6 = 1615021507;
const std::string kSecret = "0123456789abcdef0123456789abcdef01234567";

TEST(SdsSignatureTest, KnownAnswers) {
    EXPECT_EQ(FormatHttpDate(kMarch6), "Sat, 06 Mar 2021 09:05:07 GMT");
    EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");

    Json::Value body;
    body["password"] = "p";
    body["account"] = "a";
    const std::string text = WriteRequestBody(body);
    EXPECT_EQ(text, "{\"account\":\"a\",\"password\":\"p\"}\n");
    EXPECT_EQ(HexEncodeString(Md5HexString(text)), "6d016e112d90148b44c4c1ea87b3d41e");
    EXPECT_EQ(WriteRequestBody(Json::Value()), "{}\n");

    // Values computed independently (Python hashlib).
    KHttpRequest signedBody;
    signedBody.Sign("QWNjZXNzSWQtdGVzdC0wMDAx", kSecret, text, kMarch6);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Date", "Sat, 06 Mar 2021 09:05:07 GMT"},
        {"Content-Md5", "6d016e112d90148b44c4c1ea87b3d41e"},
        {"Content-Type", "application/json"},
        {"Authorization", "QOR-2:QWNjZXNzSWQtdGVzdC0wMDAx:36f8f50c06dbd33f8e193b034d877e76c8baf091"},
    };
    EXPECT_EQ(signedBody.headers(), expected);

    // An empty body signs an empty MD5 text.
    KHttpRequest empty;
    empty.Sign("id", kSecret, "", kMarch6);
    ASSERT_EQ(empty.headers().size(), 4u);
    EXPECT_EQ(empty.headers()[1], std::make_pair(std::string("Content-Md5"), std::string()));
    EXPECT_EQ(empty.headers()[3].second, "QOR-2:id:a825464594c54443967eb63ccd23f6ba2d26c599");
}

TEST(SdsSignatureTest, CookiesAccumulateInCallOrder) {
    KHttpRequest request;
    request.SetCookie("qor_sid", "a");
    request.SetCookie("qor_sid", "b");
    EXPECT_EQ(request.cookieText(), "qor_sid=a;qor_sid=b;");
}

TEST(SdsSignatureTest, SettingsComeFromTheRegistryStore) {
    qor::testing::ScopedTestEnv env;
    std::string id, secret;
    EXPECT_FALSE(LoadSigningSettings(&id, &secret));
    const char key[] = "Software\\Marbrook\\QorWork\\SecurityDocument";
    using qor::reg::Hive;
    ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, std::string_view(key), "AccessId", "QWNjZXNz"), 0);
    EXPECT_FALSE(LoadSigningSettings(&id, &secret));
    ASSERT_EQ(qor::reg::setString(Hive::CurrentUser, std::string_view(key), "SigningSecret", kSecret), 0);
    ASSERT_TRUE(LoadSigningSettings(&id, &secret));
    EXPECT_EQ(id, "QWNjZXNz");
    EXPECT_EQ(secret, kSecret);
}

TEST(SdsServiceMappingTest, ReplyCodes) {
    const struct {
        const char* reply;
        int code;
    } cases[] = {
        {R"({"code":400000})", SD_E_AuthError},       {R"({"code":400003})", SD_E_NoReadPermission},
        {R"({"code":410000})", SD_E_ParamFormatError}, {R"({"code":410001})", SD_E_DocumentNotExist},
        {R"({"code":410002})", SD_E_InvalidEncData},   {R"({"code":0})", SD_E_ServerAccessError},
        {R"({"code":"400000"})", SD_E_ServerAccessError}, {R"([400000])", SD_E_ServerAccessError},
        {"null", SD_E_ServerAccessError},
        // Integers past 64 bits are still "another value".
        {R"({"code":18446744073709551615})", SD_E_ServerAccessError}, {R"({"code":1e19})", SD_E_ServerAccessError},
        {R"({"code":-1e300})", SD_E_ServerAccessError},
    };
    for (const auto& c : cases) {
        Json::Value reply;
        Json::Reader().parse(c.reply, reply);
        EXPECT_EQ(ServerCodeToErrorCode(reply), c.code) << c.reply;
    }
}

TEST(SdsServiceMappingTest, OperationIds) {
    const int rightOfId[] = {0, 127, 64, 1, 2, 16, 4, 8, 32, 0};
    for (unsigned id = 0; id < 10; ++id) EXPECT_EQ(OperationIdToRight(id), rightOfId[id]) << id;
    EXPECT_EQ(OperationIdToRight(0xFFFFFFFFu), 0);
    const struct {
        int bit;
        unsigned id;
    } bits[] = {{1, 3}, {2, 4}, {4, 6}, {8, 7}, {16, 5}, {32, 8}, {64, 2}, {127, 0}, {3, 0}, {0, 0}, {128, 0}};
    for (const auto& b : bits) EXPECT_EQ(RightToOperationId(b.bit), b.id) << b.bit;

    const struct {
        const char* ids;
        int rights;
    } replies[] = {{"[2, 3]", 65}, {"[1]", 127}, {"[9]", 0}, {"[null, 4]", 2}, {"[-3, \"3\"]", 0},
                   {"{}", 0},      {"[]", 0},    {"[3, 3]", 1}};
    for (const auto& r : replies) {
        Json::Value ids;
        Json::Reader().parse(r.ids, ids);
        EXPECT_EQ(RightsFromOperationIds(ids), r.rights) << r.ids;
    }
    EXPECT_EQ(WriteRequestBody(OperationIdsFromRights(5)), "[3,6]\n");
    EXPECT_EQ(WriteRequestBody(OperationIdsFromRights(127)), "[3,4,6,7,5,8,2]\n");
    EXPECT_EQ(WriteRequestBody(OperationIdsFromRights(0)), "[]\n");
}

// A one-connection HTTP server on loopback that keeps the raw request and
// answers a fixed reply.
class RawServer {
public:
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The request's header block and body; valid once the request returned.
    const std::string& request() const { return request_; }

private:
    void serve() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buffer[4096];
        for (;;) {
            size_t head = request_.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t length = 0;
                size_t at = request_.find("Content-Length: ");
                if (at != std::string::npos && at < head) length = std::stoul(request_.substr(at + 16));
                if (request_.size() >= head + 4 + length) break;
            }
            ssize_t n = ::read(c, buffer, sizeof buffer);
            if (n <= 0) break;
            request_.append(buffer, size_t(n));
        }
        for (size_t done = 0; done < reply_.size();) {
            ssize_t n = ::send(c, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::close(c);
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

std::string httpReply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(SdsHttpRequestTest, HeadersGoOutInOrder) {
    RawServer server(httpReply(201, "{\"ok\":1}"));
    KHttpRequest request;
    request.SetCookie("qor_sid", "s1");
    request.Sign("id", kSecret, "{}\n", kMarch6);
    std::string response;
    long status = 0;
    ASSERT_TRUE(request.Post(server.url("/api/signin"), "{}\n", &response, &status));
    EXPECT_EQ(status, 201);
    EXPECT_EQ(response, "{\"ok\":1}");
    const std::string& sent = server.request();
    const std::vector<std::string> order = {
        "POST /api/signin HTTP/1.1\r\n",
        "Cookie: qor_sid=s1;\r\n",
        "Date:Sat, 06 Mar 2021 09:05:07 GMT\r\n",
        "Content-Md5:" + HexEncodeString(Md5HexString("{}\n")) + "\r\n",
        "Content-Type:application/json\r\n",
        "Authorization:QOR-2:id:",
        "Device-Type:4\r\n",
        "MAC-address:" + GetMacAddressString() + "\r\n",
        "Content-Type:application/json;charset=UTF-8\r\n",
        "\r\n\r\n{}\n",
    };
    size_t at = 0;
    for (const std::string& part : order) {
        size_t found = sent.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << " in\n" << sent;
        at = found + part.size();
    }
    EXPECT_NE(sent.find("Accept-Encoding: gzip\r\n"), std::string::npos);
}

TEST(SdsHttpRequestTest, AnEmptyBodyIsSignedWithAnEmptyMd5Header) {
    RawServer server(httpReply(200, "{}"));
    KHttpRequest request;
    request.Sign("id", kSecret, "", kMarch6);
    long status = 0;
    ASSERT_TRUE(request.Post(server.url("/api/signin"), "", nullptr, &status));
    const std::string& sent = server.request();
    EXPECT_NE(sent.find("\r\nContent-Md5:\r\nContent-Type:application/json\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Authorization:QOR-2:id:" + QorSignature(kSecret, "", "Sat, 06 Mar 2021 09:05:07 GMT")),
              std::string::npos)
        << sent;
}

TEST(SdsHttpRequestTest, MethodsAndStatus) {
    {
        RawServer server(httpReply(404, "nope"));
        KHttpRequest request;
        std::string response;
        long status = 0;
        EXPECT_TRUE(request.Get(server.url("/doc/5/rights?offset=-1&limit=-1"), &response, &status));
        EXPECT_EQ(status, 404);
        EXPECT_EQ(response, "nope");
        EXPECT_EQ(server.request().rfind("GET /doc/5/rights?offset=-1&limit=-1 HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(server.request().find("MAC-address:-\r\n"), std::string::npos);
        EXPECT_EQ(server.request().find("Cookie:"), std::string::npos);
    }
    {
        RawServer server(httpReply(200, ""));
        KHttpRequest request;
        long status = 0;
        EXPECT_TRUE(request.CustomRequest("PUT", server.url("/doc/5/rights"), "{}\n", nullptr, &status));
        EXPECT_EQ(server.request().rfind("PUT /doc/5/rights HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(server.request().find("MAC-address:-\r\n"), std::string::npos);
    }
    {
        RawServer server(httpReply(200, "{}"));
        KHttpRequest request;
        request.AddFormField("name", "value");
        long status = 0;
        EXPECT_TRUE(request.PostForm(server.url("/form"), nullptr, &status));
        EXPECT_EQ(status, 200);
        EXPECT_EQ(server.request().rfind("POST /form HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(server.request().find("name=\"name\"\r\n\r\nvalue\r\n"), std::string::npos);
    }
    // A failed transfer: status 0.
    KHttpRequest request;
    std::string response = "old";
    long status = 7;
    EXPECT_FALSE(request.Get("http://127.0.0.1:1/x", &response, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(response, "");
    EXPECT_FALSE(request.Get("/api/signin", &response, &status));
    EXPECT_FALSE(request.Get("file:///etc/passwd", &response, &status));
}

// Replies the JSON reader refuses by throwing (nesting too deep) are replies
// without members: nothing escapes the call.
TEST(SdsServiceMappingTest, RepliesTooDeepToParse) {
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const struct {
        int status;
        std::string body;
        int expected;
    } cases[] = {
        {500, deep, SD_E_ServerAccessError},
        {200, deep, SD_E_JsonParameterNotExist},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RawServer server(httpReply(c.status, c.body));
        SDWindowsOnlineServer online(qor::u16(server.url("")), std::u16string(), 0);
        online.BindSession(u"s");
        tagSDDocumentPermission mine{};
        int result = -1;
        EXPECT_NO_THROW(result = online.FetchMyPermissions(5, &mine));
        EXPECT_EQ(result, c.expected);
    }
}

TEST(SdsHttpRequestTest, OversizedRepliesAreRefused) {
    RawServer server(httpReply(200, std::string(kMaxReplyBytes + 1, 'x')));
    KHttpRequest request;
    std::string response;
    long status = 0;
    EXPECT_FALSE(request.Get(server.url("/big"), &response, &status));
    EXPECT_EQ(status, 0);
    EXPECT_LE(response.size(), kMaxReplyBytes);
}

}  // namespace
}  // namespace sds
