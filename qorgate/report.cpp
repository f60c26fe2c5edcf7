/*
 * Sends one installation report as a PUT request and judges the JSON answer. The host text is cut
 * at its slashes into scheme and server; session, connection and request are then opened one from
 * the other, and a null at one step carries through to the last, so one check covers all three.
 * The order is fixed: headers, announced length, body, response, and only then the reply's bytes.
 * Nothing is kept between calls.
 */
#include "qorgate/report.h"

#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "platform/winhttp/winhttp.h"
#include "qorgate/helpers.h"

namespace qorgate {
namespace {

namespace http = qor::winhttp;

// unique_ptr calls this only for a non-null handle, so an open that failed is never passed to
// closeHandle().
struct HandleCloser {
    void operator()(http::Object* handle) const { (void)http::closeHandle(handle); }
};
using Owned = std::unique_ptr<http::Object, HandleCloser>;

// Splits "server", "server:port", "[v6]" or "[v6]:port". A bare IPv6 address (two or
// more ":") has no port. False for a port that is not 1..65535.
bool splitServer(const std::string& text, std::string* server, uint16_t* port) {
    std::string portText;
    size_t close = text.rfind(']');
    size_t colon = text.rfind(':');
    // With "[::1]:8443" the bracket closes at 4: the server is "[::1]", brackets kept, and the
    // rest ":8443" gives the port. Taking this case first keeps the colons inside the brackets
    // from being counted.
    if (!text.empty() && text.front() == '[' && close != std::string::npos) {
        *server = text.substr(0, close + 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        portText = rest.empty() ? rest : rest.substr(1);
    } else if (colon != std::string::npos && text.find(':') == colon) {
        *server = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        *server = text;
    }
    *port = http::kDefaultPort;
    // "server" and "server:" both end here with the scheme's default port.
    if (portText.empty()) return true;
    // The length limit keeps std::stoi within range, 99999 at most; the digit test refuses signs
    // and blanks, which std::stoi would accept.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) return false;
    int number = std::stoi(portText);
    // Five digits can still be too large, as 65536 is. 0 is refused because it would mean the
    // default port.
    if (number < 1 || number > 65535) return false;
    *port = static_cast<uint16_t>(number);
    return true;
}

// Reads the whole body, piece by piece, up to kMaxReplyBytes.
std::string readReply(http::Handle request) {
    std::string reply;
    while (reply.size() < kMaxReplyBytes) {
        uint32_t available = 0;
        // An error ends the loop just as the end of the body does; what arrived so far is returned
        // and left to accepted() to judge.
        if (!http::queryDataAvailable(request, &available) || available == 0) break;
        size_t offset = reply.size();
        // Grows the text before reading so that the bytes land directly in it, and never beyond
        // kMaxReplyBytes.
        reply.resize(offset + std::min<size_t>(available, kMaxReplyBytes - offset));
        uint32_t read = 0;
        if (!http::readData(request, reply.data() + offset, uint32_t(reply.size() - offset), &read)) read = 0;
        // Cuts off the part that was not filled; after a failed read that is the whole new piece.
        reply.resize(offset + read);
        if (read == 0) break;
    }
    return reply;
}

bool accepted(const std::string& reply) {
    rapidjson::Document doc;
    // Bytes after the first complete value do not matter.
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(reply.c_str(), reply.size());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    WriteLogA("response: " + reply);
    auto code = doc.FindMember("code");
    // A missing "code", or one given as the text "0", is a refusal.
    return code != doc.MemberEnd() && code->value.IsInt64() && code->value.GetInt64() == 0;
}

}  // namespace

int ReportInstallation(std::string_view body, std::string_view companyId, std::string_view host) {
    std::vector<std::string> parts = SplitString(host, '/');
    std::string server;
    uint16_t port = http::kDefaultPort;
    if (parts.size() < 3 || !splitServer(parts[2], &server, &port)) {
        WriteLogA("option host error!");
        return kReportBadHost;
    }
    // The first piece still carries its colon, which the second split removes.
    bool secure = SplitString(parts[0], ':').front() == "https";
    WriteLogA(secure ? "WINHTTP_FLAG: use https" : "WINHTTP_FLAG: use http");

    std::u16string path = qor::u16("/logclient/v1/companies/" + std::string(companyId) + "/client_installation");
    Owned session(http::open(u"Dravin Program/1.0", http::AccessType::DefaultProxy));
    Owned connection(session ? http::connect(session.get(), qor::u16(server), port) : nullptr);
    Owned request(connection ? http::openRequest(connection.get(), u"PUT", path, secure ? http::kFlagSecure : 0)
                             : nullptr);
    // The request takes 32-bit lengths; without this check the casts below would cut a larger
    // size. No call has failed here, so the number is given directly instead of through
    // lastError().
    if (body.size() > UINT32_MAX) {
        WriteLogA("put request error:" + std::to_string(http::kErrorInvalidParameter));
        return kReportRequestFailed;
    }
    uint32_t written = 0;
    // The chain stops at the first failure, so lastError() below belongs to the step that failed.
    // The body goes out in one piece of exactly the announced length.
    bool sent = request &&
                http::addRequestHeaders(request.get(), u"Content-Type: application/json") &&
                http::sendRequest(request.get(), u"", nullptr, 0, uint32_t(body.size())) &&
                http::writeData(request.get(), body.data(), uint32_t(body.size()), &written) &&
                http::receiveResponse(request.get());
    if (!sent) {
        WriteLogA("put request error:" + std::to_string(http::lastError()));
        return kReportRequestFailed;
    }

    uint32_t headerBytes = 0;
    // Without a buffer the query fails by design, giving the size it needs.
    (void)http::queryRawHeaders(request.get(), nullptr, &headerBytes);
    // The extra unit keeps the buffer non-empty even if no size came back: 300 bytes make 151
    // units. The outcome decides only about a log line, not about the report.
    std::u16string headers(headerBytes / sizeof(char16_t) + 1, u'\0');
    headerBytes = uint32_t(headers.size() * sizeof(char16_t));
    if (http::queryRawHeaders(request.get(), headers.data(), &headerBytes)) WriteLogA("Header contents: true");

    // The HTTP status is not consulted; the "code" in the reply decides.
    if (!accepted(readReply(request.get()))) return kReportRejected;
    WriteLogA("installation report sucessfully!");
    return kReportAccepted;
}

}  // namespace qorgate
