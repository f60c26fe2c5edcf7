#include "platform/curl/secure_transfer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace qor {
namespace {

curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURLcode refuseUnreadableBundle(CURL*, void*, void*) { return CURLE_SSL_CACERT_BADFILE; }

// False for anything but a readable regular file.
bool readWholeFile(const char* path, std::string* out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[16384];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Sets the system bundle joined with `extraPath` as the CA blob; false when `extraPath`
// cannot be read.
bool setJoinedBundle(CURL* curl, const char* extraPath, CURLcode* code) {
    static std::mutex mutex;
    static std::string cachedPath;
    static std::string cachedBundle;
    std::lock_guard<std::mutex> lock(mutex);
    if (cachedPath != extraPath) {
        std::string added;
        if (!readWholeFile(extraPath, &added)) {
            cachedPath.clear();
            cachedBundle.clear();
            return false;
        }
        std::string joined;
        char* systemFile = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &systemFile) == CURLE_OK && systemFile) {
            if (!readWholeFile(systemFile, &joined)) joined.clear();
        }
        joined += '\n';
        joined += added;
        cachedBundle.swap(joined);
        cachedPath = extraPath;
    }
    curl_blob blob{cachedBundle.data(), cachedBundle.size(), CURL_BLOB_COPY};
    *code = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    return true;
}

}  // namespace

CURLcode setSecureTransferOptions(CURL* curl) {
    if (!curl) return CURLE_BAD_FUNCTION_ARGUMENT;
    CURLcode code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
    if (code != CURLE_OK) return code;
    const char* extra = std::getenv("QOR_CA_BUNDLE");
    if (!extra || !*extra) return CURLE_OK;
    if (!setJoinedBundle(curl, extra, &code)) {
        // The failure belongs to TLS connections only, as a bad CA file would.
        code = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, refuseUnreadableBundle);
    }
    return code;
}

}  // namespace qor
