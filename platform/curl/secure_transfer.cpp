#include "platform/curl/secure_transfer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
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

// The trust of the process when QOR_CA_BUNDLE is set: the system bundle and that file,
// parsed once into one store that every TLS context shares (each new connection would
// otherwise parse the whole system bundle again). Rebuilt when the variable names
// another file; null when that file cannot be read.
X509_STORE* sharedStore(CURL* curl, const char* extraPath) {
    static std::mutex mutex;
    static std::string cachedPath;
    static X509_STORE* cached = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (cached && cachedPath == extraPath) return cached;
    if (cached) X509_STORE_free(cached);  // contexts made with it hold their own reference
    cached = nullptr;
    cachedPath.clear();
    struct stat info {};
    if (::stat(extraPath, &info) != 0 || !S_ISREG(info.st_mode) || ::access(extraPath, R_OK) != 0) {
        return nullptr;
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // A readable file without certificates adds nothing (its peers fail verification).
    X509_STORE_load_file(store, extraPath);
    char* systemFile = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &systemFile) == CURLE_OK && systemFile) {
        X509_STORE_load_file(store, systemFile);
    }
    ERR_clear_error();
    cached = store;
    cachedPath = extraPath;
    return cached;
}

CURLcode useSharedStore(CURL*, void* sslContext, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
    return CURLE_OK;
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
    X509_STORE* store = sharedStore(curl, extra);
    if (!store) {
        // The failure belongs to TLS connections only, as a bad CA file would.
        return curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, refuseUnreadableBundle);
    }
    // The library loads no file of its own: the shared store is the whole trust.
    code = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
    if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, useSharedStore);
    return code;
}

}  // namespace qor
