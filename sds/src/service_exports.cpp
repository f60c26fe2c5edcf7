// Service exports of the SD API: connections, registration, exchange, saving,
// permissions and document updates.

#include <optional>
#include <string>

#include "sds/include/sds/sds.h"
#include "sds/src/export_guard.h"
#include "sds/src/helpers.h"
#include "sds/src/security_document.h"
#include "sds/src/server.h"

using namespace qor;
using namespace sds;

namespace {

// A getter's text copied at once: getters may reuse their buffer on the next
// call, and one service call passes several of them.
class TextCopy {
public:
    // A null text leaves the optional empty, so get() answers null again, while an empty text
    // comes back as an empty text. The service thus sees the same difference the getter made.
    explicit TextCopy(const char16_t* text) {
        if (text) text_ = text;
    }
    // The pointer belongs to this object and is good only while it lives, so the copies are kept
    // in named locals until the service call has returned.
    const char16_t* get() const { return text_ ? text_->c_str() : nullptr; }

private:
    std::optional<std::u16string> text_;
};

// Strings a service call hands out, freed when the holder goes.
struct ServiceStrings {
    char16_t* docEncData = nullptr;
    char16_t* offlineDocEncData = nullptr;
    char16_t* goldenKeyEncData = nullptr;
    char16_t* docGuid = nullptr;
    int docId = 0;
    // Runs on whichever way the calling function ends, so strings the service had already set are
    // freed even when a later step fails. docId is a plain number and owns nothing.
    ~ServiceStrings() {
        for (char16_t* s : {docEncData, offlineDocEncData, goldenKeyEncData, docGuid}) SDFreeWchar(s);
    }
};

// Stores what the service returned. SD_E_UnknowError when the tickets could not be
// written into the container (the document would be exported without them).
int applyServiceResults(ISDSecurityDocument* doc, const ServiceStrings& r) {
    // The results are gathered with |=, which does not short-circuit: a failed setter does not
    // stop the later ones. For the GUID and the tickets just SD_E_UnknowError counts, so another
    // code, say SD_E_InvalidParameter, still ends in SD_OK; for the id, anything but SD_OK counts.
    bool rewriteFailed = doc->SetDocGuid(r.docGuid) == SD_E_UnknowError;
    rewriteFailed |= doc->SetDocId(r.docId) != SD_OK;
    rewriteFailed |= doc->SetTicket(u"OnlineTicket", r.docEncData) == SD_E_UnknowError;
    rewriteFailed |= doc->SetTicket(u"OfflineTicket", r.offlineDocEncData) == SD_E_UnknowError;
    rewriteFailed |= doc->SetTicket(u"GoldenKeyTicket", r.goldenKeyEncData) == SD_E_UnknowError;
    return rewriteFailed ? SD_E_UnknowError : SD_OK;
}

// Registers a new local document with the service; the document is deleted
// unless it is handed out.
int registerOnline(ISDServerConnect* conn, ISDSecurityDocument* doc, ISDDocumentPermissions* perms,
                   ISDSecurityDocument** out) {
    // Takes over doc: the error returns before the hand-out close it, so a caller must not close
    // it again.
    SDWindowsOnlineServer* server = ServerOf(conn);
    if (!server) {
        SDCloseDocument(doc);
        return conn ? SD_E_InvalidParameter : SD_E_UnknowError;
    }
    const TextCopy key(doc->GetSecretKey());
    const TextCopy sign(doc->GetDocSign());
    const TextCopy name(doc->GetFileName());
    const TextCopy extSign(doc->GetExtDataSign());
    ServiceStrings r;
    // The four string outputs have the same type, so the compiler cannot catch a swapped pair. The
    // GUID comes after the three tickets here.
    int result = server->RegisterDocument(key.get(), sign.get(), name.get(), extSign.get(), &r.docEncData,
                                          &r.offlineDocEncData, &r.goldenKeyEncData, &r.docGuid, &r.docId);
    // Must come before the permissions are pushed: PushPermissions below is given the id that this
    // step stores in the document.
    if (result == SD_OK) result = applyServiceResults(doc, r);
    if (result != SD_OK) {
        SDCloseDocument(doc);
        return result;
    }
    // Permissions are optional. If pushing them fails, the document is still handed out together
    // with the error code, so a caller has to close *out even when the result is not SD_OK.
    if (perms) result = server->PushPermissions(doc->GetDocId(), perms);
    *out = doc;
    return result;
}

// Shared by both online creators; isJson tells the connection whether url holds a server URL or a
// JSON text. Null arguments are refused before *out is touched.
int createConnection(const char16_t* url, unsigned int flags, bool isJson, ISDServerConnect** out) {
    if (!url || !out) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        *out = new SDWindowsOnlineServerConnect(url, flags, isJson);
        return SD_OK;
    });
}

}  // namespace

// The three unnamed texts have no effect: just the URL and the flags reach the connection.
int SDCreateOnlineServerConnection(const char16_t* docServerUrl, const char16_t*, const char16_t*, const char16_t*,
                                   unsigned int flags, ISDServerConnect** out) {
    return createConnection(docServerUrl, flags, false, out);
}

int SDCreateOnlineServerConnectionEx(const char16_t* serversJson, const char16_t*, const char16_t*, const char16_t*,
                                     unsigned int flags, ISDServerConnect** out) {
    return createConnection(serversJson, flags, true, out);
}

// Works on the interface itself without asking ServerOf, so it does not insist on an online
// server. SDSigninOnlineServer ends in this call.
int SDBindOnlinServerSession(ISDServerConnect* conn, const char16_t* sessionId) {
    if (!conn || !sessionId) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int { return conn->BindSession(sessionId); });
}

int SDSigninOnlineServer(ISDServerConnect* conn, const char16_t* account, const char16_t* password) {
    SDWindowsOnlineServer* server = ServerOf(conn);
    if (!server || !account || !password) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        char16_t* session = nullptr;
        int result = server->Signin(account, password, &session);
        // Binding goes through the exported function, whose null check covers a sign-in that
        // succeeds without giving a session: the result is then SD_E_InvalidParameter.
        if (result == SD_OK) result = SDBindOnlinServerSession(conn, session);
        SDFreeWchar(session);
        return result;
    });
}

int SDRegOnlineSecurityDocument(ISDServerConnect* conn, const char16_t* docSecretKey, const char16_t* docSign,
                                const char16_t* docName, const char16_t* extDataSign, char16_t** docGuid,
                                char16_t** docEncData, char16_t** offlineDocEncData, char16_t** goldenKeyEncData,
                                int* docId) {
    // A null connection and one without an online server give different codes here, in SDExchange
    // and in SDSaveDoc; the sign-in and permission calls answer SD_E_InvalidParameter for both.
    if (!conn) return SD_E_UnknowError;
    SDWindowsOnlineServer* server = ServerOf(conn);
    if (!server) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        // The export lists docGuid first, while the server takes it after the three tickets, so
        // the outputs are reordered here. The returned strings are the caller's to free, with
        // SDFreeWchar as ServiceStrings does.
        return server->RegisterDocument(docSecretKey, docSign, docName, extDataSign, docEncData, offlineDocEncData,
                                        goldenKeyEncData, docGuid, docId);
    });
}

int SDExchange(ISDServerConnect* conn, const char16_t* docGuid, const char16_t* docEncData, const char16_t* docSign,
               char16_t** docSecretKey, int* docId) {
    if (!conn) return SD_E_UnknowError;
    SDWindowsOnlineServer* server = ServerOf(conn);
    if (!server) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        return server->Exchange(docGuid, docEncData, docSign, docSecretKey, docId);
    });
}

int SDSaveDoc(ISDServerConnect* conn, const char16_t* docEncData, const char16_t* docGuid, const char16_t* docName,
              const char16_t* docNewSign, const char16_t* docOldSign, const char16_t* docSecretKey,
              const char16_t* extDataNewSign, const char16_t* extDataSign, bool modifyRights,
              const char16_t* offlineDocEncData, char16_t** newDocEncData, char16_t** newOfflineDocEncData,
              char16_t** goldenKeyEncData, char16_t** newDocGuid, int* docId) {
    if (!conn) return SD_E_UnknowError;
    SDWindowsOnlineServer* server = ServerOf(conn);
    if (!server) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        // The new sign precedes the old one, for the document and for the ext data alike. Swapping
        // them would still compile, as they are all plain texts.
        return server->SaveDocument(docEncData, docGuid, docName, docNewSign, docOldSign, docSecretKey,
                                    extDataNewSign, extDataSign, modifyRights, offlineDocEncData, newDocEncData,
                                    newOfflineDocEncData, goldenKeyEncData, newDocGuid, docId);
    });
}

int SDCreateDocumentOfFile(ISDServerConnect* conn, const char16_t* plainPath, ISDDocumentPermissions* perms,
                           ISDSecurityDocument** out) {
    if (!conn || !out) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        ISDSecurityDocument* doc = nullptr;
        // Two arguments select the overload that makes a local document without a service.
        // registerOnline then owns the result, and *out is written only after registration has
        // succeeded.
        int result = SDCreateDocumentOfFile(plainPath, &doc);
        return result == SD_OK ? registerOnline(conn, doc, perms, out) : result;
    });
}

int SDCreateDocumentOfStream(ISDServerConnect* conn, IStream* plain, const char16_t* fileName, int docType,
                             ISDDocumentPermissions* perms, ISDSecurityDocument** out) {
    if (!conn || !out) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        ISDSecurityDocument* doc = nullptr;
        // As for a file, a local document comes first and is then registered; the name and type
        // are given by the caller here.
        int result = SDCreateDocumentOfStream(plain, fileName, docType, &doc);
        return result == SD_OK ? registerOnline(conn, doc, perms, out) : result;
    });
}

int SDFetchDocumentPermissions(ISDServerConnect* conn, ISDSecurityDocument* doc, ISDDocumentPermissions** out) {
    SDWindowsOnlineServer* server = ServerOf(conn);
    if (!server || !doc || !out) return SD_E_InvalidParameter;
    // The server is asked by document id, so doc must already carry the one that registration
    // stored in it.
    return GuardExport(SD_E_UnknowError, [&]() -> int { return server->FetchPermissions(doc->GetDocId(), out); });
}

int SDFethcMyPermissions(ISDServerConnect* conn, ISDSecurityDocument* doc, tagSDDocumentPermission* out) {
    SDWindowsOnlineServer* server = ServerOf(conn);
    if (!server || !doc || !out) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int { return server->FetchMyPermissions(doc->GetDocId(), out); });
}

int SDPushDocumentPermissions(ISDServerConnect* conn, ISDSecurityDocument* doc, ISDDocumentPermissions* perms) {
    SDWindowsOnlineServer* server = ServerOf(conn);
    if (!server || !doc || !perms) return SD_E_InvalidParameter;
    // Here perms is required, unlike in registerOnline, where null means that nothing is pushed.
    return GuardExport(SD_E_UnknowError, [&]() -> int { return server->PushPermissions(doc->GetDocId(), perms); });
}

int SDUpdateDocumentFromStream(ISDServerConnect* conn, const char16_t* securedPath, IStream* newPlain) {
    if (!conn || !securedPath || !newPlain) return SD_E_InvalidParameter;
    // Declared outside the lambda so that the document, once opened, is closed below whichever
    // step inside fails.
    ISDSecurityDocument* doc = nullptr;
    int result = GuardExport(SD_E_UnknowError, [&]() -> int {
        int code = SDOpenDocumentOfFile(securedPath, &doc);
        if (code != SD_OK) return code;
        // Must be copied before the re-encryption: GetDocSign is read again afterwards for the new
        // sign, and SDSaveDoc needs both.
        const TextCopy oldSign(doc->GetDocSign());
        // The name and the type come from the secured path, as the new content is a bare stream.
        // From here each step runs only if the one before it gave SD_OK.
        code = doc->SetFileName(BuildSecuredFileName(securedPath).c_str());
        if (code == SD_OK) code = doc->SetDocType(SDDocTypeFromSuffix(securedPath));
        if (code == SD_OK) code = ReencryptSecurityDocument(AsSecurityDocument(doc), newPlain);
        if (code != SD_OK) return code;
        const TextCopy onlineTicket(doc->GetTicket(u"OnlineTicket"));
        const TextCopy offlineTicket(doc->GetTicket(u"OfflineTicket"));
        const TextCopy guid(doc->GetDocGuid());
        const TextCopy name(doc->GetFileName());
        const TextCopy newSign(doc->GetDocSign());
        const TextCopy key(doc->GetSecretKey());
        const TextCopy extSign(doc->GetExtDataSign());
        ServiceStrings r;
        // The ext data sign is passed as both the new and the old one, and modifyRights is false.
        code = SDSaveDoc(conn, onlineTicket.get(), guid.get(), name.get(), newSign.get(), oldSign.get(), key.get(),
                         extSign.get(), extSign.get(), false, offlineTicket.get(), &r.docEncData,
                         &r.offlineDocEncData, &r.goldenKeyEncData, &r.docGuid, &r.docId);
        // The new tickets and GUID have to be in the document before the export, or the file would
        // be written with the old ones. The export overwrites the path that was opened, so it
        // comes last and is not reached after a failure.
        if (code == SD_OK) code = applyServiceResults(doc, r);
        return code == SD_OK ? SDExportDocumentToFile(doc, securedPath) : code;
    });
    if (doc) SDCloseDocument(doc);
    // Past the argument check this call uses up the connection: it is closed and then released on
    // success and failure alike, so the caller must not touch it afterwards.
    conn->Close();
    SDReleasePointer(conn);
    return result;
}

int SDUpdateDocument(ISDServerConnect* conn, const char16_t* securedPath, const char16_t* newPlainPath) {
    if (!conn || !securedPath || !newPlainPath) return SD_E_InvalidParameter;
    ComPtr<IStream> plain;
    // The new content is read before the secured file is opened, so an unreadable plain file ends
    // the call with the document untouched.
    int result = GuardExport(SD_E_UnknowError,
                             [&]() -> int { return ReadFileToHGlobalStream(newPlainPath, plain.put()); });
    if (result != SD_OK) return result;
    return SDUpdateDocumentFromStream(conn, securedPath, plain.get());
}

int SDCreateOfflineServerConnection(const char16_t*, const char16_t*, ISDServerConnect**) {
    return SD_E_NotImplemented;
}

int SDCreateOutwardServerConnection(const char16_t*, ISDServerConnect**) { return SD_E_NotImplemented; }

int SDSigninOfflineServer(ISDServerConnect*, const char16_t*, const char16_t*) { return SD_E_NotImplemented; }

int SDSigninOnlineServer(ISDServerConnect*, const unsigned int&, const unsigned int&) { return SD_E_NotImplemented; }

int SDExportDocumentToFile(ISDServerConnect*, const char16_t*, ISDSecurityDocument**) { return SD_E_NotImplemented; }
