#pragma once
// A small HTTP client shaped like WinHTTP, over libcurl: a session, a connection to one
// server and port, requests with a verb, a path and a secure flag, request headers, a
// body written in parts, the response's status and raw headers, and the body read piece
// by piece as it arrives.
//
// Handles: every function that creates an object returns a handle, or null with
// lastError() set. Each handle is closed with closeHandle(); a child copies what it needs
// from its parent, so handles may be closed in any order. A closed or unknown handle
// gives kErrorInvalidHandle, a handle of the wrong kind kErrorIncorrectHandleType.
//
// Results: functions answer true (or a handle) on success; on failure false (or null),
// and lastError() of the calling thread holds a Win32/WinHTTP error number. Nothing
// throws.
//
// Transfers: the request goes out, and the connection is made, in receiveResponse(),
// once the whole body announced by sendRequest() has been written. TLS peers are always
// verified (certificate chain and host name) against the system trust store plus the
// PEM certificates of the file named by env QOR_CA_BUNDLE when it is set; a bundle that
// cannot be read fails the request. Time limits follow WinHTTP's defaults: 60 s to
// connect, and a transfer that moves no byte for 30 s fails with kErrorTimeout. The
// session's proxy setting follows the environment's proxy variables (http_proxy,
// https_proxy, no_proxy), the system default here. Redirects are not followed: a 3xx
// answer is the response.
//
// Thread safety: one request handle is used by one thread at a time; different
// handles may be used from any threads.

#include <cstdint>
#include <string_view>

#include "platform/winerr/winerr.h"

namespace qor::winhttp {

struct Object;
using Handle = Object*;

// Error numbers, as the Win32 and WinHTTP headers define them.
constexpr uint32_t kErrorInvalidHandle = winerr::InvalidHandle;
constexpr uint32_t kErrorNotEnoughMemory = winerr::NotEnoughMemory;
constexpr uint32_t kErrorInvalidParameter = winerr::InvalidParameter;
constexpr uint32_t kErrorInsufficientBuffer = winerr::InsufficientBuffer;
constexpr uint32_t kErrorTimeout = winerr::HttpTimeout;
constexpr uint32_t kErrorInternalError = winerr::HttpInternalError;
constexpr uint32_t kErrorInvalidUrl = winerr::HttpInvalidUrl;
constexpr uint32_t kErrorUnrecognizedScheme = winerr::HttpUnrecognizedScheme;
constexpr uint32_t kErrorNameNotResolved = winerr::HttpNameNotResolved;
constexpr uint32_t kErrorIncorrectHandleType = winerr::HttpIncorrectHandleType;
constexpr uint32_t kErrorIncorrectHandleState = winerr::HttpIncorrectHandleState;
constexpr uint32_t kErrorCannotConnect = winerr::HttpCannotConnect;
constexpr uint32_t kErrorConnectionError = winerr::HttpConnectionError;
constexpr uint32_t kErrorInvalidServerResponse = winerr::HttpInvalidServerResponse;
constexpr uint32_t kErrorInvalidHeader = winerr::HttpInvalidHeader;
constexpr uint32_t kErrorSecureFailure = winerr::HttpSecureFailure;

enum class AccessType {
    DefaultProxy,  // the system's proxy settings
    NoProxy,       // always connect directly
};

// Port 0: the scheme's default (80 for http, 443 for https).
constexpr uint16_t kDefaultPort = 0;
// openRequest flag: https instead of http.
constexpr uint32_t kFlagSecure = 0x00800000;

// The error number of this thread's last failed call.
uint32_t lastError();

// A session sending `agent` as the User-Agent.
Handle open(std::u16string_view agent, AccessType access);

// A connection to `server` (a host name, an IPv4 address, or an IPv6 address with or
// without brackets; no port, user or path part) on `port`. An empty or malformed
// server name: kErrorInvalidUrl.
Handle connect(Handle session, std::u16string_view server, uint16_t port);

// A request on a connection: `verb` ("GET", "PUT", ...) for `path` (begins with "/", may
// carry a query), HTTP/1.1, no referrer, no accept types. `flags`: kFlagSecure or 0.
// A path with blanks or control characters: kErrorInvalidUrl.
Handle openRequest(Handle connection, std::u16string_view verb, std::u16string_view path,
                   uint32_t flags);

// Adds header lines ("Name: value", several separated by CRLF). A line without a name
// and ":" gives kErrorInvalidHeader and adds nothing. Only before sendRequest().
[[nodiscard]] bool addRequestHeaders(Handle request, std::u16string_view headers);

// Announces the request with optional extra header lines, the body's total length in
// bytes, and its first `optionalLength` bytes (may be 0). The rest of the body follows
// through writeData(). Once per request.
[[nodiscard]] bool sendRequest(Handle request, std::u16string_view headers, const void* optional,
                               uint32_t optionalLength, uint32_t totalLength);

// Appends body bytes after sendRequest(); more than the announced total:
// kErrorInvalidParameter. Stores the bytes taken in `written`.
[[nodiscard]] bool writeData(Handle request, const void* data, uint32_t length, uint32_t* written);

// Sends the request and waits until the response's status and headers have arrived (or
// the transfer failed). Before the whole announced body was written:
// kErrorIncorrectHandleState.
[[nodiscard]] bool receiveResponse(Handle request);

// The final response's status code, after receiveResponse().
[[nodiscard]] bool queryStatusCode(Handle request, uint32_t* status);

// The final response's status line and header lines as UTF-16, each ended by CRLF,
// followed by one more CRLF, and a terminating NUL. `bufferBytes` gives the buffer's
// size in bytes; on success it receives the bytes stored without the NUL. A null
// buffer or one too small: kErrorInsufficientBuffer, and `bufferBytes` receives the
// size needed, NUL included.
[[nodiscard]] bool queryRawHeaders(Handle request, char16_t* buffer, uint32_t* bufferBytes);

// Waits for body bytes and stores how many can be read at once without waiting: the
// rest of the piece that arrived last. 0 means the body has ended. A transfer that
// broke off fails with its error (for example kErrorConnectionError).
[[nodiscard]] bool queryDataAvailable(Handle request, uint32_t* available);

// Reads up to `toRead` body bytes; waits for a piece when none is buffered. `read`
// receives the count, 0 at the end of the body.
[[nodiscard]] bool readData(Handle request, void* buffer, uint32_t toRead, uint32_t* read);

// Closes a handle; a request still transferring is aborted.
[[nodiscard]] bool closeHandle(Handle handle);

}  // namespace qor::winhttp
