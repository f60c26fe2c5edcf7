// The four ways CloudConnection moves bytes: JSON GET, JSON request with a body,
// download into a file and upload from a file.

#include <curl/curl.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/curl/secure_transfer.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/cloud/chunk_buffer.h"
#include "qorworksync/src/cloud/cloud_log.h"
#include "qorworksync/src/cloud/reply_bounds.h"

namespace qorsync {

namespace {

constexpr const char* kAcceptJson = "Accept: application/json,*/*";

int transportError(CURLcode code) { return kSyncHttpTransportBase + static_cast<int>(code); }

bool stopped(const std::atomic<bool>* flag) { return flag && flag->load(std::memory_order_relaxed); }

struct ProgressWatch {
    const std::atomic<bool>* abortFlag = nullptr;
    const TransferProgress* progress = nullptr;
};

// libcurl calls this at least once a second while a transfer runs, also when no bytes move.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    const auto* watch = static_cast<const ProgressWatch*>(user);
    if (watch->progress) (*watch->progress)(dltotal, dlnow, ultotal, ulnow);
    return stopped(watch->abortFlag) ? 1 : 0;
}

// One easy handle with the set-up every transfer shares.
class Transfer {
public:
    // Takes the kept handle when there is one and, at the end, leaves its own there reset
    // (a reset keeps the handle's connections and share) when the slot is empty again.
    Transfer(const std::string& url, const TransferLimits& limits, const std::atomic<bool>* abortFlag,
             const TransferProgress& progress, void* share, KeptCurlHandle& kept)
        : curl_(static_cast<CURL*>(kept.release())), abortFlag_(abortFlag), kept_(kept) {
        if (!curl_) {
            curl_ = curl_easy_init();
            if (!curl_) return;
            if (share) curl_easy_setopt(curl_, CURLOPT_SHARE, static_cast<CURLSH*>(share));
        }
        trust_ = qor::setSecureTransferOptions(curl_);
        curl_easy_setopt(curl_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // Addresses can come from the server (downloads, uploads): never other schemes.
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Firefox");
        curl_easy_setopt(curl_, CURLOPT_CRLF, 0L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
        if (limits.maxSendBytesPerSecond > 0) {
            curl_easy_setopt(curl_, CURLOPT_MAX_SEND_SPEED_LARGE,
                             static_cast<curl_off_t>(limits.maxSendBytesPerSecond));
        }
        watch_.abortFlag = abortFlag_;
        watch_.progress = progress ? &progress : nullptr;
        if (watch_.abortFlag || watch_.progress) {
            curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, onProgress);
            curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &watch_);
            curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        }
    }
    ~Transfer() {
        if (curl_) {
            if (kept_) {
                curl_easy_cleanup(curl_);
            } else {
                curl_easy_reset(curl_);
                kept_.reset(curl_);
            }
        }
        curl_slist_free_all(headers_);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() const { return curl_; }
    void addHeader(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }

    // Runs the transfer: 0, or kSyncHttpTransportBase + the library's code (logged).
    // *status gets the response code (0 when none arrived).
    int perform(long* status) {
        *status = 0;
        if (!curl_) return transportError(CURLE_FAILED_INIT);
        CURLcode code = trust_;
        if (code == CURLE_OK && stopped(abortFlag_)) code = CURLE_ABORTED_BY_CALLBACK;
        if (code == CURLE_OK) {
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
            code = curl_easy_perform(curl_);
        }
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, status);
        if (code == CURLE_OK) return kSyncOk;
        if (code == CURLE_ABORTED_BY_CALLBACK && stopped(abortFlag_)) {
            CLOUD_LOG_INFO("Transfer stopped");
            return transportError(code);
        }
        CLOUD_LOG_ERROR("Curl error: %d: %s", static_cast<int>(code),
                        error_[0] ? error_ : curl_easy_strerror(code));
        return transportError(code);
    }

private:
    CURL* curl_;
    const std::atomic<bool>* abortFlag_;
    ProgressWatch watch_;
    KeptCurlHandle& kept_;
    CURLcode trust_ = CURLE_OK;
    curl_slist* headers_ = nullptr;
    char error_[CURL_ERROR_SIZE] = {};
};

// Counts, as a JSON text arrives, at least the values it parses into: the root, then one
// for each container opened (its first element or member) and one for each ',' outside
// strings (each further one). Malformed text is the parser's to refuse.
class ValueCounter {
public:
    size_t feed(const char* data, size_t length) {
        for (const char* p = data; p != data + length; ++p) {
            if (inString_) {
                if (escaped_) escaped_ = false;
                else if (*p == '\\') escaped_ = true;
                else if (*p == '"') inString_ = false;
            } else if (*p == '"') {
                inString_ = true;
            } else if (*p == ',' || *p == '[' || *p == '{') {
                ++values_;
            }
        }
        return values_;
    }

private:
    size_t values_ = 1;
    bool inString_ = false;
    bool escaped_ = false;
};

// A JSON reply in memory, refused as soon as it passes its bound.
struct BufferSink {
    BufferSink(const ReplyBound& bound, size_t maxBytes)
        : byteLimit(std::min(bound.bytes, maxBytes)), valueLimit(bound.values) {}
    ChunkBuffer buffer;
    size_t byteLimit;
    size_t valueLimit;
    ValueCounter values;
    bool refused = false;
};

void logRefused(const BufferSink& sink, const std::string& url) {
    if (sink.refused) {
        CLOUD_LOG_ERROR("Reply refused: over %zu bytes or %zu values, url=%s", sink.byteLimit, sink.valueLimit,
                        url.c_str());
    }
}

size_t writeToBuffer(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BufferSink*>(user);
    const size_t length = size * count;
    if (length > sink->byteLimit - sink->buffer.size() || sink->values.feed(data, length) > sink->valueLimit) {
        sink->refused = true;
        return 0;
    }
    sink->buffer.append(data, length);
    return length;
}

// Paces received bytes to a rate by pausing the writer (the library's own receive limit
// does not hold in the version we build against). A raised abort flag ends the pause.
class ReceivePacer {
public:
    ReceivePacer(int64_t bytesPerSecond, const std::atomic<bool>* abortFlag)
        : rate_(bytesPerSecond), abortFlag_(abortFlag), start_(std::chrono::steady_clock::now()) {}

    void pass(size_t bytes) {
        if (rate_ <= 0) return;
        received_ += static_cast<int64_t>(bytes);
        const auto due = start_ + std::chrono::microseconds(received_ * 1000000 / rate_);
        while (!stopped(abortFlag_)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= due) break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - now, std::chrono::milliseconds(100)));
        }
    }

private:
    int64_t rate_;
    const std::atomic<bool>* abortFlag_;
    std::chrono::steady_clock::time_point start_;
    int64_t received_ = 0;
};

// A download's target. Bytes are written only under a 200 status, so an error page
// never lands in the file.
struct FileSink {
    CURL* curl = nullptr;
    qor::File* file = nullptr;
    ReceivePacer* pacer = nullptr;
    EVP_MD_CTX* digest = nullptr;  // the SHA-1 of what was written, when asked for
    bool refusedStatus = false;
};

size_t writeToFile(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        sink->refusedStatus = true;
        return 0;
    }
    if (sink->file->write(data, size * count) != qor::winerr::Success) return 0;
    if (sink->digest && EVP_DigestUpdate(sink->digest, data, size * count) != 1) return 0;
    sink->pacer->pass(size * count);
    return size * count;
}

// An upload's source; the transfer aborts when the file cannot be read or ends before
// its announced size, rather than leaving the server waiting for the rest.
struct FileSource {
    qor::File* file = nullptr;
    uint64_t remaining = 0;
};

size_t readFromFile(char* buffer, size_t size, size_t count, void* user) {
    auto* source = static_cast<FileSource*>(user);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, source->remaining));
    if (want == 0) return 0;
    size_t got = 0;
    if (source->file->read(buffer, want, &got) != qor::winerr::Success || got == 0) {
        return CURL_READFUNC_ABORT;
    }
    source->remaining -= got;
    return got;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    auto* headers = static_cast<HeaderMap*>(user);
    const std::string line(data, length);
    const size_t colon = line.find(':');
    if (headers && colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        size_t begin = colon + 1;
        while (begin < line.size() && (line[begin] == ' ' || line[begin] == ':')) ++begin;
        size_t end = line.size();
        while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
        (*headers)[name] = line.substr(begin, end - begin);
    }
    return length;
}

// Parses a whole body; reply changes only on success. jsoncpp throws on input nested
// past its depth limit, which counts as invalid. A reader starts every parse afresh, so
// each thread keeps one instead of building the settings and a reader for every reply.
bool parseJson(const std::string& text, Json::Value& reply) {
    thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value parsed;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
    } catch (const std::exception&) {
        return false;
    }
    reply.swap(parsed);
    return true;
}

// The result of a JSON reply that a request or an upload received. The status is not
// judged when the body names the server's verdict (a "result" that is not empty); under
// an error status a body without one reports the status.
int replyResult(long status, const std::string& text, Json::Value& reply) {
    if (!parseJson(text, reply)) return kSyncInvalidJson;
    if (status < 400) return kSyncOk;
    const Json::Value& result = jsonMember(reply, "result");
    const bool verdict = !result.isNull() && !(result.isString() && result.asString().empty());
    if (verdict) return kSyncOk;
    CLOUD_LOG_ERROR("Response code %d without a result", static_cast<int>(status));
    return kSyncHttpError;
}

// A URL's "scheme://host:port" (scheme and host lower-cased, a scheme's default port
// filled in); empty when the URL does not parse.
std::string originOf(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return {};
    std::string parts[3];
    const CURLUPart names[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    for (int i = 0; i < 3 && ok; ++i) {
        char* value = nullptr;
        ok = curl_url_get(parsed, names[i], &value, CURLU_DEFAULT_PORT) == CURLUE_OK;
        if (ok) parts[i] = value;
        curl_free(value);
    }
    curl_url_cleanup(parsed);
    if (!ok) return {};
    std::string origin = parts[0] + "://" + parts[1];
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin + ":" + parts[2];
}

// A header field's text from the upload information; false for values that cannot be
// one header line (objects, arrays, line breaks).
bool headerText(const Json::Value& value, std::string* out) {
    if (value.isObject() || value.isArray()) return false;
    *out = value.isNull() ? std::string() : value.asString();
    return out->find_first_of("\r\n") == std::string::npos;
}

}  // namespace

void CurlEasyDeleter::operator()(void* easy) const { curl_easy_cleanup(static_cast<CURL*>(easy)); }

void CloudConnection::ShareDeleter::operator()(void* share) const {
    curl_share_cleanup(static_cast<CURLSH*>(share));
}

void* CloudConnection::connectionShare() {
    if (!share_) {
        CURLSH* share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
        share_.reset(share);
    }
    return share_.get();
}

std::string urlHost(const std::string& url) {
    size_t begin = url.find(':');
    begin = (begin == std::string::npos) ? url.size() : begin + 1;
    while (begin < url.size() && url[begin] == '/') ++begin;
    const size_t end = url.find_first_of(":/", begin);
    return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void CloudConnection::initialize() { curl_global_init(CURL_GLOBAL_DEFAULT); }

void CloudConnection::cleanup() { curl_global_cleanup(); }

void CloudConnection::setBaseUrls(const std::string& serverUrl) {
    if (serverUrl != driveBase_) driveOrigin_ = originOf(serverUrl);
    accountBase_ = serverUrl;
    driveBase_ = serverUrl;
    originBase_ = serverUrl;
}

int CloudConnection::get(const std::string& url, const std::string& sid, Json::Value& reply,
                         const ReplyBound& bound) {
    Transfer transfer(url, limits_, abortFlag_, progress_, connectionShare(), keptEasy_);
    transfer.addHeader(kAcceptJson);
    transfer.addHeader("Host: " + urlHost(url));
    transfer.addHeader("Cookie: qor_sid=" + sid);
    BufferSink body(bound, limits_.maxReplyBytes);
    curl_easy_setopt(transfer.handle(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(transfer.handle(), CURLOPT_TIMEOUT_MS, limits_.jsonTimeoutMs);
    curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, writeToBuffer);
    curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (int rc = transfer.perform(&status)) {
        logRefused(body, url);
        return rc;
    }

    const std::string text = body.buffer.text();
    if (status != 200) {
        CLOUD_LOG_ERROR("Get response code: %d, url=%s", static_cast<int>(status), url.c_str());
        CLOUD_LOG_DEBUG("%s", text.c_str());
    }
    const bool parsed = parseJson(text, reply);
    if (status != 200) return kSyncHttpError;
    return parsed ? kSyncOk : kSyncInvalidJson;
}

int CloudConnection::request(const std::string& url, const std::string& sid,
                             const Json::Value& body, Json::Value& reply, HeaderMap* headers,
                             const char* method, const ReplyBound& bound) {
    Transfer transfer(url, limits_, abortFlag_, progress_, connectionShare(), keptEasy_);
    transfer.addHeader("Content-Type: application/json");
    transfer.addHeader(kAcceptJson);
    transfer.addHeader("Host: " + urlHost(url));
    transfer.addHeader("Origin: " + originBase_);
    if (!sid.empty()) transfer.addHeader("Cookie: qor_sid=" + sid);
    CURL* curl = transfer.handle();
    if (method && *method) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    std::string text;
    if (!body.empty()) {
        text = jsonIndented(body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    }
    BufferSink received(bound, limits_.maxReplyBytes);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits_.jsonTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    if (headers) {
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, headers);
    }
    long status = 0;
    if (int rc = transfer.perform(&status)) {
        logRefused(received, url);
        return rc;
    }
    return replyResult(status, received.buffer.text(), reply);
}

int CloudConnection::downloadFile(const std::string& url, const std::string& sid,
                                  const std::u16string& localPath, std::string* sha1) {
    if (stopped(abortFlag_)) return transportError(CURLE_ABORTED_BY_CALLBACK);
    qor::FileSystem& fs = qor::fileSystem();
    std::unique_ptr<qor::File> file;
    if (fs.openFile(localPath, qor::Access::Write, qor::Disposition::CreateAlways, &file) !=
        qor::winerr::Success) {
        return kSyncWriteFileFailed;
    }
    Transfer transfer(url, limits_, abortFlag_, progress_, connectionShare(), keptEasy_);
    transfer.addHeader(kAcceptJson);
    transfer.addHeader("Host: " + urlHost(url));
    if (!driveOrigin_.empty() && originOf(url) == driveOrigin_) transfer.addHeader("Cookie: qor_sid=" + sid);
    ReceivePacer pacer(limits_.maxReceiveBytesPerSecond, abortFlag_);
    // Hashed as the bytes arrive: reading the file again afterwards would cost a second
    // pass over every download.
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(sha1 ? EVP_MD_CTX_new() : nullptr,
                                                                     EVP_MD_CTX_free);
    if (sha1 && (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1)) {
        (void)file->close();
        (void)fs.deleteFile(localPath);
        return kSyncGeneralError;
    }
    FileSink sink{transfer.handle(), file.get(), &pacer, digest.get()};
    curl_easy_setopt(transfer.handle(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &sink);
    long status = 0;
    int rc = transfer.perform(&status);
    const uint32_t closed = file->close();
    if (rc == kSyncOk && status != 200) {
        CLOUD_LOG_ERROR("Download file response code: %d", static_cast<int>(status));
        rc = kSyncHttpError;
    } else if (sink.refusedStatus) {
        rc = kSyncHttpError;
    } else if (rc == kSyncOk && closed != qor::winerr::Success) {
        rc = kSyncWriteFileFailed;
    }
    if (rc == kSyncOk && sha1) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (EVP_DigestFinal_ex(digest.get(), md, &length) != 1) {
            rc = kSyncGeneralError;
        } else {
            static const char kHex[] = "0123456789abcdef";
            sha1->clear();
            for (unsigned i = 0; i < length; ++i) {
                sha1->push_back(kHex[md[i] >> 4]);
                sha1->push_back(kHex[md[i] & 0xf]);
            }
        }
    }
    if (rc != kSyncOk) (void)fs.deleteFile(localPath);
    return rc;
}

int CloudConnection::uploadFile_put(const std::string& /*sid*/, int64_t /*groupId*/,
                                    const std::u16string& localPath, const Json::Value& uploadInfo,
                                    Json::Value& reply) {
    const Json::Value& uploadUrl = jsonMember(uploadInfo, "upload_url");
    if (!uploadUrl.isString() || uploadUrl.asString().empty()) return kSyncInvalidUploadInfo;
    const std::string url = uploadUrl.asString();
    // The address itself is a credential (pre-signed): only its host is logged.
    CLOUD_LOG_DEBUG("upload to host: %s", urlHost(url).c_str());

    std::unique_ptr<qor::File> file;
    uint64_t size = 0;
    if (qor::fileSystem().openFile(localPath, qor::Access::Read, qor::Disposition::OpenExisting,
                                   &file) != qor::winerr::Success ||
        file->size(&size) != qor::winerr::Success) {
        return kSyncLocalFsError;
    }

    Transfer transfer(url, limits_, abortFlag_, progress_, connectionShare(), keptEasy_);
    transfer.addHeader("Content-Type: application/octet-stream");
    transfer.addHeader(kAcceptJson);
    transfer.addHeader("Host: " + urlHost(url));
    transfer.addHeader("Origin: " + originBase_);
    const Json::Value& auth = jsonMember(uploadInfo, "put_auth");
    if (auth.isObject()) {
        for (const std::string& name : auth.getMemberNames()) {
            std::string value;
            if (name.find_first_of("\r\n:") == std::string::npos && headerText(auth[name], &value)) {
                transfer.addHeader(name + ": " + value);
            }
        }
    }
    // The body goes with its Content-Length alone: no chunked encoding, no 100-continue.
    transfer.addHeader("Expect:");
    CURL* curl = transfer.handle();
    FileSource source{file.get(), size};
    BufferSink received(kRecordReply, limits_.maxReplyBytes);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readFromFile);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits_.uploadTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    long status = 0;
    if (int rc = transfer.perform(&status)) return rc;
    const std::string text = received.buffer.text();
    CLOUD_LOG_DEBUG("%s", text.c_str());
    return replyResult(status, text, reply);
}

}  // namespace qorsync
