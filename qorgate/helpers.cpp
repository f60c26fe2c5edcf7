/*
 * Gives the library its log, its registry text values and a few text conversions. The registry
 * calls work on their own copy of the full path and cut it from both ends, root first and then
 * value name; what is left between them is the key handed to the store. A registry failure ends as
 * one log line and a returned number. The log path is the one piece of state kept between calls.
 */
#include "qorgate/helpers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <ctime>

#include "platform/folders/folders.h"
#include "platform/text/text.h"

namespace qorgate {
namespace {

// A function-local static is initialized once even when several threads log their first line
// together. An empty path is kept like any other, so logging then stays off until the process
// ends.
const std::string& logPath() {
    static const std::string path = [] {
        std::string folder = qor::specialFolder(qor::SpecialFolder::LocalAppData);
        return folder.empty() ? std::string() : folder + "/qorwork/qorgate.log";
    }();
    return path;
}

void logFailure(const char* what, int result) {
    WriteLogA(std::string(what) + " result=" + std::to_string(result));
}

}  // namespace

void WriteLogA(std::string_view message) {
    const std::string& path = logPath();
    if (path.empty()) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Starts as an empty text, so a failed localtime_r still leaves a usable line, only without
    // its time.
    char stamp[32] = "";
    if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d %H:%M:%S", &local);
    std::string line = "[qorgate]" + std::string(stamp) + " " + qor::oneLogLine(AnsiToUtf8(message)) + "\n";
    // Mode 0600 lets only the owner read a newly created log; O_CLOEXEC keeps the descriptor out
    // of programs the host process executes meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;  // a line that cannot be written is dropped
    ::close(fd);
}

void WriteLog(std::u16string_view message) { WriteLogA(qor::u8(message)); }

std::optional<qor::reg::Hive> ParseRootKey(std::u16string* path) {
    size_t slash = path->find(u'\\');
    std::u16string root = path->substr(0, slash);
    // With "HKCU\A\v" the backslash is at 4, so five characters go and "A\v" stays.
    path->erase(0, slash == std::u16string::npos ? path->size() : slash + 1);
    qor::reg::Hive hive;
    if (slash == std::u16string::npos || qor::reg::parseHive(root, &hive) != 0) return std::nullopt;
    return hive;
}

std::u16string SplitValueName(std::u16string* path) {
    // Searches from the end because the key path has backslashes of its own: "A\B\v" gives the
    // name "v" and leaves "A\B".
    size_t slash = path->rfind(u'\\');
    if (slash == std::u16string::npos) {
        path->clear();
        return std::u16string();
    }
    std::u16string name = path->substr(slash + 1);
    path->erase(slash);
    return name;
}

int ReadStr(std::u16string_view path, char16_t* buffer, size_t capacity, bool wholeKey) {
    std::u16string key(path);
    std::optional<qor::reg::Hive> hive = ParseRootKey(&key);
    std::u16string name = wholeKey ? std::u16string() : SplitValueName(&key);
    int rc = hive ? qor::reg::openKey(*hive, key) : kErrorInvalidHandle;
    if (rc != 0) {
        logFailure("ReadStr: Fail to exec RegOpenKeyExw.", rc);
        return rc;
    }
    qor::reg::Value value;
    // The buffer is checked only after the key was opened, so a missing key is reported first even
    // when the buffer is null.
    rc = (!buffer || capacity == 0) ? qor::reg::kErrorInvalidParameter
                                    : qor::reg::getValue(*hive, key, name, &value);
    std::u16string text;
    if (rc == 0) {
        text = qor::reg::stringFromBytes(value.data);
        // Equality fails too, because the NUL needs a unit: a capacity of 1024 takes at most 1023
        // units of text. The buffer stays untouched on failure.
        if (text.size() >= capacity) rc = kErrorMoreData;
    }
    if (rc != 0) {
        logFailure("ReadStr: Fail to exec RegQueryValueExW.", rc);
        return rc;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = u'\0';
    return 0;
}

int WriteStr(std::u16string_view path, std::u16string_view text) {
    std::u16string key(path);
    std::optional<qor::reg::Hive> hive = ParseRootKey(&key);
    std::u16string name = SplitValueName(&key);
    int rc = hive ? qor::reg::createKey(*hive, key) : kErrorInvalidHandle;
    if (rc != 0) {
        logFailure("WriteStr: Fail to exec RegCreateKeyExW.", rc);
        return rc;
    }
    rc = qor::reg::setString(*hive, key, name, text);
    if (rc != 0) logFailure("WriteStr: Fail to exec RegSetValueExW.", rc);
    return rc;
}

std::string Md5Hex(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // An empty text, not 32 digits, tells the caller that the digest could not be computed.
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return std::string();
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xA7 becomes "a", then "7".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::string AnsiToUtf8(std::string_view text) { return qor::u8(qor::u16(text)); }

// Neighbouring separators give empty pieces: "a//b" cut at "/" yields "a", "" and "b". Even an
// empty text yields one empty piece, so callers may use front() without a check.
std::vector<std::string> SplitString(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

}  // namespace qorgate
