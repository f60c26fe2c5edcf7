/*
 * Runs the cloud service as a child process and drives it over HTTP. start() forks the binary,
 * reads one READY line from its stdout through a pipe and keeps the URLs and CA path found there;
 * requests built later depend on those fields, so start() has to succeed first. Test scenarios go
 * as JSON through control() to the control port, while call() sends what a client would send to
 * the service URL; both end in httpRequest(). The tree fetched from the control port also serves
 * path lookups and the comparison with a local folder. stop() ends the child, and the destructor
 * then removes a temporary data folder.
 */
#include "tools/devcloud/testing/devcloud_fixture.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace devcloud::testing {
namespace {

// Returning fewer than `size * count` bytes would make libcurl abort the transfer with a write
// error, so the full amount is reported.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Text that does not parse gives a null value instead of an error. Callers can still look up
// members of it: they read as null, which converts to 0 or "".
Json::Value parseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
    return value;
}

std::string toText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put the whole value on one line.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Percent-encodes a query value.
std::string escape(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned: a negative char would be undefined for isalnum and would
    // index `digits` below its start. '/' stays as it is, so a path remains readable: "docs/a b&c"
    // becomes "docs/a%20b%26c".
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
            out += char(ch);
        } else {
            out += '%';
            out += digits[ch >> 4];
            out += digits[ch & 15];
        }
    }
    return out;
}

// The 20 digest bytes become 40 lower-case digits, the same form as a tree item's `sha1`, so
// compareWithFolder can compare the two as strings.
std::string sha1Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string encodeBase64(const std::string& bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each round packs up to three bytes into 24 bits and writes four 6-bit digits, with '=' for a
    // digit no input byte reaches. "hi" gives n = 0x686900, digits 26, 6 and 36, then padding:
    // "aGk=". The uint8_t casts keep bytes from 0x80 up from spreading sign bits over their
    // neighbours.
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= uint8_t(bytes[i + 2]);
        out += table[n >> 18 & 63];
        out += table[n >> 12 & 63];
        out += i + 1 < bytes.size() ? table[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? table[n & 63] : '=';
    }
    return out;
}

// Value of `key=` in a READY line, up to the next blank.
std::string field(const std::string& line, const std::string& key) {
    // The blank before the key keeps it from matching the tail of a longer key, so a key directly
    // at the start of the line is not found.
    size_t pos = line.find(" " + key + "=");
    if (pos == std::string::npos) return std::string();
    // Skips the blank, the key and '='. In "READY url=U control=C" the match for "url" is at 5, so
    // the value starts at 10 and ends before the blank at 11. For the last field find() gives
    // npos, and substr() cuts the huge length at the end of the line.
    pos += key.size() + 2;
    return line.substr(pos, line.find(' ', pos) - pos);
}

std::string defaultBinary() {
    const char* bin = std::getenv("QOR_TEST_BIN");
    // An unset or empty variable, or a folder without an executable `devcloud`, falls through to
    // the path compiled in.
    if (bin && *bin) {
        std::string path = std::string(bin) + "/devcloud";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return DEVCLOUD_BINARY;
}

std::string makeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devcloud-XXXXXX";
    // mkdtemp replaces the X's inside `pattern` itself, so on success the string holds the real
    // folder name. An empty result tells start() that no folder could be made.
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace

HttpResponse httpRequest(const HttpRequest& request) {
    // libcurl's global setup has to come before its other use and should run once per process,
    // however many requests and DevCloud objects there are.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpResponse response;
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.curlCode = CURLE_FAILED_INIT;
        return response;
    }
    curl_slist* headers = nullptr;
    for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
        // libcurl keeps only the pointer to these bytes, so the body has to stay alive until the
        // transfer ends; `request` outlives it here. The explicit size lets a body contain NUL
        // bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!request.caPath.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caPath.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    // Keeps libcurl from using signals for its timeouts, which could interfere with other threads
    // of the test process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    // `curlCode` and `status` answer different questions: a body cut off midway can leave status
    // 200 beside a nonzero curlCode, while a connection that never got an answer leaves status 0.
    response.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    response.json = parseJson(response.body);
    return response;
}

DevCloud::DevCloud() = default;

DevCloud::DevCloud(Options options) : options_(std::move(options)) {}

// The child is stopped before its data folder is deleted, so it no longer writes there. The
// error_code form of remove_all reports a failure without throwing out of the destructor.
DevCloud::~DevCloud() {
    stop();
    if (ownsDataDir_) {
        std::error_code ec;
        std::filesystem::remove_all(dataDir_, ec);
    }
}

bool DevCloud::start() {
    // A second start() while the child is running changes nothing.
    if (pid_ > 0) return true;
    std::string binary = options_.binary.empty() ? defaultBinary() : options_.binary;
    // The folder is chosen only once, so start() after stop() runs on the same data. Only a folder
    // made here is marked as owned and removed later; one given in the options is left in place.
    if (dataDir_.empty()) {
        dataDir_ = options_.dataDir.empty() ? makeTempDir() : options_.dataDir;
        ownsDataDir_ = options_.dataDir.empty();
    }
    if (dataDir_.empty()) {
        error_ = "cannot make a data folder";
        return false;
    }
    // Port 0 lets the system pick free ports, so parallel tests do not collide; the real ones come
    // back in the READY line.
    std::vector<std::string> args = {binary, "--port", "0", "--control-port", "0", "--data", dataDir_};
    if (options_.http) args.push_back("--http");
    if (!options_.seedFile.empty()) {
        args.push_back("--seed");
        args.push_back(options_.seedFile);
    }
    // `argv` points into the strings of `args`, so `args` must not change from here to execv.
    // Building it before the fork also spares the child allocations, which could deadlock if
    // another thread held the heap lock at the fork.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; the copy dup2 puts on stdout does not
    // inherit the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The child dies with the test process, even when that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between fork and prctl, in which case no death signal would
        // ever arrive. A changed parent id shows this, and the child quits.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // A failed fork leaves `pid_` at -1, the same value as when nothing is running, so stop() and
    // a later start() work as usual.
    if (pid_ < 0) {
        ::close(fds[0]);
        error_ = "fork failed";
        return false;
    }

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.readyTimeoutMs);
    // The line can arrive in pieces, so reading goes on until a newline. The deadline covers the
    // whole wait, each poll getting only the time left. A child that exits early closes the last
    // write end, since the parent has closed its own, and read() returning 0 ends the wait at
    // once.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[512];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, size_t(n));
    }
    ::close(fds[0]);
    line = line.substr(0, line.find('\n'));
    url_ = field(line, "url");
    controlUrl_ = field(line, "control");
    caPath_ = field(line, "ca");
    // The CA path is not required here, so a READY line without one still counts as a start. On
    // failure stop() also reaps a child that is running but never reported itself.
    if (line.rfind("READY ", 0) != 0 || url_.empty() || controlUrl_.empty()) {
        error_ = "devcloud " + binary + " did not report READY (got \"" + line + "\")";
        stop();
        return false;
    }
    return true;
}

int DevCloud::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // 500 tries with 10 ms between them give the child about 5 seconds to end after SIGTERM before
    // SIGKILL follows.
    for (int i = 0; i < 500 && !reaped; ++i) {
        reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    // Marks the child as gone, so a second stop() returns -1 and start() may launch a new one.
    pid_ = -1;
    // A normal exit gives its own code; a death by signal gives 128 plus the signal, as shells do:
    // 137 for SIGKILL (9).
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DevCloud::exportCaBundle() const { ::setenv("QOR_CA_BUNDLE", caPath_.c_str(), 1); }

// Sends no session cookie and sets no CA. When the exchange fails the response has status 0 and
// null JSON, which the wrappers below turn into their own failure values.
HttpResponse DevCloud::control(const std::string& method, const std::string& pathAndQuery,
                               const std::string& body) {
    HttpRequest r;
    r.method = method;
    r.url = controlUrl_ + pathAndQuery;
    r.body = body;
    r.headers = {"Content-Type: application/json"};
    return httpRequest(r);
}

HttpResponse DevCloud::call(const std::string& method, const std::string& pathAndQuery,
                            const std::string& sid, const std::string& body) {
    HttpRequest r;
    r.method = method;
    r.url = url_ + pathAndQuery;
    r.body = body;
    r.caPath = caPath_;
    r.headers = {"Content-Type: application/json", "Accept: application/json,*/*"};
    if (!sid.empty()) r.headers.push_back("Cookie: qor_sid=" + sid);
    return httpRequest(r);
}

Json::Value DevCloud::seed(const std::string& json) { return control("POST", "/control/seed", json).json; }

// Seeds one file entry (`entry` holding its content or folder flag); returns its id.
int64_t seedEntry(DevCloud& cloud, Json::Value entry, int64_t group, const std::string& path, int64_t by) {
    entry["group"] = Json::Int64(group);
    entry["path"] = path;
    // A zero `by` is left out of the entry instead of being sent as user 0.
    if (by) entry["by"] = Json::Int64(by);
    Json::Value body;
    body["files"].append(entry);
    Json::Value reply = cloud.seed(toText(body));
    // Just one file was sent, so its id is in the first element of the reply's list.
    return reply["result"].asString() == "ok" ? reply["files"][0]["id"].asInt64() : -404;
}

int64_t DevCloud::putFile(int64_t group, const std::string& path, const std::string& bytes, int64_t by) {
    Json::Value entry;
    // Base64 carries arbitrary bytes, NUL and invalid UTF-8 included, unchanged through the JSON
    // text.
    entry["base64"] = encodeBase64(bytes);
    return seedEntry(*this, entry, group, path, by);
}

int64_t DevCloud::makeFolder(int64_t group, const std::string& path, int64_t by) {
    Json::Value entry;
    entry["folder"] = true;
    return seedEntry(*this, entry, group, path, by);
}

bool DevCloud::endSession(const std::string& sid) {
    Json::Value body;
    body["sid"] = sid;
    return control("POST", "/control/logout", toText(body)).status == 200;
}

// Fetches the whole tree for each lookup, so the answer reflects the current state. A failed
// request gives an empty tree and therefore also -404.
int64_t DevCloud::idOf(int64_t group, const std::string& path) {
    auto items = tree(group);
    auto it = items.find(path);
    return it == items.end() ? -404 : it->second.id;
}

int64_t DevCloud::fileIdOf(int64_t group, const std::string& path) {
    auto items = tree(group);
    auto it = items.find(path);
    return it == items.end() ? -404 : it->second.fileId;
}

bool DevCloud::removePath(int64_t group, const std::string& path) {
    Json::Value body;
    body["group"] = Json::Int64(group);
    body["path"] = path;
    return control("POST", "/control/remove", toText(body)).status == 200;
}

int64_t DevCloud::addFault(const FaultRule& f) {
    Json::Value body;
    // `call` and `path` are sent only when set; the other members go out even at their defaults,
    // such as status 0 or an empty result.
    if (!f.call.empty()) body["call"] = f.call;
    if (!f.path.empty()) body["path"] = f.path;
    body["kind"] = f.kind;
    body["status"] = f.status;
    body["result"] = f.result;
    body["ms"] = Json::Int64(f.ms);
    body["member"] = f.member;
    body["times"] = Json::Int64(f.times);
    HttpResponse r = control("POST", "/control/faults", toText(body));
    return r.status == 200 ? r.json["id"].asInt64() : -1;
}

bool DevCloud::clearFaults() { return control("DELETE", "/control/faults").status == 200; }

std::map<std::string, int64_t> DevCloud::counters(bool reset) {
    HttpResponse r = control("GET", std::string("/control/counters") + (reset ? "?reset=1" : ""));
    std::map<std::string, int64_t> out;
    const Json::Value& counters = r.json["counters"];
    // A failed request leaves `counters` null, which has no member names, so the map comes back
    // empty.
    for (const std::string& name : counters.getMemberNames()) out[name] = counters[name].asInt64();
    return out;
}

int64_t DevCloud::count(const std::string& call) {
    auto all = counters();
    auto it = all.find(call);
    // A name missing from the reply counts as 0 requests. Reading this way leaves the counters as
    // they are.
    return it == all.end() ? 0 : it->second;
}

std::map<std::string, TreeItem> DevCloud::tree(int64_t group) {
    HttpResponse r = control("GET", "/control/tree?group=" + std::to_string(group));
    std::map<std::string, TreeItem> out;
    // A null "items" iterates as empty, so a failed request and an empty group both give an empty
    // map.
    for (const Json::Value& v : r.json["items"]) {
        TreeItem t;
        t.id = v["id"].asInt64();
        t.fileId = v["fileid"].asInt64();
        t.parentId = v["parentid"].asInt64();
        t.folder = v["type"].asString() == "folder";
        t.size = v["size"].asInt64();
        t.sha1 = v["sha1"].asString();
        t.fver = v["fver"].asInt();
        t.mtime = v["mtime"].asInt64();
        out[v["path"].asString()] = t;
    }
    return out;
}

std::string DevCloud::compareWithFolder(int64_t group, const std::string& folder,
                                        const std::vector<std::string>& skip) {
    namespace fs = std::filesystem;
    // path -> content hash, "/" for a folder.
    std::map<std::string, std::string> server, local;
    // "/" can never equal a hexadecimal hash, so a folder on one side and a file of the same path
    // on the other are reported as "differs".
    for (const auto& [path, item] : tree(group)) server[path] = item.folder ? "/" : item.sha1;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (std::find(skip.begin(), skip.end(), it->path().filename().string()) != skip.end()) {
            // Without this the walk would still descend into a skipped folder and report its
            // contents as local only.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Yields the '/'-joined form the server uses: with `folder` "/t/g", the entry
        // "/t/g/docs/a.txt" becomes "docs/a.txt".
        std::string path = it->path().lexically_relative(folder).generic_string();
        if (it->is_directory()) {
            local[path] = "/";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream bytes;
            // An empty file inserts nothing and sets the stream's fail bit, but str() still gives
            // "", so its hash is that of empty content.
            bytes << in.rdbuf();
            local[path] = sha1Hex(bytes.str());
        }
    }
    std::string report;
    // Both maps are sorted by path, so the report has a stable order: entries missing locally or
    // differing come first, then those found only locally.
    for (const auto& [path, hash] : server) {
        auto it = local.find(path);
        if (it == local.end()) report += "only on server: " + path + "\n";
        else if (it->second != hash) report += "differs: " + path + "\n";
    }
    for (const auto& entry : local) {
        if (!server.count(entry.first)) report += "only local: " + entry.first + "\n";
    }
    return report;
}

bool DevCloud::content(int64_t group, const std::string& path, std::string* bytes) {
    HttpResponse r = control("GET", "/control/content?group=" + std::to_string(group) + "&path=" + escape(path));
    // `*bytes` is written only after a 200, so the caller's string keeps its old value on failure.
    if (r.status != 200) return false;
    *bytes = r.body;
    return true;
}

Json::Value DevCloud::reports() { return control("GET", "/control/reports").json["reports"]; }

bool DevCloud::setUpdatePackage(const Json::Value& body) {
    return control("POST", "/control/package", toText(body)).status == 200;
}

bool DevCloud::clearUpdatePackage() { return control("DELETE", "/control/package").status == 200; }

Json::Value DevCloud::updatePackageLog() { return control("GET", "/control/package").json; }

Json::Value DevCloud::events(int64_t group, int64_t since) {
    return control("GET", "/control/events?group=" + std::to_string(group) + "&since=" + std::to_string(since))
        .json["events"];
}

int64_t DevCloud::clock() {
    HttpResponse r = control("GET", "/control/clock");
    return r.status == 200 ? r.json["time"].asInt64() : -1;
}

// `status`, `result` and `member` keep their defaults; a fault that needs them has to be filled in
// before addFault().
FaultRule callFault(const std::string& call, const std::string& kind, int64_t times, int64_t ms) {
    FaultRule fault;
    fault.call = call;
    fault.kind = kind;
    fault.times = times;
    fault.ms = ms;
    return fault;
}

bool DevCloud::holdClock(int64_t time) {
    Json::Value body;
    body["hold"] = Json::Int64(time);
    return control("POST", "/control/clock", toText(body)).status == 200;
}

bool DevCloud::releaseClock() { return control("DELETE", "/control/clock").status == 200; }

}  // namespace devcloud::testing
