// The nine login-hook exports. Only AfterLogin and OnUnistall do work.

#include "qorgate/qorgate.h"

// Carries a login from the client's buffer to the report service on a detached worker thread.
// AfterLogin copies the text and returns; the worker parses it, looks up the user's marker in the
// registry, sends the report unless the marker reads "1", and writes the marker once the service
// has accepted. The markers are what one login leaves behind for the next, and OnUnistall deletes
// the key that holds them.
#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "qorgate/helpers.h"
#include "qorgate/report.h"

// Keeps the hooks visible to a lookup by name even when the library is built with hidden symbols
// as the default.
#define QORGATE_EXPORT __attribute__((visibility("default")))

namespace qorgate {
namespace {

// Has no root name, because deleteTree() takes the hive as a separate argument; reportOnce() puts
// the root in front for the path-based helpers.
constexpr char16_t kReportKey[] = u"Software\\Marbrook\\QorWork\\report";

// The defaults double as the result for unreadable JSON: parseLogin() then returns them unchanged.
struct Login {
    int64_t userId = 0;
    int64_t companyId = 0;
    std::string version;
    std::string host;
};

// The login JSON arrives as UTF-16 and is parsed as UTF-8, the system's 8-bit code page
// here, so no character of "version" is lost.
Login parseLogin(const std::u16string& text) {
    Login login;
    rapidjson::Document doc;
    doc.Parse(qor::u8(text));
    if (doc.HasParseError() || !doc.IsObject()) return login;
    auto number = [&doc](const char* name) {
        auto it = doc.FindMember(name);
        // Only a JSON integer that fits 64 bits counts; 7.5 or the text "7" gives 0.
        return it != doc.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
    };
    auto string = [&doc](const char* name) {
        auto it = doc.FindMember(name);
        // Passing the length keeps a NUL inside the text from cutting it short.
        return it != doc.MemberEnd() && it->value.IsString()
                   ? std::string(it->value.GetString(), it->value.GetStringLength())
                   : std::string();
    };
    login.userId = number("user_id");
    login.companyId = number("company_id");
    login.version = string("version");
    login.host = string("host");
    return login;
}

std::string computerName() {
    char name[1024] = "";
    // One byte less than the array is offered, so the last byte keeps its initial zero and the
    // name is terminated even if it was truncated.
    if (gethostname(name, sizeof name - 1) != 0) {
        WriteLogA("getComputerName error!");
        return "Unknown computer name";
    }
    return AnsiToUtf8(name);
}

// {"user_id":U,"company_id":C,"version":"V","computer_name":"N"}, texts escaped.
std::string reportBody(const Login& login, const std::string& computer) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.StartObject();
    writer.Key("user_id");
    writer.Int64(login.userId);
    writer.Key("company_id");
    writer.Int64(login.companyId);
    writer.Key("version");
    writer.String(login.version);
    writer.Key("computer_name");
    writer.String(computer);
    writer.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

void reportOnce(const std::u16string& text) {
    Login login = parseLogin(text);
    // The value name is the MD5 of the decimal user id alone, so for user 42 it is the digest of
    // "42". A new version or company for the same user does not lead to another report.
    std::u16string marker = u"HKEY_CURRENT_USER\\" + std::u16string(kReportKey) + u"\\" +
                            qor::u16(Md5Hex(std::to_string(login.userId)));
    char16_t value[1024];
    // A marker that cannot be read, for whatever reason, counts as not yet reported.
    if (ReadStr(marker, value, 1024, false) == 0 && std::u16string_view(value) == u"1") return;

    std::string body = reportBody(login, computerName());
    if (ReportInstallation(body, std::to_string(login.companyId), login.host) != kReportAccepted) {
        WriteLogA("report pc user installation failed!");
        return;
    }
    // Written only after acceptance, so a failed report is tried again at the user's next login.
    // If this write fails, the next login reports once more.
    if (WriteStr(marker, u"1") != 0) WriteLogA("write registry error!");
}

void AfterLoginThread(std::u16string text) {
    // An exception leaving a thread's function would call std::terminate and take the client
    // process down, so everything is caught here.
    try {
        reportOnce(text);
    } catch (const std::exception& e) {
        WriteLogA(std::string("AfterLogin: report aborted: ") + e.what());
    } catch (...) {
        WriteLogA("AfterLogin: report aborted");
    }
}

// The caller's text up to its NUL, at most `capacity` units.
std::u16string copyText(const char16_t* json, int capacity) {
    // The capacity is signed; ruling out 0 and below first keeps the cast to size_t from turning a
    // negative value into a huge limit.
    if (!json || capacity <= 0) return std::u16string();
    size_t length = 0;
    while (length < size_t(capacity) && json[length] != u'\0') ++length;
    return std::u16string(json, length);
}

}  // namespace
}  // namespace qorgate

extern "C" {

QORGATE_EXPORT int AfterLogin(char16_t* json, int capacity) {
    try {
        // copyText() runs on the caller's thread before the worker starts, so the client may reuse
        // its buffer as soon as the hook returns. Both the copy and the thread's creation can
        // throw, hence the handler.
        std::thread(qorgate::AfterLoginThread, qorgate::copyText(json, capacity)).detach();
    } catch (const std::exception& e) {
        qorgate::WriteLogA(std::string("AfterLogin: cannot start the report: ") + e.what());
    }
    return 0;
}

// A failed deletion is only logged; the client gets 0 either way.
QORGATE_EXPORT int OnUnistall(char16_t*, int) {
    int rc = qor::reg::deleteTree(qor::reg::Hive::CurrentUser, qorgate::kReportKey);
    if (rc != 0) {
        qorgate::WriteLogA("OnUnistall: Fail to delete the report key. result=" + std::to_string(rc));
    }
    return 0;
}

// The hooks this library has no work for.
static int succeed(char16_t*, int) { return 0; }

// This hook and the six below ignore both arguments, so a null buffer does no harm.
QORGATE_EXPORT int AfterLogout(char16_t* json, int capacity) { return succeed(json, capacity); }
QORGATE_EXPORT int AutoLogin(char16_t* json, int capacity) { return succeed(json, capacity); }
QORGATE_EXPORT int AutoLoginFailed(char16_t* json, int capacity) { return succeed(json, capacity); }
QORGATE_EXPORT int BeforeLogin(char16_t* json, int capacity) { return succeed(json, capacity); }
QORGATE_EXPORT int BeforeLogout(char16_t* json, int capacity) { return succeed(json, capacity); }
QORGATE_EXPORT int OnInstall(char16_t* json, int capacity) { return succeed(json, capacity); }
QORGATE_EXPORT int ReadTokenInfo(char16_t* json, int capacity) { return succeed(json, capacity); }

}  // extern "C"
