/*
 * Runs whole HTTP exchanges against a DevCloud server and plain loopback sockets, then checks the
 * replies, header text and error numbers. Most tests start the cloud in HTTP or HTTPS mode and
 * call put(), which takes a request from session to last body byte in the order the API demands
 * and returns what it saw in an Exchange. The proxy test puts a TunnelProxy thread between client
 * and server. The last two tests send nothing over the network: they pass bad names, paths and
 * call orders and read lastError() right after each refusal.
 */
#include "platform/winhttp/winhttp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace qor::winhttp {
namespace {

using devcloud::testing::DevCloud;

// The 7 in the path comes back as the "company" of the recorded report, which the first test
// checks.
const std::string kReportPath = "/logclient/v1/companies/7/client_installation";

// Closes a handle when its Owned goes out of scope. A unique_ptr skips its deleter for null, so a
// refused open or connect needs no special handling.
struct Closer {
    void operator()(Object* h) const { (void)closeHandle(h); }
};
using Owned = std::unique_ptr<Object, Closer>;

uint16_t portOf(const std::string& url) {
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Port 0 makes bind() choose a free port. Address and port are stored in network byte order.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A socket bound to a free loopback port, and that port.
int boundSocket(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    // getsockname() reads this as the room available and writes back the length used, so it can't
    // be const.
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// A port on loopback where nothing listens.
uint16_t closedPort() {
    // The kernel has just handed out this port and the socket is closed again without ever
    // listening, so a connection to it is refused.
    uint16_t port = 0;
    ::close(boundSocket(&port));
    return port;
}

// An HTTP proxy on loopback for one CONNECT tunnel to a loopback port: it answers
// "200 Connection established" and relays bytes both ways until either side closes.
class TunnelProxy {
public:
    TunnelProxy() : listener_(boundSocket(&port_)) {
        ::listen(listener_, 1);
        // The socket already listens when the thread starts, so a client may connect before
        // accept4() is reached.
        thread_ = std::thread([this] { serve(); });
    }
    ~TunnelProxy() {
        // The thread must be joined before the listener is closed, because serve() still uses the
        // descriptor.
        stop();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    // Ends the proxy (an accept() still waiting too) and returns the request it read.
    std::string stop() {
        ::shutdown(listener_, SHUT_RDWR);
        // joinable() lets stop() run twice, once from a test and again from the destructor. The
        // join also makes request_ readable here without a lock.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is the way out when stop() shuts the listener down before a client came.
        if (client < 0) return;
        // Reading one byte at a time stops exactly at the blank line. A larger read could swallow
        // the first TLS bytes, which belong to the tunnel.
        char c;
        while (request_.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) request_ += c;
        // "CONNECT 127.0.0.1:<port> HTTP/1.1"
        const size_t colon = request_.find(':');
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = loopback(colon == std::string::npos ? 0 : uint16_t(std::atoi(&request_[colon + 1])));
        if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            if (::write(client, ok.data(), ok.size()) == ssize_t(ok.size())) relay(client, server);
        }
        ::close(server);
        ::close(client);
    }

    // poll() has no timeout, so the loop ends only on an error or when one side closes. A hang-up
    // also sets revents, and the read that follows then returns 0 or less.
    static void relay(int a, int b) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[16384];
        while (::poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0 || ::write(fds[1 - i].fd, buffer, size_t(n)) != n) return;
            }
        }
    }

    // Must stay declared before listener_: members are initialised in this order, and
    // boundSocket() writes the port here while listener_ is being set up. The other way round, the
    // 0 would overwrite it.
    uint16_t port_ = 0;
    int listener_;
    std::string request_;
    std::thread thread_;
};

// What one put() saw. The error is set when no response was received or when reading the body
// failed; in the first case status, headers and pieces stay empty.
struct Exchange {
    bool received = false;
    uint32_t error = 0;
    uint32_t status = 0;
    std::string headers;
    std::vector<std::string> pieces;  // as queryDataAvailable offered them
    bool readFailed = false;
};

class WinHttpTest : public ::testing::Test {
protected:
    // With http true the cloud speaks plain HTTP and put() must be called with secure false; with
    // http false it is the reverse.
    void startCloud(bool http) {
        cloud_ = std::make_unique<DevCloud>(DevCloud::Options{http});
        ASSERT_TRUE(cloud_->start()) << cloud_->error();
    }

    // PUTs `body` to the report path of devcloud, the body split in two writes.
    Exchange put(const std::string& body, bool secure, uint16_t port, AccessType access = AccessType::NoProxy) {
        Exchange x;
        // Declared from parent to child, so the handles close in the order request, connection,
        // session.
        Owned session(open(u"test agent/1.0", access));
        Owned connection(connect(session.get(), u"127.0.0.1", port));
        Owned request(openRequest(connection.get(), u"PUT", u16(kReportPath), secure ? kFlagSecure : 0));
        EXPECT_TRUE(request);
        EXPECT_TRUE(addRequestHeaders(request.get(), u"Content-Type: application/json"));
        // For the 13 bytes of {"user_id":1} the first write carries 6 and the second 7, with 13
        // announced as the total. receiveResponse() would refuse to start with fewer.
        size_t half = body.size() / 2;
        EXPECT_TRUE(sendRequest(request.get(), u"", body.data(), uint32_t(half), uint32_t(body.size())));
        uint32_t written = 0;
        EXPECT_TRUE(writeData(request.get(), body.data() + half, uint32_t(body.size() - half), &written));
        x.received = receiveResponse(request.get());
        if (!x.received) {
            x.error = lastError();
            return x;
        }
        EXPECT_TRUE(queryStatusCode(request.get(), &x.status));
        uint32_t bytes = 0;
        // The size query: without a buffer the call fails but reports the bytes needed, terminator
        // included.
        EXPECT_FALSE(queryRawHeaders(request.get(), nullptr, &bytes));
        EXPECT_EQ(lastError(), kErrorInsufficientBuffer);
        std::u16string text(bytes / 2, u'\0');
        EXPECT_TRUE(queryRawHeaders(request.get(), text.data(), &bytes));
        // On success the count leaves out the terminating NUL, so it is one char16_t, 2 bytes,
        // less than the size asked for.
        EXPECT_EQ(bytes, text.size() * 2 - 2);
        // c_str() ends the text at the terminator, which text itself still counts as a character.
        x.headers = u8(text.c_str());
        while (true) {
            uint32_t available = 0;
            if (!queryDataAvailable(request.get(), &available)) {
                x.readFailed = true;
                x.error = lastError();
                break;
            }
            // Success with zero bytes marks the end of the body; a broken transfer takes the
            // failure branch above instead.
            if (available == 0) break;
            std::string piece(available, '\0');
            uint32_t read = 0;
            // Asking for exactly what was offered keeps the pieces apart; a larger read could join
            // several buffered ones.
            EXPECT_TRUE(readData(request.get(), piece.data(), available, &read));
            piece.resize(read);
            x.pieces.push_back(piece);
        }
        return x;
    }

    std::string joined(const Exchange& x) {
        std::string all;
        for (const std::string& piece : x.pieces) all += piece;
        return all;
    }

    void queueReply(const std::string& json) {
        devcloud::testing::HttpRequest req;
        req.method = "POST";
        req.url = cloud_->controlUrl() + "/control/report-replies";
        req.body = json;
        req.headers = {"Content-Type: application/json"};
        ASSERT_EQ(devcloud::testing::httpRequest(req).status, 200);
    }

    // Declared before cloud_, so the cloud is destroyed while the test environment still exists.
    qor::testing::ScopedTestEnv env_;
    std::unique_ptr<DevCloud> cloud_;
};

TEST_F(WinHttpTest, PutOverHttpsSendsBodyAndHeadersAndReadsTheReply) {
    startCloud(false);
    // Without this the client refuses the cloud's certificate, as ServerCertificateIsVerified
    // shows.
    cloud_->exportCaBundle();
    Exchange x = put(R"({"user_id":1})", true, portOf(cloud_->url()));
    ASSERT_TRUE(x.received) << x.error;
    EXPECT_EQ(x.status, 200u);
    EXPECT_EQ(x.headers.rfind("HTTP/1.1 200", 0), 0u) << x.headers;
    EXPECT_NE(x.headers.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << x.headers;
    // The header block ends with the CRLF of its last line plus an empty line.
    EXPECT_EQ(x.headers.substr(x.headers.size() - 4), "\r\n\r\n");
    EXPECT_EQ(joined(x), R"({"code":0,"msg":"ok"})");
    Json::Value reports = cloud_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["company"].asString(), "7");
    EXPECT_EQ(reports[0]["body"].asString(), R"({"user_id":1})");
}

TEST_F(WinHttpTest, ThroughAProxyTunnelTheServersAnswerIsTheResponse) {
    startCloud(false);
    cloud_->exportCaBundle();
    // The server is made to answer 500 so that its answer can be told from the proxy's own 200 to
    // CONNECT.
    devcloud::testing::FaultRule refuse;
    refuse.call = "reportInstallation";
    refuse.kind = "status";
    refuse.status = 500;
    ASSERT_GE(cloud_->addFault(refuse), 0);
    TunnelProxy proxy;
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    Exchange x = put("{}", true, portOf(cloud_->url()), AccessType::DefaultProxy);
    ::unsetenv("https_proxy");
    // Shows that the request really went through the tunnel; a direct connection would also have
    // given the 500.
    EXPECT_EQ(proxy.stop().rfind("CONNECT 127.0.0.1:", 0), 0u);
    ASSERT_TRUE(x.received) << x.error;
    EXPECT_EQ(x.status, 500u);
    EXPECT_EQ(x.headers.rfind("HTTP/1.1 500", 0), 0u) << x.headers;
    EXPECT_EQ(cloud_->count("reportInstallation"), 1);
}

TEST_F(WinHttpTest, PlainHttpOnTheGivenPort) {
    startCloud(true);
    Exchange x = put(R"({"a":"b"})", false, portOf(cloud_->url()));
    ASSERT_TRUE(x.received) << x.error;
    EXPECT_EQ(x.status, 200u);
    EXPECT_EQ(cloud_->count("reportInstallation"), 1);
}

TEST_F(WinHttpTest, ReplyArrivingInPiecesIsOfferedPieceByPiece) {
    startCloud(true);
    // The three pieces join to {"code":0}. The 200 ms pauses keep them apart on the wire, but two
    // may still arrive together, so the test asks for at least two pieces and not three.
    queueReply(R"({"pieces": ["{\"co", "de\":", "0}"], "pauseMs": 200})");
    Exchange x = put("{}", false, portOf(cloud_->url()));
    ASSERT_TRUE(x.received) << x.error;
    EXPECT_EQ(joined(x), R"({"code":0})");
    EXPECT_GE(x.pieces.size(), 2u);
}

TEST_F(WinHttpTest, ServerCertificateIsVerified) {
    startCloud(false);
    ::setenv("QOR_CA_BUNDLE", (env_.root() + "/missing.pem").c_str(), 1);
    // Two ways to fail: first a CA bundle that does not exist, then no bundle while the server's
    // certificate is unknown. Both must give the same error, and the count of 0 at the end shows
    // that no report got through.
    Exchange badBundle = put("{}", true, portOf(cloud_->url()));
    EXPECT_FALSE(badBundle.received);
    EXPECT_EQ(badBundle.error, kErrorSecureFailure);
    ::unsetenv("QOR_CA_BUNDLE");
    Exchange untrusted = put("{}", true, portOf(cloud_->url()));
    EXPECT_FALSE(untrusted.received);
    EXPECT_EQ(untrusted.error, kErrorSecureFailure);
    EXPECT_EQ(cloud_->count("reportInstallation"), 0);
}

TEST_F(WinHttpTest, ProgramsStartedMeanwhileDoNotInheritTheConnection) {
    startCloud(true);
    const uint16_t port = portOf(cloud_->url());
    Owned session(open(u"agent", AccessType::NoProxy));
    Owned connection(connect(session.get(), u"127.0.0.1", port));
    Owned request(openRequest(connection.get(), u"PUT", u16(kReportPath), 0));
    ASSERT_TRUE(sendRequest(request.get(), u"", "{}", 2, 2));
    ASSERT_TRUE(receiveResponse(request.get()));
    // The request handle keeps its connection open until it is closed.
    int connections = 0;
    // Walks the descriptors this process has open. getpeername() fails for those that aren't
    // connected sockets, and comparing the peer's port with the server's leaves just the client
    // end of the connection.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port) {
            continue;
        }
        ++connections;
        EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Without this count the test would pass even if the loop had found no connection to check.
    EXPECT_EQ(1, connections);
}

TEST_F(WinHttpTest, TransferFailuresGiveWinHttpErrors) {
    Exchange refused = put("{}", false, closedPort());
    EXPECT_FALSE(refused.received);
    EXPECT_EQ(refused.error, kErrorCannotConnect);

    startCloud(true);
    devcloud::testing::FaultRule truncate;
    truncate.call = "reportInstallation";
    truncate.kind = "truncate";
    ASSERT_GE(cloud_->addFault(truncate), 0);
    // The headers arrive whole, so the response counts as received and the loss shows up only
    // while the body is read.
    Exchange cut = put("{}", false, portOf(cloud_->url()));
    ASSERT_TRUE(cut.received) << cut.error;
    EXPECT_TRUE(cut.readFailed);
    EXPECT_EQ(cut.error, kErrorConnectionError);
}

TEST_F(WinHttpTest, MalformedServerNamesAndPathsAreRefused) {
    Owned session(open(u"agent", AccessType::NoProxy));
    // "host:80" is taken for an IPv6 address because of its colon and fails on the "h"; "[host]"
    // fails because brackets are accepted only around an address with colons.
    for (const char16_t* server : {u"", u"a@b", u"host:80", u"a b", u"x/y", u"[]", u"[host]"}) {
        EXPECT_EQ(connect(session.get(), server, 0), nullptr) << u8(server);
        EXPECT_EQ(lastError(), kErrorInvalidUrl) << u8(server);
    }
    for (const char16_t* server : {u"example.com", u"127.0.0.1", u"::1", u"[::1]"}) {
        Owned c(connect(session.get(), server, 0));
        EXPECT_TRUE(c) << u8(server);
    }
    Owned connection(connect(session.get(), u"127.0.0.1", 1));
    for (const char16_t* path : {u"", u"relative", u"/a b", u"/a#b", u"/a\nb"}) {
        EXPECT_EQ(openRequest(connection.get(), u"GET", path, 0), nullptr) << u8(path);
        EXPECT_EQ(lastError(), kErrorInvalidUrl);
    }
}

TEST_F(WinHttpTest, HandlesAreCheckedForKindAndState) {
    // The handle exists but is a session where a connection is needed, so the error is about its
    // type and not its validity.
    Owned session(open(u"agent", AccessType::NoProxy));
    EXPECT_EQ(openRequest(session.get(), u"GET", u"/", 0), nullptr);
    EXPECT_EQ(lastError(), kErrorIncorrectHandleType);

    Owned connection(connect(session.get(), u"127.0.0.1", 1));
    Owned request(openRequest(connection.get(), u"PUT", u"/x", 0));
    EXPECT_FALSE(addRequestHeaders(request.get(), u"no colon here"));
    EXPECT_EQ(lastError(), kErrorInvalidHeader);
    EXPECT_FALSE(receiveResponse(request.get()));
    EXPECT_EQ(lastError(), kErrorIncorrectHandleState);
    // Promises 4 body bytes and hands over 2. The 3 bytes written below would make 5, so they are
    // refused as a whole.
    ASSERT_TRUE(sendRequest(request.get(), u"", "ab", 2, 4));
    EXPECT_FALSE(receiveResponse(request.get())) << "two body bytes still missing";
    EXPECT_EQ(lastError(), kErrorIncorrectHandleState);
    uint32_t written = 0;
    EXPECT_FALSE(writeData(request.get(), "cde", 3, &written));
    EXPECT_EQ(lastError(), kErrorInvalidParameter);
    uint32_t available = 0;
    EXPECT_FALSE(queryDataAvailable(request.get(), &available));
    EXPECT_EQ(lastError(), kErrorIncorrectHandleState);

    // Taken out of the Owned so that it isn't closed a third time at the end of the test. The
    // session's connection and request are still open and remain valid.
    Object* closed = session.release();
    EXPECT_TRUE(closeHandle(closed));
    EXPECT_FALSE(closeHandle(closed));
    EXPECT_EQ(lastError(), kErrorInvalidHandle);
    EXPECT_FALSE(closeHandle(nullptr));
    // release() left session empty, so this passes a null handle.
    Owned orphan(connect(session.get(), u"127.0.0.1", 1));
    EXPECT_FALSE(orphan);
    EXPECT_EQ(lastError(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace qor::winhttp
