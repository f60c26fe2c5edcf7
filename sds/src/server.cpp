/*
 * Carries out service calls as HTTP requests with JSON bodies and turns the replies into library
 * strings, ids and permission records. A connection object works out the base URLs and owns one
 * server object, which holds the session that the document calls need. Such a call checks its
 * arguments and session, builds a body, sends it through the shared request routine and then reads
 * the reply's members. Results stay in local holders until the last check has passed, so a failed
 * call leaves the caller's variables alone. Signing in returns a session id without storing it;
 * the id has to be bound before the document calls work.
 */
#include "sds/src/server.h"

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "sds/src/helpers.h"
#include "sds/src/http_request.h"
#include "sds/src/permissions.h"

namespace sds {

namespace {

constexpr char kSessionCookie[] = "qor_sid";

// A library string being filled by a call; freed unless released to the caller.
class OutText {
public:
    ~OutText() { delete[] text_; }
    // 0, 5001 for a member that is missing or not a string, 5002 when the
    // string cannot be allocated.
    int take(const Json::Value& reply, const char* name) {
        // The object test must come first because jsoncpp's find() raises an error on a value that
        // is neither null nor an object, for example a reply that is a bare array.
        const Json::Value* member = reply.isObject() ? reply.find(name, name + std::strlen(name)) : nullptr;
        if (!member || !member->isString()) return SD_E_JsonParameterNotExist;
        // Dropping the earlier string keeps a second take() on the same holder from leaking the
        // first.
        delete[] text_;
        text_ = CopyToWchar(Utf8ToWide(member->asString()));
        return text_ ? SD_OK : SD_E_AllocateWcharError;
    }
    // Hands the string to out (when out is given).
    void release(char16_t** out) {
        // With no receiver the text stays here and the destructor frees it, so callers can release
        // optional results unconditionally.
        if (!out) return;
        *out = text_;
        // Ownership has moved to the caller; without this reset the destructor would free a string
        // the caller still holds. A holder that never took a string hands out null.
        text_ = nullptr;
    }

private:
    char16_t* text_ = nullptr;
};

// Returns a pointer into the reply, valid only while that value lives unchanged. A member that is
// present but JSON null still gives a non-null pointer, which lets callers tell it from an absent
// one.
const Json::Value* member(const Json::Value& reply, const char* name) {
    return reply.isObject() ? reply.find(name, name + std::strlen(name)) : nullptr;
}

// A member that must be a JSON integer within int range.
bool intMember(const Json::Value& reply, const char* name, int* out) {
    const Json::Value* v = member(reply, name);
    // isInt() also checks the range: 3000000000 and the string "7" are both refused, and *out
    // keeps its old value.
    if (!v || !v->isInt()) return false;
    *out = v->asInt();
    return true;
}

// The decimal text of a principal id; false unless it fits a 32-bit record field.
bool parsePrincipalId(const Json::Value& value, int* out) {
    if (!value.isString()) return false;
    const std::string text = value.asString();
    // Eleven characters is the length of "-2147483648", the longest 32-bit value. The limit also
    // keeps the sum below from overflowing, since 99999999999 fits easily in a long long.
    if (text.empty() || text.size() > 11) return false;
    // Skips a leading minus; the next check then refuses a lone "-". A plus sign is not skipped,
    // so "+5" fails the digit test, while "007" passes as 7.
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    long long n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        n = n * 10 + (text[i] - '0');
    }
    if (text[0] == '-') n = -n;
    // The range is tested after the sign is applied because the limits are uneven: "-2147483648"
    // is accepted but "2147483648" is not.
    if (n < INT32_MIN || n > INT32_MAX) return false;
    *out = static_cast<int>(n);
    return true;
}

// One permission record of a reply object; 5001 when a member is missing or
// does not fit the record.
int permissionFrom(const Json::Value& entry, tagSDDocumentPermission* out) {
    const Json::Value* id = member(entry, "principalid");
    const Json::Value* type = member(entry, "principaltype");
    const Json::Value* ops = member(entry, "operationids");
    tagSDDocumentPermission record{};
    // The null tests stand before the dereferences and rely on short-circuit evaluation. The id is
    // parsed into the local record, so a later failure on the type leaves *out untouched.
    if (!id || !type || !ops || !parsePrincipalId(*id, &record.principalId) || !type->isInt()) {
        return SD_E_JsonParameterNotExist;
    }
    record.principalType = type->asInt();
    record.rights = RightsFromOperationIds(*ops);
    *out = record;
    return SD_OK;
}

std::string utf8(const char16_t* text) { return WideToUtf8(text); }

}  // namespace

int ServerCodeToErrorCode(const Json::Value& reply) {
    const Json::Value* code = member(reply, "code");
    // A null reply, which is what remains after an empty or non-JSON body, ends here too, as does
    // a code sent as text such as "400003".
    if (!code || !code->isInt64()) return SD_E_ServerAccessError;
    switch (code->asInt64()) {
        case 400000: return SD_E_AuthError;
        case 400003: return SD_E_NoReadPermission;
        case 410000: return SD_E_ParamFormatError;
        case 410001: return SD_E_DocumentNotExist;
        case 410002: return SD_E_InvalidEncData;
        default: return SD_E_ServerAccessError;
    }
}

// Keys come out sorted because jsoncpp keeps object members in an ordered map. A null value is
// written as {} instead of null. For example, members b=2 and a=1 give {"a":1,"b":2} followed by a
// line feed.
std::string WriteRequestBody(const Json::Value& body) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, body.isNull() ? Json::Value(Json::objectValue) : body) + "\n";
}

SDWindowsOnlineServer::SDWindowsOnlineServer(std::u16string docServer, std::u16string accountServer, int flags)
    : docServer_(std::move(docServer)), accountServer_(std::move(accountServer)), flags_(flags) {}

// Joins the two parts as they are: the paths used here start with a slash, so a base that ends in
// one yields a double slash.
std::string SDWindowsOnlineServer::docUrl(const std::string& path) const { return WideToUtf8String(docServer_) + path; }

// The caller should pass a fresh null reply. It is not cleared here, so a "code" left from an
// earlier call would be mapped as this call's error when the new body is empty or not JSON.
int SDWindowsOnlineServer::Request(const std::string& url, const Json::Value& body, Method method, Json::Value* reply,
                                   bool sign) {
    KHttpRequest request;
    // Set even when no session is bound, as during sign-in, where the cookie value is empty.
    request.SetCookie(kSessionCookie, WideToUtf8String(session_));
    // Serialized once so that the signature covers the very bytes sent as the body; building the
    // text separately for each use would risk a mismatch.
    const std::string text = WriteRequestBody(body);
    if (sign) {
        std::string accessId;
        std::string secret;
        // Without signing settings nothing is sent, and the caller gets the same code as for an
        // unreachable service.
        if (!LoadSigningSettings(&accessId, &secret)) return SD_E_ServerAccessError;
        request.Sign(accessId, secret, text);
    }
    std::string response;
    long status = 0;
    bool completed = false;
    // GET and form POST get no body text; the other methods send the serialized one.
    switch (method) {
        case kPost: completed = request.Post(url, text, &response, &status); break;
        case kGet: completed = request.Get(url, &response, &status); break;
        case kPut: completed = request.CustomRequest("PUT", url, text, &response, &status); break;
        case kPostForm: completed = request.PostForm(url, &response, &status); break;
        case kDelete: completed = request.CustomRequest("DELETE", url, text, &response, &status); break;
    }
    if (!response.empty()) {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> parser(builder.newCharReader());
        Json::Value parsed;
        std::string errors;
        // The reader throws on nesting past its limit: such a reply is not JSON either.
        try {
            // Parses into a separate value and moves it only on success, so half-read content
            // never reaches the caller.
            if (parser->parse(response.data(), response.data() + response.size(), &parsed, &errors)) {
                *reply = std::move(parsed);
            }
        } catch (const Json::Exception&) {
        }
    }
    // The body plays no part in success: a 200 with a non-JSON body returns SD_OK, and the caller
    // then fails with SD_E_JsonParameterNotExist when it looks for its members.
    if (completed && status >= 200 && status <= 300) return SD_OK;
    // Also reached when the transfer itself failed; with no reply to read, the mapping falls back
    // to SD_E_ServerAccessError.
    return ServerCodeToErrorCode(*reply);
}

// The one call that uses the account server and a signed request, and the one that works without a
// bound session. The new id goes only to the caller, who passes it to BindSession.
int SDWindowsOnlineServer::Signin(const char16_t* account, const char16_t* password, char16_t** sessionId) {
    if (!account || !password || !sessionId) return SD_E_InvalidParameter;
    Json::Value body;
    body["account"] = utf8(account);
    body["password"] = utf8(password);
    Json::Value reply;
    int result = Request(WideToUtf8String(accountServer_) + "/api/signin", body, kPost, &reply, true);
    if (result != SD_OK) return result;
    OutText session;
    if ((result = session.take(reply, "qor_sid")) != SD_OK) return result;
    session.release(sessionId);
    return SD_OK;
}

int SDWindowsOnlineServer::RegisterDocument(const char16_t* docSecretKey, const char16_t* docSign,
                                            const char16_t* docName, const char16_t* extDataSign,
                                            char16_t** docEncData, char16_t** offlineDocEncData,
                                            char16_t** goldenKeyEncData, char16_t** docGuid, int* docId) {
    // The offline ticket, golden key ticket and docId receivers are missing from this test because
    // they are optional here, unlike in SaveDocument.
    if (!docSecretKey || !docSign || !docName || !extDataSign || !docEncData || !docGuid) {
        return SD_E_InvalidParameter;
    }
    if (session_.empty()) return SD_E_Session_Invalid;
    Json::Value body;
    body["docsign"] = utf8(docSign);
    body["docsecretkey"] = utf8(docSecretKey);
    body["docname"] = utf8(docName);
    body["extdatasign"] = utf8(extDataSign);
    Json::Value reply;
    int result = Request(docUrl("/api/v4/doc/new"), body, kPost, &reply, false);
    if (result != SD_OK) return result;
    OutText guid, encData, offline, golden;
    int id = 0;
    // Short-circuiting stops at the first failure, so result holds the code of the member that
    // failed.
    if ((result = guid.take(reply, "docguid")) != SD_OK || (result = encData.take(reply, "docencdata")) != SD_OK) {
        return result;
    }
    // An absent member is accepted and yields a null string, but one that is present and not text,
    // including JSON null, fails the call. Without a receiver the member is not looked at.
    if (offlineDocEncData && member(reply, "offlinedocencdata") &&
        (result = offline.take(reply, "offlinedocencdata")) != SD_OK) {
        return result;
    }
    if (goldenKeyEncData && member(reply, "goldenkeyencdata") &&
        (result = golden.take(reply, "goldenkeyencdata")) != SD_OK) {
        return result;
    }
    // The id is demanded only when the caller asked for it.
    if (docId && !intMember(reply, "docid", &id)) return SD_E_JsonParameterNotExist;
    // Nothing below can fail. Any new check belongs above this line, otherwise an error could
    // return with some strings already handed over.
    guid.release(docGuid);
    encData.release(docEncData);
    offline.release(offlineDocEncData);
    golden.release(goldenKeyEncData);
    if (docId) *docId = id;
    return SD_OK;
}

// Trades a document's GUID, ticket and signature for its secret key and id. Both results are
// required, so a reply with a key but no integer "docid" fails and the holder frees the key.
int SDWindowsOnlineServer::Exchange(const char16_t* docGuid, const char16_t* docEncData, const char16_t* docSign,
                                    char16_t** docSecretKey, int* docId) {
    if (!docGuid || !docEncData || !docSign || !docSecretKey || !docId) return SD_E_InvalidParameter;
    if (session_.empty()) return SD_E_Session_Invalid;
    Json::Value body;
    body["docguid"] = utf8(docGuid);
    body["docencdata"] = utf8(docEncData);
    body["docsign"] = utf8(docSign);
    Json::Value reply;
    int result = Request(docUrl("/api/v4/doc/open"), body, kPost, &reply, false);
    if (result != SD_OK) return result;
    OutText key;
    int id = 0;
    if ((result = key.take(reply, "docsecretkey")) != SD_OK) return result;
    if (!intMember(reply, "docid", &id)) return SD_E_JsonParameterNotExist;
    key.release(docSecretKey);
    *docId = id;
    return SD_OK;
}

int SDWindowsOnlineServer::FetchPermissions(int docId, ISDDocumentPermissions** out) {
    if (!out || docId == -1) return SD_E_InvalidParameter;
    if (session_.empty()) return SD_E_Session_Invalid;
    Json::Value reply;
    // The null body is never sent, since this is a GET; the parameters travel in the URL.
    int result = Request(docUrl("/doc/" + std::to_string(docId) + "/rights?offset=-1&limit=-1"), Json::Value(),
                         kGet, &reply, false);
    if (result != SD_OK) return result;
    const Json::Value* rights = member(reply, "docrights");
    // An empty array counts as an error, the same as a missing one, so a caller does not get SD_OK
    // for a document without entries in the reply.
    if (!rights || !rights->isArray() || rights->empty()) return SD_E_JsonParameterNotExist;
    // Owned locally so that the early return on a bad entry frees the records collected so far.
    auto list = std::make_unique<SDDocumentPermissions>();
    for (const Json::Value& entry : *rights) {
        // Null entries are skipped, while any other malformed entry fails the whole call. An array
        // holding nothing but nulls therefore succeeds with an empty list.
        if (entry.isNull()) continue;
        tagSDDocumentPermission record{};
        if ((result = permissionFrom(entry, &record)) != SD_OK) return result;
        list->Add(record.principalType, record.principalId, record.rights);
    }
    *out = list.release();
    return SD_OK;
}

int SDWindowsOnlineServer::FetchMyPermissions(int docId, tagSDDocumentPermission* out) {
    if (!out || docId == -1) return SD_E_InvalidParameter;
    if (session_.empty()) return SD_E_Session_Invalid;
    Json::Value reply;
    int result = Request(docUrl("/doc/" + std::to_string(docId) + "/rights/me"), Json::Value(), kGet, &reply, false);
    // Here the reply object is itself the record, with no "docrights" array around it.
    return result == SD_OK ? permissionFrom(reply, out) : result;
}

int SDWindowsOnlineServer::PushPermissions(int docId, ISDDocumentPermissions* perms) {
    if (!perms || docId == -1) return SD_E_InvalidParameter;
    if (session_.empty()) return SD_E_Session_Invalid;
    Json::Value body(Json::objectValue);
    const int count = perms->GetCount();
    for (int i = 0; i < count; ++i) {
        const tagSDDocumentPermission record = perms->GetAt(i);
        Json::Value entry;
        // The id is sent as decimal text and the type as a number, the same forms that
        // permissionFrom expects when reading.
        entry["principalid"] = std::to_string(record.principalId);
        entry["principaltype"] = record.principalType;
        entry["operationids"] = OperationIdsFromRights(record.rights);
        // The array comes into being with the first append, so a list without records sends {}
        // with no "docrights" member.
        body["docrights"].append(entry);
    }
    Json::Value reply;
    return Request(docUrl("/doc/" + std::to_string(docId) + "/rights"), body, kPut, &reply, false);
}

int SDWindowsOnlineServer::SaveDocument(const char16_t* docEncData, const char16_t* docGuid, const char16_t* docName,
                                        const char16_t* docNewSign, const char16_t* docOldSign,
                                        const char16_t* docSecretKey, const char16_t* extDataNewSign,
                                        const char16_t* extDataSign, bool modifyRights,
                                        const char16_t* offlineDocEncData, char16_t** newDocEncData,
                                        char16_t** newOfflineDocEncData, char16_t** goldenKeyEncData,
                                        char16_t** newDocGuid, int* docId) {
    // Every pointer is required, even the offline ticket and its receiver; a document without an
    // offline ticket has to pass an empty string, as null is refused.
    if (!docEncData || !docGuid || !docName || !docNewSign || !docOldSign || !docSecretKey || !extDataNewSign ||
        !extDataSign || !offlineDocEncData || !newDocEncData || !newOfflineDocEncData || !goldenKeyEncData ||
        !newDocGuid || !docId) {
        return SD_E_InvalidParameter;
    }
    if (session_.empty()) return SD_E_Session_Invalid;
    Json::Value body;
    body["docencdata"] = utf8(docEncData);
    body["docguid"] = utf8(docGuid);
    body["docname"] = utf8(docName);
    body["docnewsign"] = utf8(docNewSign);
    body["docoldsign"] = utf8(docOldSign);
    body["docsecretkey"] = utf8(docSecretKey);
    body["extdatanewsign"] = utf8(extDataNewSign);
    body["extdatasign"] = utf8(extDataSign);
    body["modifyrights"] = modifyRights;
    body["offlinedocencdata"] = utf8(offlineDocEncData);
    Json::Value reply;
    int result = Request(docUrl("/api/v4/doc/save"), body, kPost, &reply, false);
    if (result != SD_OK) return result;
    OutText encData, offline, golden, guid;
    int id = 0;
    if ((result = encData.take(reply, "docencdata")) != SD_OK) return result;
    // The receivers for the offline and golden key tickets are mandatory, yet their members may be
    // absent from the reply; the caller then finds null there after SD_OK.
    if (member(reply, "offlinedocencdata") && (result = offline.take(reply, "offlinedocencdata")) != SD_OK) {
        return result;
    }
    if (member(reply, "goldenkeyencdata") && (result = golden.take(reply, "goldenkeyencdata")) != SD_OK) {
        return result;
    }
    if ((result = guid.take(reply, "docguid")) != SD_OK) return result;
    if (!intMember(reply, "docid", &id)) return SD_E_JsonParameterNotExist;
    // As in RegisterDocument, the hand-over starts only after the last check, so the new ticket,
    // GUID and id arrive together.
    encData.release(newDocEncData);
    offline.release(newOfflineDocEncData);
    golden.release(goldenKeyEncData);
    guid.release(newDocGuid);
    *docId = id;
    return SD_OK;
}

namespace {

std::u16string stringMember(const Json::Value& root, const char* name) {
    // The const operator[] gives a null value for a missing name and inserts nothing, but it needs
    // an object, which the constructor checks first.
    const Json::Value& v = root[name];
    return v.isString() ? Utf8ToWide(v.asString()) : std::u16string();
}

}  // namespace

// The plain form fills only the document server. Signin takes its base from the account server,
// which only the JSON form can supply.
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
            // Clearing both keeps the rule that unreadable JSON leaves no base URL behind.
            docServer.clear();
            accountServer.clear();
        }
    }
    // Created even when the JSON was unusable, so a bad configuration does not show here but in
    // the later service calls.
    server_ = std::make_unique<SDWindowsOnlineServer>(std::move(docServer), std::move(accountServer),
                                                      static_cast<int>(flags));
}

// The flags were stored as a signed int, so a creation value of 0xFFFFFFFF also reads back as -1,
// like a missing server.
int SDWindowsOnlineServerConnect::GetFlags() { return server_ ? server_->flags() : -1; }

int SDWindowsOnlineServerConnect::BindSession(const char16_t* sessionId) {
    if (!sessionId) return SD_E_InvalidParameter;
    if (!server_) return SD_E_UnknowError;
    // Replaces any earlier session without asking the service whether the id is valid. Binding an
    // empty string removes the session, and document calls return SD_E_Session_Invalid again.
    server_->BindSession(sessionId);
    return SD_OK;
}

int SDWindowsOnlineServerConnect::Close() { return SD_E_NotImplemented; }

// dynamic_cast yields null for a null pointer as well as for a foreign implementation. The
// connection keeps ownership, so the result must not be deleted or used after the connection is
// gone.
SDWindowsOnlineServer* ServerOf(ISDServerConnect* conn) {
    auto* connection = dynamic_cast<SDWindowsOnlineServerConnect*>(conn);
    return connection ? connection->server() : nullptr;
}

}  // namespace sds
