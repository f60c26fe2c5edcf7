/*
 * Checks the trust and socket options by running real transfers against a DevCloud server. Each
 * test starts the server as TLS or plain HTTP, points QOR_CA_BUNDLE at a file and compares the
 * code libcurl returns. That variable is state of the whole process, so the fixture clears it
 * after each test.
 */
#include "platform/curl/secure_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_env.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace qor {
namespace {

using devcloud::testing::DevCloud;

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;

// Returning the full byte count tells libcurl the data was consumed; a smaller count would abort
// the transfer. Without this callback the body would go to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

Easy secureHandle(const std::string& url) {
    Easy curl(curl_easy_init(), curl_easy_cleanup);
    EXPECT_EQ(setSecureTransferOptions(curl.get()), CURLE_OK);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Ignores proxies set in the environment, so the transfer goes directly to the server.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for timeouts, which matters when transfers run in several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
    return curl;
}

// The temporary handle lives until the transfer returns. A new handle per call means a new
// connection, so the current trust is what gets tested.
CURLcode fetch(const std::string& url) { return curl_easy_perform(secureHandle(url + "/").get()); }

void setBundle(const std::string& path) {
    if (path.empty()) {
        ::unsetenv("QOR_CA_BUNDLE");
    } else {
        ::setenv("QOR_CA_BUNDLE", path.c_str(), 1);
    }
}

class SecureTransferTest : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("QOR_CA_BUNDLE"); }

    void start(bool http) {
        cloud_ = std::make_unique<DevCloud>(DevCloud::Options{http});
        ASSERT_TRUE(cloud_->start()) << cloud_->error();
    }

    testing::ScopedTestEnv env_;
    std::unique_ptr<DevCloud> cloud_;
};

// One process, in order: the bundle is cached per file name, so each change of the
// variable must be seen by the next transfer.
TEST_F(SecureTransferTest, TrustFollowsTheBundleVariable) {
    start(false);
    const std::string empty = env_.root() + "/empty.pem";
    std::ofstream(empty).close();
    const struct {
        std::string bundle;
        CURLcode expected;
    } cases[] = {
        {cloud_->caPath(), CURLE_OK},
        {"", CURLE_PEER_FAILED_VERIFICATION},
        {env_.root() + "/missing.pem", CURLE_SSL_CACERT_BADFILE},
        {env_.root(), CURLE_SSL_CACERT_BADFILE},  // a folder
        {empty, CURLE_PEER_FAILED_VERIFICATION},
        {cloud_->caPath(), CURLE_OK},
    };
    // The last case returns to the first bundle after the cache has moved on to empty.pem, so the
    // store must be rebuilt.
    for (const auto& c : cases) {
        setBundle(c.bundle);
        EXPECT_EQ(fetch(cloud_->url()), c.expected) << "QOR_CA_BUNDLE=" << c.bundle;
    }
}

TEST_F(SecureTransferTest, AnUnreadableBundleLeavesPlainHttpAlone) {
    start(true);
    setBundle(env_.root() + "/missing.pem");
    EXPECT_EQ(fetch(cloud_->url()), CURLE_OK);
}

TEST_F(SecureTransferTest, ConcurrentTransfersShareTheBundle) {
    start(false);
    setBundle(cloud_->caPath());
    // Starts as failures, so a thread that stores nothing is noticed. Each thread writes its own
    // element, and the vector is not resized while they run.
    std::vector<CURLcode> results(4, CURLE_FAILED_INIT);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&result, url = cloud_->url()] { result = fetch(url); });
    }
    for (auto& t : threads) t.join();
    for (CURLcode result : results) EXPECT_EQ(result, CURLE_OK);
}

TEST_F(SecureTransferTest, ConnectionsAreClosedOnExec) {
    start(true);
    Easy curl = secureHandle(cloud_->url());
    // Connects without sending a request and leaves the socket open, so its descriptor flags can
    // be read below.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    curl_socket_t socket = CURL_SOCKET_BAD;
    ASSERT_EQ(curl_easy_getinfo(curl.get(), CURLINFO_ACTIVESOCKET, &socket), CURLE_OK);
    ASSERT_NE(socket, CURL_SOCKET_BAD);
    EXPECT_NE(0, ::fcntl(socket, F_GETFD) & FD_CLOEXEC);
}

TEST(SecureTransferOptions, RefusesNoHandle) {
    EXPECT_EQ(setSecureTransferOptions(nullptr), CURLE_BAD_FUNCTION_ARGUMENT);
}

}  // namespace
}  // namespace qor
