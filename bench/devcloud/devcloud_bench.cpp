// devcloud against a static HTTPS server on loopback.
//
// Small-file downloads per second with 1 and 4 keep-alive libcurl clients, from devcloud's
// storage URL and from a static cpp-httplib server with the same certificate serving the
// same bytes from memory, and the ratio of the two; then the time to list a folder of
// 10,000 entries in the engine's pages of 50 and in pages of 1000.
//
//   devcloud_bench [seconds per measurement, default 3]

#include <curl/curl.h>
#include <httplib.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using devcloud::testing::DevCloud;

// Measures how near devcloud's downloads come to a bare HTTPS server, then how the page size
// changes the cost of a listing. main starts and seeds devcloud, gets the file's URL through the
// listing and download calls, and only then starts the static server, which loads its certificate
// and key from devcloud's data folder. rate() drives both servers with the same client code, so
// TLS and libcurl cost the same on either side. The two are measured one after the other and do
// not compete for the processor.
constexpr int64_t kGroup = 100;
const char kSid[] = "sid-bench";
constexpr size_t kSmallFileBytes = 4096;
constexpr int kListedEntries = 10000;
// Files per seed request, small enough to stay within the control call's time-out.
constexpr int kSeedBatch = 250;

// libcurl aborts a transfer whose write callback returns fewer bytes than it was handed, so even
// dropped data is reported as taken.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }
// Appends, since libcurl may deliver one body in several pieces.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One keep-alive client: a libcurl handle reused for every request.
class Client {
public:
    Client(const std::string& caPath, const std::string& sid) : curl_(curl_easy_init()) {
        curl_easy_setopt(curl_, CURLOPT_CAINFO, caPath.c_str());
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
        // The temporary string may go at once, as libcurl copies string options. An empty `sid`
        // sends no cookie, which is how the downloads are made.
        if (!sid.empty()) curl_easy_setopt(curl_, CURLOPT_COOKIE, ("qor_sid=" + sid).c_str());
    }
    ~Client() { curl_easy_cleanup(curl_); }
    // A copy would clean up the same handle twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // GETs `url`; true on status 200. The body goes to `body` when given.
    bool get(const std::string& url, std::string* body = nullptr) {
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // The handle keeps its options between requests, so both are set every time; otherwise a
        // get without `body` could still write into an earlier caller's string.
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, body ? collect : discard);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, body);
        long status = 0;
        return curl_easy_perform(curl_) == CURLE_OK &&
               curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }

private:
    CURL* curl_;
};

// Requests per second of `clients` threads GETting `url` for `seconds`; -1 on a failure.
double rate(const std::string& url, const std::string& caPath, int clients, double seconds) {
    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            // An easy handle must not be used by two threads at once, so each thread has its own.
            // Its first request also opens the connection, so that handshake falls within the
            // timing.
            Client client(caPath, "");
            while (!failed && Clock::now() < end) {
                // One failed request stops every thread and turns the whole rate into -1.
                if (!client.get(url)) failed = true;
                else ++done;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Taken after the joins, because requests begun before the deadline finish after it and are
    // counted: 3000 requests in 3.01 s give 997 per second, not 1000.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return failed ? -1 : double(done) / elapsed;
}

// A static HTTPS server on loopback, the floor devcloud is measured against.
class StaticServer {
public:
    StaticServer(const std::string& dataDir, const std::string& bytes)
        : server_((dataDir + "/server.pem").c_str(), (dataDir + "/server.key").c_str()) {
        // Keeps small writes from being held back by Nagle's algorithm, which would slow the
        // reference server.
        server_.set_tcp_nodelay(true);
        // cpp-httplib closes a connection after a set number of requests; a high limit keeps new
        // TLS handshakes out of the measurement.
        server_.set_keep_alive_max_count(1000000);
        // `bytes` is captured by value, so the handler does not depend on the caller's string.
        server_.Get("/file", [bytes](const httplib::Request&, httplib::Response& res) {
            res.set_content(bytes, "application/octet-stream");
        });
        // Binding comes before the thread starts, so the port is known to url() and ok() without
        // any locking.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until stop(), hence a thread of its own. The constructor then
        // waits until the server runs, so the first request finds it listening.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~StaticServer() {
        // Must come before the join: it makes listen_after_bind return, and without it the join
        // would not end.
        server_.stop();
        thread_.join();
    }
    bool ok() const { return port_ > 0; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/file"; }

private:
    httplib::SSLServer server_;
    int port_ = -1;
    std::thread thread_;
};

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

// Creates the user, the session id and the group first, since the files are put into that group.
// False at the first step that fails.
bool seedWorld(DevCloud& cloud, const std::string& bytes) {
    Json::Value seed;
    seed["users"][0]["id"] = 1;
    seed["users"][0]["name"] = "Bench";
    seed["users"][0]["sid"] = kSid;
    seed["groups"][0]["id"] = Json::Int64(kGroup);
    seed["groups"][0]["name"] = "Bench";
    seed["groups"][0]["members"][0]["id"] = 1;
    seed["groups"][0]["members"][0]["role"] = "owner";
    if (cloud.seed(seed.toStyledString())["result"].asString() != "ok") return false;
    if (cloud.putFile(kGroup, "small.bin", bytes) < 0) return false;
    // The listed folder, seeded in batches.
    for (int first = 0; first < kListedEntries; first += kSeedBatch) {
        // A fresh value for each batch, so a request carries only its own files: 0 to 249, then
        // 250 to 499.
        Json::Value files;
        for (int i = first; i < first + kSeedBatch; ++i) {
            Json::Value f;
            f["group"] = Json::Int64(kGroup);
            f["path"] = "listed/" + std::to_string(i) + ".txt";
            f["content"] = std::to_string(i);
            files["files"].append(f);
        }
        if (cloud.seed(files.toStyledString())["result"].asString() != "ok") return false;
    }
    return true;
}

// Seconds to list the folder in pages of `count`, paging as the engine does.
double listSeconds(DevCloud& cloud, int64_t folder, int count, int* listed) {
    Client client(cloud.caPath(), kSid);
    // The client has not connected yet, so the time includes one TLS handshake whatever the page
    // size.
    const auto start = Clock::now();
    *listed = 0;
    // The total is not known here, so paging goes on until a page comes back empty. For 10,000
    // entries that is 201 requests in pages of 50 and 11 in pages of 1000, the last empty one
    // being timed too.
    for (int offset = 0;; offset += count) {
        std::string body;
        if (!client.get(cloud.url() + "/api/v3/groups/" + std::to_string(kGroup) + "/files?parentid=" +
                            std::to_string(folder) + "&offset=" + std::to_string(offset) +
                            "&count=" + std::to_string(count) + "&filter=all",
                        &body)) {
            return -1;
        }
        const Json::Value page = parse(body);
        if (page["files"].empty()) break;
        *listed += int(page["files"].size());
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // atof gives 0 for text that is not a number, so that ends in the usage message as well.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: devcloud_bench [seconds per measurement]\n");
        return 2;
    }
    // Run before any client thread exists, as global set-up is not thread-safe in every libcurl
    // build.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    DevCloud cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "devcloud: %s\n", cloud.error().c_str());
        return 1;
    }
    const std::string bytes(kSmallFileBytes, 'x');
    if (!seedWorld(cloud, bytes)) {
        std::fprintf(stderr, "cannot seed devcloud\n");
        return 1;
    }
    // The file as the engine knows it: from the listing.
    int64_t file = -404;
    // The root holds just small.bin and the folder "listed", so one page of 50 is enough.
    const std::string root = "/api/v3/groups/" + std::to_string(kGroup) + "/files?parentid=0&count=50";
    const Json::Value listing = cloud.call("GET", root, kSid).json;
    for (const Json::Value& entry : listing["files"]) {
        if (entry["fname"].asString() == "small.bin") file = entry["fileid"].asInt64();
    }
    devcloud::testing::HttpResponse info =
        cloud.call("GET", "/api/v3/groups/" + std::to_string(kGroup) + "/files/" + std::to_string(file) +
                              "/download?isblocks=false&store=zd4&action=download",
                   kSid);
    // A reply without these members yields an empty string, which the check below turns into an
    // error exit.
    const std::string devcloudUrl = info.json["fileinfo"]["url"].asString();
    StaticServer staticServer(cloud.dataDir(), bytes);
    if (devcloudUrl.empty() || !staticServer.ok()) {
        std::fprintf(stderr, "no download URL or no static server\n");
        return 1;
    }

    std::printf("small-file downloads (%zu bytes), keep-alive clients, %.1f s each\n", kSmallFileBytes,
                seconds);
    for (int clients : {1, 4}) {
        // A failed measurement shows as -1. 8000/s against 10000/s prints a ratio of 0.80; if the
        // static side failed, the ratio prints as 0.00.
        const double fromDevcloud = rate(devcloudUrl, cloud.caPath(), clients, seconds);
        const double fromStatic = rate(staticServer.url(), cloud.caPath(), clients, seconds);
        std::printf("  %d client%s: devcloud %8.0f/s  static %8.0f/s  ratio %.2f\n", clients,
                    clients == 1 ? " " : "s", fromDevcloud, fromStatic,
                    fromStatic > 0 ? fromDevcloud / fromStatic : 0.0);
        // Shows each result as soon as it is known, even when stdout is a pipe and fully buffered.
        std::fflush(stdout);
    }

    const int64_t folder = cloud.idOf(kGroup, "listed");
    for (int count : {50, 1000}) {
        int listed = 0;
        const double took = listSeconds(cloud, folder, count, &listed);
        std::printf("listing %d entries in pages of %d: %.3f s\n", listed, count, took);
        std::fflush(stdout);
    }
    curl_global_cleanup();
    return 0;
}
