/*
 * Offers WinHTTP-style handles on top of libcurl. Each new connection or request copies what it
 * needs from its parent, so a parent may be closed first. Sending and writing only collect the
 * body in memory; receiveResponse() starts the transfer and runs it until the final headers are
 * in, and the data calls then move it on, in the caller's thread, as the body is read. Handles are
 * kept in a global set of live objects and checked there before use. A failed call leaves its
 * number in a per-thread variable, which successful calls do not clear.
 */
#include "platform/winhttp/winhttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/curl/secure_transfer.h"
#include "platform/text/text.h"

namespace qor::winhttp {

// The tag lookup() compares before it casts a handle to its concrete type.
enum class Kind { Session, Connection, Request };

// The destructor is virtual because closeHandle() deletes objects of all three kinds through this
// base.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

namespace {

// One per thread, so a failure in another thread can't replace the number before the caller reads
// it.
thread_local uint32_t tLastError = 0;

// Records the error and returns false, so a caller can write "return fail(...)". failHandle() does
// the same for functions that return a handle.
bool fail(uint32_t error) {
    tLastError = error;
    return false;
}

Handle failHandle(uint32_t error) {
    tLastError = error;
    return nullptr;
}

std::once_flag gCurlInit;
// Guards the set of live handles and not the objects in it, so calls on the same handle must not
// overlap, closeHandle() included.
std::mutex gLiveMutex;
std::unordered_set<Object*> gLive;

struct Session : Object {
    Session() : Object(Kind::Session) {}
    std::string agent;
    AccessType access = AccessType::DefaultProxy;
};

// Holds copies of the session's agent and proxy choice, not a pointer to the session.
struct Connection : Object {
    Connection() : Object(Kind::Connection) {}
    std::string agent;
    AccessType access = AccessType::DefaultProxy;
    std::string host;  // IPv6 addresses in brackets
    uint16_t port = kDefaultPort;
};

struct Request : Object {
    Request() : Object(Kind::Request) {}
    ~Request() override {
        // The easy handle has to leave the multi handle before either is cleaned up, and the
        // header list goes last because the easy handle refers to it. Either handle may be null if
        // the transfer never started or its setup failed.
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }

    std::string agent;
    AccessType access = AccessType::DefaultProxy;
    std::string url;
    std::string verb;
    curl_slist* headers = nullptr;
    bool hasContentType = false;

    // A request moves through three states. Until sent is true, headers may be added; after that,
    // body bytes may be written; once easy is set the body is fixed and the transfer belongs to
    // libcurl.
    bool sent = false;
    // The body length promised to sendRequest(). The body may never grow past it and must reach it
    // before the transfer starts.
    uint64_t total = 0;
    std::string body;

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // Set at the end of the final response's headers, not of an interim 1xx answer. The query and
    // read calls are refused until then.
    bool headersDone = false;
    // Once true, result is valid and the transfer must not be pumped again. Pieces may still be
    // waiting to be read.
    bool finished = false;
    CURLcode result = CURLE_OK;
    long status = 0;
    std::vector<std::string> headerLines;  // status line first, without CRLF
    // Body chunks not yet read, oldest first. None is ever empty, so an empty queue means that
    // nothing is buffered.
    std::deque<std::string> pieces;
    size_t frontOffset = 0;  // bytes of pieces.front() already read
};

Handle registerObject(std::unique_ptr<Object> object) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    // Inserted before release(), so that the unique_ptr still frees the object if the insertion
    // throws.
    gLive.insert(object.get());
    return object.release();
}

// Returns the object behind a handle, or null with the error set. The set is searched by pointer
// value before kind is read, so a closed handle is refused without touching its memory. T must be
// the type that belongs to `kind`, since the cast is unchecked.
template <typename T>
T* lookup(Handle handle, Kind kind) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    if (!handle || !gLive.count(handle)) {
        tLastError = kErrorInvalidHandle;
        return nullptr;
    }
    if (handle->kind != kind) {
        tLastError = kErrorIncorrectHandleType;
        return nullptr;
    }
    return static_cast<T*>(handle);
}

// Folds libcurl's codes into the smaller WinHTTP set. A body cut short (CURLE_PARTIAL_FILE), for
// instance, is reported as a connection error, and codes not listed become an internal error.
uint32_t errorOf(CURLcode code) {
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_OUT_OF_MEMORY: return kErrorNotEnoughMemory;
    case CURLE_URL_MALFORMAT: return kErrorInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return kErrorUnrecognizedScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kErrorCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return kErrorTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return kErrorSecureFailure;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return kErrorInvalidServerResponse;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return kErrorConnectionError;
    default: return kErrorInternalError;
    }
}

// Bytes from 0x80 up are let through so that UTF-8 host names reach libcurl. The argument is
// unsigned because isalnum() is undefined for negative values.
bool isHostNameByte(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80;
}

// The host part of a URL for `server`, or empty when it is not a plain host name or
// IP address (a port, user or path in it would change the URL's meaning).
std::string hostPart(const std::string& server) {
    std::string inner = server;
    // Brackets are accepted only around an address with colons: "[::1]" goes on as "::1", while
    // "[host]" is refused.
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
        inner = inner.substr(1, inner.size() - 2);
        if (inner.find(':') == std::string::npos) return std::string();
    }
    if (inner.empty()) return std::string();
    if (inner.find(':') != std::string::npos) {
        for (unsigned char c : inner) {
            if (!std::isxdigit(c) && c != ':' && c != '.') return std::string();
        }
        return "[" + inner + "]";
    }
    for (unsigned char c : inner) {
        if (!isHostNameByte(c)) return std::string();
    }
    return inner;
}

// `path` for a URL: must begin with "/"; bytes above ASCII are percent-encoded; blanks,
// control characters and a fragment are refused (empty result).
std::string pathPart(const std::string& path) {
    static const char digits[] = "0123456789ABCDEF";
    if (path.empty() || path.front() != '/') return std::string();
    std::string out;
    // "é" is the UTF-8 bytes C3 A9 and becomes "%C3%A9". A "%" passes unchanged, so a path that is
    // already encoded isn't encoded twice.
    for (unsigned char c : path) {
        if (c <= 0x20 || c == 0x7f || c == '#') return std::string();
        if (c >= 0x80) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included. Returning anything but the full byte count would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* r = static_cast<Request*>(userdata);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (interim 1xx answers come before the final one).
        r->headerLines.clear();
        r->status = 0;
        size_t blank = line.find(' ');
        // In "HTTP/1.1 200 OK" the first blank is at index 8, so the number is read from index 9.
        if (blank != std::string::npos) r->status = std::strtol(line.c_str() + blank + 1, nullptr, 10);
        r->headerLines.push_back(line);
    } else if (line.empty()) {
        // The blank line after a 100 answer doesn't count; the wait goes on until a status of 200
        // or more has its headers complete.
        if (r->status >= 200) r->headersDone = true;
    } else {
        r->headerLines.push_back(line);
    }
    return size * count;
}

// Copies the data, since libcurl's buffer is valid only during the call, and keeps each chunk as
// its own piece so that queryDataAvailable() can offer it as it arrived.
size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* r = static_cast<Request*>(userdata);
    if (size * count > 0) r->pieces.emplace_back(data, size * count);
    return size * count;
}

// Moves the transfer on until `done()` holds or the transfer ended.
template <typename Done>
void pumpUntil(Request* r, Done done) {
    while (true) {
        int running = 0;
        // Does what is possible without blocking; onHeader() and onBody() run inside this call.
        CURLMcode mc = curl_multi_perform(r->multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(r->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == r->easy) {
                r->finished = true;
                r->result = msg->data.result;
            }
        }
        // When the multi handle itself fails, no completion message may ever come. Ending the
        // transfer here with a receive error keeps the loop from running forever.
        if (mc != CURLM_OK && !r->finished) {
            r->finished = true;
            r->result = CURLE_RECV_ERROR;
        }
        // Checked before waiting, so data that has just arrived is handed over without delay.
        if (r->finished || done()) return;
        // Sleeps until a socket is ready, for at most 1000 ms, and then goes round again. It isn't
        // a limit on the transfer.
        curl_multi_poll(r->multi, nullptr, 0, 1000, nullptr);
    }
}

// Sets up the handles and options but moves no data; that begins with pumpUntil(). After a failure
// the handles stay in the request and are freed by its destructor.
bool startTransfer(Request* r) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    r->easy = curl_easy_init();
    r->multi = curl_multi_init();
    if (!r->easy || !r->multi) return fail(kErrorNotEnoughMemory);
    CURL* e = r->easy;
    if (CURLcode code = setSecureTransferOptions(e); code != CURLE_OK) return fail(errorOf(code));
    curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, r->agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    // Together with the next line, ends a transfer that stays below 1 byte per second for 30
    // seconds, which surfaces as a timeout. A slow download that keeps moving is not cut off.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 30L);
    // A proxy's answer to CONNECT is not the response (WinHTTP never shows it).
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
    // Overrides the proxy environment variables, which libcurl otherwise reads by itself.
    if (r->access == AccessType::NoProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");

    // A PUT or POST of zero bytes still counts as having a body, and so does a GET that promised
    // one.
    bool withBody = r->total > 0 || (r->verb != "GET" && r->verb != "HEAD");
    if (r->verb == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
        // The size is given explicitly because the body may contain NUL bytes. libcurl keeps only
        // the pointer set in the next line, so the body must not change from here on; writeData()
        // refuses once easy is set.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->body.data());
        // Setting post fields turns the request into a POST; this puts the caller's verb back in
        // the request line.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
    } else if (r->verb != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
    }
    // libcurl would add "Expect: 100-continue" and a form content type to a body;
    // WinHTTP sends neither.
    std::vector<const char*> suppressed = {"Expect:"};
    // A name with nothing after the colon tells libcurl to leave out its own header. It is added
    // only when the caller gave no content type.
    if (withBody && !r->hasContentType) suppressed.push_back("Content-Type:");
    for (const char* line : suppressed) {
        // On failure the old list is left intact, so r->headers is replaced only after success and
        // the destructor can still free it.
        curl_slist* grown = curl_slist_append(r->headers, line);
        if (!grown) return fail(kErrorNotEnoughMemory);
        r->headers = grown;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers);
    if (curl_multi_add_handle(r->multi, e) != CURLM_OK) return fail(kErrorInternalError);
    return true;
}

// Header lines of `text` (CRLF or LF separated), each checked for "Name:".
bool splitHeaderLines(const std::string& text, std::vector<std::string>* lines) {
    size_t start = 0;
    // The "<=" allows one more round after a final newline. That round sees an empty line, which
    // is skipped, and start then lies past the end.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
            size_t colon = line.find(':');
            // Refuses an empty name, a missing colon and a stray CR inside the line, which could
            // otherwise pass for a line break in the request.
            if (colon == 0 || colon == std::string::npos ||
                line.find_first_of("\r\n") != std::string::npos) {
                return false;
            }
            // The name must be visible ASCII, so "Name : x" is refused because of its blank before
            // the colon.
            for (size_t i = 0; i < colon; ++i) {
                unsigned char c = line[i];
                if (c <= 0x20 || c >= 0x7f) return false;
            }
            lines->push_back(line);
        }
        start = end + 1;
    }
    return true;
}

bool appendHeaders(Request* r, std::u16string_view headers) {
    std::vector<std::string> lines;
    // All lines are checked before the first is added, so one malformed line means that none of
    // them reaches the request.
    if (!splitHeaderLines(u8(headers), &lines)) return fail(kErrorInvalidHeader);
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(r->headers, line.c_str());
        if (!grown) return fail(kErrorNotEnoughMemory);
        r->headers = grown;
        std::string name = line.substr(0, line.find(':'));
        // Header names are case-insensitive, so the comparison is made in lower case.
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-type") r->hasContentType = true;
    }
    return true;
}

// Waits until a body byte is buffered or the transfer ended.
void awaitPiece(Request* r) {
    // After this call an empty queue means that the transfer is over, and result tells a normal
    // end from a failure.
    if (r->pieces.empty() && !r->finished) pumpUntil(r, [r] { return !r->pieces.empty(); });
}

}  // namespace

uint32_t lastError() { return tLastError; }

// Only stores the settings. The nothrow new turns a failed allocation of the object into an error
// number instead of an exception.
Handle open(std::u16string_view agent, AccessType access) {
    auto session = std::unique_ptr<Session>(new (std::nothrow) Session);
    if (!session) return failHandle(kErrorNotEnoughMemory);
    session->agent = u8(agent);
    session->access = access;
    return registerObject(std::move(session));
}

Handle connect(Handle sessionHandle, std::u16string_view server, uint16_t port) {
    auto* session = lookup<Session>(sessionHandle, Kind::Session);
    if (!session) return nullptr;
    // Only the form of the name is checked. Nothing is resolved or contacted, so an unreachable
    // server shows up in receiveResponse().
    std::string host = hostPart(u8(server));
    if (host.empty()) return failHandle(kErrorInvalidUrl);
    auto connection = std::unique_ptr<Connection>(new (std::nothrow) Connection);
    if (!connection) return failHandle(kErrorNotEnoughMemory);
    connection->agent = session->agent;
    connection->access = session->access;
    connection->host = host;
    connection->port = port;
    return registerObject(std::move(connection));
}

Handle openRequest(Handle connectionHandle, std::u16string_view verb, std::u16string_view path,
                   uint32_t flags) {
    auto* connection = lookup<Connection>(connectionHandle, Kind::Connection);
    if (!connection) return nullptr;
    std::string method = u8(verb.empty() ? u"GET" : verb);
    // Keeps blanks and line breaks out of the verb, since it is written into the request line as
    // it stands.
    for (unsigned char c : method) {
        if (!std::isalpha(c) && c != '-' && c != '_') return failHandle(kErrorInvalidParameter);
    }
    std::string target = pathPart(u8(path));
    if (target.empty()) return failHandle(kErrorInvalidUrl);
    auto request = std::unique_ptr<Request>(new (std::nothrow) Request);
    if (!request) return failHandle(kErrorNotEnoughMemory);
    request->agent = connection->agent;
    request->access = connection->access;
    request->verb = method;
    request->url = std::string((flags & kFlagSecure) ? "https://" : "http://") + connection->host +
                   (connection->port != kDefaultPort ? ":" + std::to_string(connection->port) : "") +
                   target;
    return registerObject(std::move(request));
}

bool addRequestHeaders(Handle handle, std::u16string_view headers) {
    auto* r = lookup<Request>(handle, Kind::Request);
    if (!r) return false;
    if (r->sent) return fail(kErrorIncorrectHandleState);
    return appendHeaders(r, headers);
}

// Stores the headers and the first part of the body and marks the request as sent, without
// touching the network. totalLength covers this part and all later writeData() calls.
bool sendRequest(Handle handle, std::u16string_view headers, const void* optional,
                 uint32_t optionalLength, uint32_t totalLength) {
    auto* r = lookup<Request>(handle, Kind::Request);
    if (!r) return false;
    if (r->sent) return fail(kErrorIncorrectHandleState);
    if (optionalLength > totalLength || (optionalLength > 0 && !optional)) {
        return fail(kErrorInvalidParameter);
    }
    if (!appendHeaders(r, headers)) return false;
    try {
        // Reserving the whole length now means that a lack of memory is reported here, and later
        // appends stay within this capacity.
        r->body.reserve(totalLength);
        r->body.assign(static_cast<const char*>(optional), optionalLength);
    } catch (const std::bad_alloc&) {
        return fail(kErrorNotEnoughMemory);
    }
    r->total = totalLength;
    r->sent = true;
    return true;
}

bool writeData(Handle handle, const void* data, uint32_t length, uint32_t* written) {
    auto* r = lookup<Request>(handle, Kind::Request);
    if (!r) return false;
    // Allowed only between sendRequest() and receiveResponse().
    if (!r->sent || r->easy) return fail(kErrorIncorrectHandleState);
    // A block that would go past the promised total is refused whole: with 2 of 4 bytes stored, a
    // block of 3 adds nothing.
    if ((length > 0 && !data) || r->body.size() + length > r->total) return fail(kErrorInvalidParameter);
    r->body.append(static_cast<const char*>(data), length);
    if (written) *written = length;
    return true;
}

bool receiveResponse(Handle handle) {
    auto* r = lookup<Request>(handle, Kind::Request);
    if (!r) return false;
    // The body must have exactly the promised length. Since easy stays set, a second call on the
    // same request is refused too.
    if (!r->sent || r->easy || r->body.size() != r->total) return fail(kErrorIncorrectHandleState);
    if (!startTransfer(r)) return false;
    pumpUntil(r, [r] { return r->headersDone; });
    // Complete headers count as success even if the transfer has already failed in the body; that
    // error comes out when the data is read.
    if (r->headersDone) return true;
    // A transfer that ended without an error but also without a final response is reported as an
    // invalid answer.
    return fail(r->result != CURLE_OK ? errorOf(r->result) : kErrorInvalidServerResponse);
}

bool queryStatusCode(Handle handle, uint32_t* status) {
    auto* r = lookup<Request>(handle, Kind::Request);
    if (!r) return false;
    if (!r->headersDone) return fail(kErrorIncorrectHandleState);
    if (!status) return fail(kErrorInvalidParameter);
    *status = static_cast<uint32_t>(r->status);
    return true;
}

// Meant to be called twice: the first call fails and reports the size needed, the second fills the
// buffer.
bool queryRawHeaders(Handle handle, char16_t* buffer, uint32_t* bufferBytes) {
    auto* r = lookup<Request>(handle, Kind::Request);
    if (!r) return false;
    if (!r->headersDone) return fail(kErrorIncorrectHandleState);
    if (!bufferBytes) return fail(kErrorInvalidParameter);
    std::string text;
    for (const std::string& line : r->headerLines) text += line + "\r\n";
    text += "\r\n";
    std::u16string wide = utf8ToUtf16(text);
    // For 40 characters of text, 82 bytes are needed with the terminator, while a successful call
    // reports 80.
    uint64_t needed = (wide.size() + 1) * sizeof(char16_t);
    if (!buffer || *bufferBytes < needed) {
        *bufferBytes = static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX));
        return fail(kErrorInsufficientBuffer);
    }
    std::memcpy(buffer, wide.c_str(), needed);
    *bufferBytes = static_cast<uint32_t>(needed - sizeof(char16_t));
    return true;
}

bool queryDataAvailable(Handle handle, uint32_t* available) {
    auto* r = lookup<Request>(handle, Kind::Request);
    if (!r) return false;
    if (!r->headersDone) return fail(kErrorIncorrectHandleState);
    if (!available) return fail(kErrorInvalidParameter);
    // May block until the server sends more or the transfer ends.
    awaitPiece(r);
    // Buffered data is handed out before an error is reported, so the bytes received ahead of a
    // broken connection aren't lost.
    if (r->pieces.empty()) {
        if (r->result != CURLE_OK) return fail(errorOf(r->result));
        *available = 0;
        return true;
    }
    *available = static_cast<uint32_t>(std::min<size_t>(r->pieces.front().size() - r->frontOffset, UINT32_MAX));
    return true;
}

// Waits for the first piece only, then copies what is buffered, so it may return fewer bytes than
// asked for. Zero bytes with success means the end of the body, provided toRead wasn't zero.
bool readData(Handle handle, void* buffer, uint32_t toRead, uint32_t* read) {
    auto* r = lookup<Request>(handle, Kind::Request);
    if (!r) return false;
    if (!r->headersDone) return fail(kErrorIncorrectHandleState);
    if (!read || (toRead > 0 && !buffer)) return fail(kErrorInvalidParameter);
    awaitPiece(r);
    if (r->pieces.empty() && r->result != CURLE_OK) return fail(errorOf(r->result));
    auto* out = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < toRead && !r->pieces.empty()) {
        const std::string& front = r->pieces.front();
        // With pieces of 4 and 5 bytes and toRead 6, the first round takes 4 and drops that piece;
        // the second takes 2 and leaves frontOffset at 2 for the next call.
        size_t n = std::min<size_t>(toRead - done, front.size() - r->frontOffset);
        std::memcpy(out + done, front.data() + r->frontOffset, n);
        done += static_cast<uint32_t>(n);
        r->frontOffset += n;
        if (r->frontOffset == front.size()) {
            // `front` refers into this element and must not be used after the pop.
            r->pieces.pop_front();
            r->frontOffset = 0;
        }
    }
    *read = done;
    return true;
}

bool closeHandle(Handle handle) {
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        // Removing the handle from the set decides who may delete it, so a second close finds
        // nothing and fails without touching the memory.
        if (!handle || gLive.erase(handle) == 0) return fail(kErrorInvalidHandle);
    }
    // Done outside the lock, because destroying a request may have to close its connection and
    // other threads needn't wait for that.
    delete handle;
    return true;
}

}  // namespace qor::winhttp
