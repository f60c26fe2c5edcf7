#pragma once
// KHttpRequest: one request to the security-document service over libcurl, with
// the session cookie, an ordered header list and the "QOR-2:" signature of the
// sign-in call.
//
// Headers go out in this order: those added by Sign and AddHeader, then
// "Device-Type:4", "MAC-address:" (the hardware-address text for Post, "-"
// otherwise) and "Content-Type:application/json;charset=UTF-8".
//
// Transfers: http and https only (also for redirects, which are not followed),
// TLS verified through the shared set-up, no signals, gzip accepted, connect
// time-out 5 s for Get and 10 s otherwise, 120 s in all. A reply body above
// kMaxReplyBytes ends the transfer as a failure. Each request method returns
// true when the transfer completed, whatever the HTTP status; *status is 0
// when it did not. The reply body is handed back in both cases.

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace sds {

// Service replies are small JSON objects; anything larger is refused unread.
constexpr size_t kMaxReplyBytes = 4u << 20;

class KHttpRequest {
public:
    // Appends name=value; to the cookie text (a name set twice is sent twice).
    void SetCookie(const std::string& name, const std::string& value);
    void AddHeader(const std::string& name, const std::string& value);
    // A field of the multipart form sent by PostForm.
    void AddFormField(const std::string& name, const std::string& value);

    bool Get(const std::string& url, std::string* response, long* status);
    bool Post(const std::string& url, const std::string& body, std::string* response, long* status);
    // method: "PUT" or "DELETE", with the body.
    bool CustomRequest(const std::string& method, const std::string& url, const std::string& body,
                       std::string* response, long* status);
    bool PostForm(const std::string& url, std::string* response, long* status);

    // Adds "Date", "Content-Md5", "Content-Type:application/json" and
    // "Authorization:QOR-2:<access id>:<signature>" for the body at time `now`.
    void Sign(const std::string& accessId, const std::string& secret, const std::string& body,
              std::time_t now = std::time(nullptr));

    const std::string& cookieText() const { return cookies_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& responseHeaders() const { return responseHeaders_; }

private:
    enum class Method { Get, Post, Custom, Form };
    bool perform(Method method, const std::string& customMethod, const std::string& url, const std::string& body,
                 std::string* response, long* status);

    std::string responseBody_;
    std::string cookies_;
    std::vector<std::pair<std::string, std::string>> formFields_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string responseHeaders_;
};

// "Sat, 06 Mar 2021 09:05:07 GMT" form of a UTC time.
std::string FormatHttpDate(std::time_t time);

// Lower-case hex SHA-1 of secret ‖ md5 ‖ "application/json" ‖ date, where md5
// is the lower-case hex MD5 of the body ("" for an empty body).
std::string QorSignature(const std::string& secret, const std::string& bodyMd5, const std::string& date);

// The library's access id and signing secret, settings of the registry store
// (HKCU "Software\Marbrook\QorWork\SecurityDocument", REG_SZ values "AccessId"
// and "SigningSecret"). False when either is missing or empty.
bool LoadSigningSettings(std::string* accessId, std::string* secret);

}  // namespace sds
