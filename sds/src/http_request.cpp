/*
 * Collects cookies, headers and form fields on an object, then sends them with libcurl. The four
 * request methods all end in perform, which builds a new curl handle per call; what was added to
 * the object stays there and goes out again with the next request. Sign has to run before the
 * request it covers and with the same body, since it only adds headers. LoadSigningSettings
 * supplies the id and secret that Sign takes.
 */
#include "sds/src/http_request.h"

#include <curl/curl.h>

#include <memory>

#include "platform/curl/secure_transfer.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "sds/src/helpers.h"

namespace sds {

namespace {

constexpr char kSettingsKey[] = "Software\\Marbrook\\QorWork\\SecurityDocument";

// Passed to the write callback as its user pointer; it must live until the transfer ends.
struct Sink {
    std::string* text;
};

// Appends to the text; a null buffer or sink, or a reply past the cap, ends
// the transfer.
size_t appendCapped(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (!data || !sink || !sink->text) return CURL_WRITEFUNC_ERROR;
    size_t n = size * count;
    // The inner min keeps the subtraction from wrapping below zero. With 4194300 of the 4194304
    // bytes used, a block of 4 is accepted and a block of 5 ends the transfer.
    if (n > kMaxReplyBytes - std::min(kMaxReplyBytes, sink->text->size())) return CURL_WRITEFUNC_ERROR;
    sink->text->append(data, n);
    return n;
}

// Owns the header list. libcurl keeps only the pointer it is given, so this object must outlive
// curl_easy_perform.
struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact, so list is
        // replaced only on success and is still freed by the destructor.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

}  // namespace

// Setting a to 1 and then b to 2 gives "a=1;b=2;". Nothing is escaped here.
void KHttpRequest::SetCookie(const std::string& name, const std::string& value) {
    cookies_ += name + "=" + value + ";";
}

void KHttpRequest::AddHeader(const std::string& name, const std::string& value) {
    headers_.emplace_back(name, value);
}

void KHttpRequest::AddFormField(const std::string& name, const std::string& value) {
    formFields_.emplace_back(name, value);
}

bool KHttpRequest::Get(const std::string& url, std::string* response, long* status) {
    return perform(Method::Get, std::string(), url, std::string(), response, status);
}

bool KHttpRequest::Post(const std::string& url, const std::string& body, std::string* response, long* status) {
    return perform(Method::Post, std::string(), url, body, response, status);
}

bool KHttpRequest::CustomRequest(const std::string& method, const std::string& url, const std::string& body,
                                 std::string* response, long* status) {
    return perform(Method::Custom, method, url, body, response, status);
}

bool KHttpRequest::PostForm(const std::string& url, std::string* response, long* status) {
    return perform(Method::Form, std::string(), url, std::string(), response, status);
}

// The same date and digest strings go into the headers and into the signature, so the two must not
// be computed separately. An empty body gives an empty digest, which perform sends in the "Name;"
// form. Calling this twice on one object appends a second set of headers.
void KHttpRequest::Sign(const std::string& accessId, const std::string& secret, const std::string& body,
                        std::time_t now) {
    const std::string date = FormatHttpDate(now);
    const std::string md5 = body.empty() ? std::string() : HexEncodeString(Md5HexString(body));
    AddHeader("Date", date);
    AddHeader("Content-Md5", md5);
    AddHeader("Content-Type", "application/json");
    AddHeader("Authorization", "QOR-2:" + accessId + ":" + QorSignature(secret, md5, date));
}

// Every preparation step feeds the ready flag. Once one fails, the later steps are skipped, no
// transfer starts, and the caller gets false, status 0 and an empty reply.
bool KHttpRequest::perform(Method method, const std::string& customMethod, const std::string& url,
                           const std::string& body, std::string* response, long* status) {
    responseBody_.clear();
    responseHeaders_.clear();
    long code = 0;
    bool completed = false;
    {
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        CurlSlist lines;
        bool ready = curl && qor::setSecureTransferOptions(curl.get()) == CURLE_OK;
        // libcurl drops a header written "Name:" with nothing after the colon;
        // "Name;" is its form of a header sent with an empty value.
        for (const auto& [name, value] : headers_) {
            ready = ready && lines.append(value.empty() ? name + ";" : name + ":" + value);
        }
        ready = ready && lines.append("Device-Type:4") &&
                lines.append("MAC-address:" + (method == Method::Post ? GetMacAddressString() : std::string("-"))) &&
                lines.append("Content-Type:application/json;charset=UTF-8");
        std::unique_ptr<curl_mime, void (*)(curl_mime*)> form(nullptr, curl_mime_free);
        if (ready && method == Method::Form) {
            form.reset(curl_mime_init(curl.get()));
            ready = form != nullptr;
            // A failed field clears ready, which makes part null for the remaining fields, so the
            // failure sticks. libcurl copies the name and the value, and the explicit size lets a
            // value hold zero bytes.
            for (const auto& [name, value] : formFields_) {
                curl_mimepart* part = ready ? curl_mime_addpart(form.get()) : nullptr;
                ready = part && curl_mime_name(part, name.c_str()) == CURLE_OK &&
                        curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
            }
        }
        if (ready) {
            // Body and headers have separate sinks, so the size cap applies to each on its own.
            Sink bodySink{&responseBody_};
            Sink headerSink{&responseHeaders_};
            CURL* h = curl.get();
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.list);
            // Keeps libcurl's time-outs from using signals, which would affect the other threads
            // of the host process.
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            // libcurl unpacks gzip before it calls appendCapped, so the cap counts unpacked bytes.
            curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, method == Method::Get ? 5L : 10L);
            curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendCapped);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodySink);
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendCapped);
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &headerSink);
            if (!cookies_.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookies_.c_str());
            switch (method) {
                case Method::Get: break;
                case Method::Post:
                case Method::Custom:
                    curl_easy_setopt(h, CURLOPT_POST, 1L);
                    // The explicit size allows zero bytes in the body. CURLOPT_POSTFIELDS does not
                    // copy, so body must stay alive until the transfer ends.
                    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
                    // Replaces just the method word; the body is still sent the way a POST sends
                    // it.
                    if (method == Method::Custom) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, customMethod.c_str());
                    break;
                case Method::Form: curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get()); break;
            }
            completed = curl_easy_perform(h) == CURLE_OK;
            if (completed) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        }
    }
    // After a broken transfer this holds whatever arrived before it stopped.
    if (response) *response = responseBody_;
    if (status) *status = completed ? code : 0;
    return completed;
}

// The English names are spelled out because strftime would follow the process locale. Time 0 has
// weekday 4, month 0 and year 70, giving "Thu, 01 Jan 1970 00:00:00 GMT". A time whose year does
// not fit makes gmtime_r fail and gives "".
std::string FormatHttpDate(std::time_t time) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    if (!::gmtime_r(&time, &utc)) return std::string();
    return qor::format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                       utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The pieces are joined without separators, so their order is part of the format. The literal must
// match the Content-Type value that Sign adds.
std::string QorSignature(const std::string& secret, const std::string& bodyMd5, const std::string& date) {
    return HexEncodeString(Sha1HexString(secret + bodyMd5 + "application/json" + date));
}

bool LoadSigningSettings(std::string* accessId, std::string* secret) {
    using qor::reg::Hive;
    // Read into locals first, so the outputs stay untouched unless both values are present.
    std::string id;
    std::string key;
    if (qor::reg::getString(Hive::CurrentUser, std::string_view(kSettingsKey), "AccessId", &id) != 0 ||
        qor::reg::getString(Hive::CurrentUser, std::string_view(kSettingsKey), "SigningSecret", &key) != 0 ||
        id.empty() || key.empty()) {
        return false;
    }
    *accessId = id;
    *secret = key;
    return true;
}

}  // namespace sds
