#pragma once
// The connection handed out by the service exports and the server object it
// owns: the service's base URLs, the bound session and the creation flags.

#include <json/json.h>

#include <memory>
#include <string>

#include "sds/include/sds/sds.h"

namespace sds {

// Service calls. Out-texts are library strings (SDFreeWchar); out-pointers
// are set only on success.
class ISDServer {
public:
    virtual ~ISDServer() = default;
    [[nodiscard]] virtual int Signin(const char16_t* account, const char16_t* password, char16_t** sessionId) = 0;
    [[nodiscard]] virtual int RegisterDocument(const char16_t* docSecretKey, const char16_t* docSign,
                                               const char16_t* docName, const char16_t* extDataSign,
                                               char16_t** docEncData, char16_t** offlineDocEncData,
                                               char16_t** goldenKeyEncData, char16_t** docGuid, int* docId) = 0;
    [[nodiscard]] virtual int Exchange(const char16_t* docGuid, const char16_t* docEncData, const char16_t* docSign,
                                       char16_t** docSecretKey, int* docId) = 0;
    [[nodiscard]] virtual int FetchPermissions(int docId, ISDDocumentPermissions** out) = 0;
    [[nodiscard]] virtual int FetchMyPermissions(int docId, tagSDDocumentPermission* out) = 0;
    [[nodiscard]] virtual int PushPermissions(int docId, ISDDocumentPermissions* perms) = 0;
    [[nodiscard]] virtual int SaveDocument(const char16_t* docEncData, const char16_t* docGuid, const char16_t* docName,
                                           const char16_t* docNewSign, const char16_t* docOldSign,
                                           const char16_t* docSecretKey, const char16_t* extDataNewSign,
                                           const char16_t* extDataSign, bool modifyRights,
                                           const char16_t* offlineDocEncData, char16_t** newDocEncData,
                                           char16_t** newOfflineDocEncData, char16_t** goldenKeyEncData,
                                           char16_t** newDocGuid, int* docId) = 0;
};

// The server object: the service's base URLs, the bound session and the
// creation flags, and the service calls. Argument errors (SD_E_InvalidParameter) and a
// missing session (SD_E_Session_Invalid) are answered before any request. Out-values
// are written only when the whole call succeeds.
class SDWindowsOnlineServer : public ISDServer {
public:
    // Request methods.
    enum Method { kPost = 0, kGet = 1, kPut = 2, kPostForm = 3, kDelete = 4 };

    SDWindowsOnlineServer(std::u16string docServer, std::u16string accountServer, int flags);

    void BindSession(const std::u16string& session) { session_ = session; }
    const std::u16string& session() const { return session_; }
    const std::u16string& docServer() const { return docServer_; }
    const std::u16string& accountServer() const { return accountServer_; }
    int flags() const { return flags_; }

    [[nodiscard]] int Signin(const char16_t* account, const char16_t* password, char16_t** sessionId) override;
    [[nodiscard]] int RegisterDocument(const char16_t* docSecretKey, const char16_t* docSign, const char16_t* docName,
                                       const char16_t* extDataSign, char16_t** docEncData, char16_t** offlineDocEncData,
                                       char16_t** goldenKeyEncData, char16_t** docGuid, int* docId) override;
    [[nodiscard]] int Exchange(const char16_t* docGuid, const char16_t* docEncData, const char16_t* docSign,
                               char16_t** docSecretKey, int* docId) override;
    [[nodiscard]] int FetchPermissions(int docId, ISDDocumentPermissions** out) override;
    [[nodiscard]] int FetchMyPermissions(int docId, tagSDDocumentPermission* out) override;
    [[nodiscard]] int PushPermissions(int docId, ISDDocumentPermissions* perms) override;
    [[nodiscard]] int SaveDocument(const char16_t* docEncData, const char16_t* docGuid, const char16_t* docName,
                                   const char16_t* docNewSign, const char16_t* docOldSign, const char16_t* docSecretKey,
                                   const char16_t* extDataNewSign, const char16_t* extDataSign, bool modifyRights,
                                   const char16_t* offlineDocEncData, char16_t** newDocEncData,
                                   char16_t** newOfflineDocEncData, char16_t** goldenKeyEncData, char16_t** newDocGuid,
                                   int* docId) override;

    // One service request: the session cookie, the body written compactly with
    // sorted keys and a line feed (not sent with GET), the "QOR-2:" signature
    // when `sign`. 0 when the transfer completed with a status of 200 to 300;
    // otherwise the reply's code mapped by ServerCodeToErrorCode (6003 when the
    // request could not be signed). A non-empty reply body is parsed into
    // *reply (left as it was when it is not JSON).
    [[nodiscard]] int Request(const std::string& url, const Json::Value& body, Method method, Json::Value* reply,
                              bool sign);

private:
    std::string docUrl(const std::string& path) const;

    std::u16string docServer_;
    std::u16string accountServer_;
    std::u16string session_;
    int flags_;
};

// SD_E_AuthError, SD_E_NoReadPermission, SD_E_ParamFormatError, SD_E_DocumentNotExist,
// SD_E_InvalidEncData for the reply codes 400000, 400003, 410000, 410001, 410002;
// SD_E_ServerAccessError for any other code and for a reply without an integer "code".
[[nodiscard]] int ServerCodeToErrorCode(const Json::Value& reply);

// The compact request form of a body: sorted keys, no spaces, UTF-8, "\n" at the end.
std::string WriteRequestBody(const Json::Value& body);

class SDWindowsOnlineServerConnect : public ISDServerConnect {
public:
    // isJson: url is JSON whose string members "securitydoc_server" and
    // "account_server" give the two base URLs; otherwise url is the
    // security-document base. Malformed JSON leaves both empty.
    SDWindowsOnlineServerConnect(const char16_t* url, unsigned int flags, bool isJson);

    int GetFlags() override;
    [[nodiscard]] int BindSession(const char16_t* sessionId) override;
    int Close() override;

    SDWindowsOnlineServer* server() { return server_.get(); }

private:
    std::unique_ptr<SDWindowsOnlineServer> server_;
};

// The server object behind a connection handed out by this library; null for
// a null or foreign connection or one without a server object.
SDWindowsOnlineServer* ServerOf(ISDServerConnect* conn);

}  // namespace sds
