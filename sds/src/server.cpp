#include "sds/src/server.h"

#include <json/json.h>

#include <sstream>

#include "sds/src/helpers.h"

namespace sds {

SDWindowsOnlineServer::SDWindowsOnlineServer(std::u16string docServer, std::u16string accountServer, int flags)
    : docServer_(std::move(docServer)), accountServer_(std::move(accountServer)), flags_(flags) {}

int SDWindowsOnlineServer::sessionCall() const { return session_.empty() ? SD_E_Session_Invalid : SD_E_NotImplemented; }

int SDWindowsOnlineServer::Signin(const char16_t*, const char16_t*, char16_t**) { return SD_E_NotImplemented; }

int SDWindowsOnlineServer::RegisterDocument(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                                            char16_t**, char16_t**, char16_t**, char16_t**, int*) {
    return sessionCall();
}

int SDWindowsOnlineServer::Exchange(const char16_t*, const char16_t*, const char16_t*, char16_t**, int*) {
    return sessionCall();
}

int SDWindowsOnlineServer::FetchPermissions(int, ISDDocumentPermissions**) { return sessionCall(); }
int SDWindowsOnlineServer::FetchMyPermissions(int, tagSDDocumentPermission*) { return sessionCall(); }
int SDWindowsOnlineServer::PushPermissions(int, ISDDocumentPermissions*) { return sessionCall(); }

int SDWindowsOnlineServer::SaveDocument(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                                        const char16_t*, const char16_t*, const char16_t*, const char16_t*, bool,
                                        const char16_t*, char16_t**, char16_t**, char16_t**, char16_t**, int*) {
    return sessionCall();
}

namespace {

std::u16string stringMember(const Json::Value& root, const char* name) {
    const Json::Value& v = root[name];
    return v.isString() ? Utf8ToWide(v.asString()) : std::u16string();
}

}  // namespace

SDWindowsOnlineServerConnect::SDWindowsOnlineServerConnect(const char16_t* url, unsigned int flags, bool isJson) {
    std::u16string docServer;
    std::u16string accountServer;
    if (!isJson) {
        docServer = WideOrEmpty(url);
    } else {
        Json::CharReaderBuilder builder;
        Json::Value root;
        std::string errors;
        std::istringstream in(WideToUtf8(url));
        try {
            if (Json::parseFromStream(builder, in, &root, &errors) && root.isObject()) {
                docServer = stringMember(root, "securitydoc_server");
                accountServer = stringMember(root, "account_server");
            }
        } catch (const Json::Exception&) {
            docServer.clear();
            accountServer.clear();
        }
    }
    server_ = std::make_unique<SDWindowsOnlineServer>(std::move(docServer), std::move(accountServer),
                                                      static_cast<int>(flags));
}

int SDWindowsOnlineServerConnect::GetFlags() { return server_ ? server_->flags() : -1; }

int SDWindowsOnlineServerConnect::BindSession(const char16_t* sessionId) {
    if (!sessionId) return SD_E_InvalidParameter;
    if (!server_) return SD_E_UnknowError;
    server_->BindSession(sessionId);
    return SD_OK;
}

int SDWindowsOnlineServerConnect::Close() { return SD_E_NotImplemented; }

SDWindowsOnlineServer* ServerOf(ISDServerConnect* conn) {
    auto* connection = dynamic_cast<SDWindowsOnlineServerConnect*>(conn);
    return connection ? connection->server() : nullptr;
}

}  // namespace sds
