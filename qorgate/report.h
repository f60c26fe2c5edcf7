#pragma once
// The installation report request: PUT <scheme>://<server>/logclient/v1/companies/
// <company id>/client_installation with a JSON body, accepted when the reply is a JSON
// object whose "code" is the integer 0.

#include <string_view>

namespace qorgate {

// Results of `ReportInstallation`.
constexpr int kReportAccepted = 0;
constexpr int kReportBadHost = 1;        // logged "option host error!"
constexpr int kReportRequestFailed = 2;  // logged "put request error:<WinHTTP error>"
constexpr int kReportRejected = 3;       // the reply is not an object with "code" 0

// The largest reply read; a longer one is judged by its first bytes.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// Sends `body` (UTF-8 JSON, unchanged) for `companyId` (decimal text). `host` is
// "<scheme>://<server>[/...]": split at "/", it needs at least three parts; the third is
// the server, with an optional ":port" (or "[IPv6]:port"), else the scheme's default
// port; the scheme "https" (exactly) means TLS, anything else plain HTTP. The whole
// reply is read, however many pieces it arrives in, before it is judged. Blocks until
// the exchange ends; logs its steps.
int ReportInstallation(std::string_view body, std::string_view companyId, std::string_view host);

}  // namespace qorgate
