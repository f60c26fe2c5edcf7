#pragma once
// The SD API of libsds: security documents (encrypted compound files with
// service tickets), the golden-key list, and connections to the
// security-document service.
//
// Conventions:
//   - Texts are zero-terminated UTF-16 (char16_t). Strings handed out by the
//     library are freed with SDFreeWchar.
//   - An out-pointer receives an object or string only on success.
//   - A document is released with SDCloseDocument; a connection or permission
//     list with SDReleasePointer (or deleted through its virtual destructor).
//   - Every export but SDDocTypeFromSuffix, SDFreeWchar, SDClearAllRsaPrivateKey
//     and SDReleasePointer returns a tagSDErrorCode; pointer arguments are
//     checked first. No export throws.
//   - Process-wide state (template folder, golden keys) is not locked: callers
//     use the library from one thread at a time.

#include <cstdint>

#include "platform/storage/storage.h"

#define SDS_API __attribute__((visibility("default")))

enum tagSDErrorCode {
    SD_OK = 0,
    SD_E_UnknowError = 1,
    SD_E_InvalidParameter = 2,
    SD_E_NotImplemented = 3,
    SD_E_FileIsSecurityDoc = 4,
    SD_E_OutOfMemory = 5,
    SD_E_FormatIncompatible = 1000,
    SD_E_VersionIncompatible = 1001,
    SD_E_EncryptFailed = 1002,
    SD_E_DecryptFailed = 1003,
    SD_E_FileNotSecuritydoc = 1004,
    SD_E_IOError = 2000,
    SD_E_IO_FileNotFound = 2001,
    SD_E_IO_PathNotFound = 2002,
    SD_E_IO_TooManyOpenFiles = 2003,
    SD_E_IO_AccessDenied = 2004,
    SD_E_ParseJsonError = 5000,
    SD_E_JsonParameterNotExist = 5001,
    SD_E_AllocateWcharError = 5002,
    SD_E_Server_Unreachable = 6000,
    SD_E_Server_Timeout = 6001,
    SD_E_Session_Invalid = 6002,
    SD_E_ServerAccessError = 6003,
    SD_E_AuthError = 6004,
    SD_E_NoReadPermission = 6005,
    SD_E_ParamFormatError = 6006,
    SD_E_DocumentNotExist = 6007,
    SD_E_InvalidEncData = 6008,
    SD_E_Rsa_PrivateKeyLoadError = 7000,
    SD_E_DocNoGoldenKey = 7001,
    SD_E_Rsa_PrivateKeyError = 7002,
    SD_E_Rsa_SignerError = 7003,
};

// Document types: 0 text document, 1 spreadsheet, 2 presentation, -1 unknown.

struct tagSDDocumentPermission {
    int32_t principalType;
    int32_t principalId;
    int32_t rights;  // bits 1..64; 127 = every right
};

// A security document. Texts returned by getters belong to the document and
// stay valid until the next call of the same getter or of any setter, or until
// the document is deleted.
class SDS_API ISDSecurityDocument {
public:
    virtual ~ISDSecurityDocument() = default;
    // Never null; empty before registration.
    virtual const char16_t* GetDocGuid() = 0;
    virtual int GetDocId() = 0;
    // Base64 ticket text; null for a null or unknown name.
    virtual const char16_t* GetTicket(const char16_t* name) = 0;
    // Lower-case hex MD5 of the encrypted content; null when there is none.
    virtual const char16_t* GetDocSign() = 0;
    // The content password; null when empty.
    virtual const char16_t* GetSecretKey() = 0;
    // Null when empty.
    virtual const char16_t* GetFileName() = 0;
    virtual int GetDocType() = 0;
    // SD_E_InvalidParameter for a null or empty text.
    [[nodiscard]] virtual int SetDocGuid(const char16_t* guid) = 0;
    [[nodiscard]] virtual int SetDocId(int id) = 0;
    // SD_E_InvalidParameter when either text is null or empty.
    [[nodiscard]] virtual int SetTicket(const char16_t* name, const char16_t* value) = 0;
    [[nodiscard]] virtual int SetSecretKey(const char16_t* key) = 0;
    [[nodiscard]] virtual int SetFileName(const char16_t* name) = 0;
    [[nodiscard]] virtual int SetDocType(int type) = 0;
    // Not implemented: SD_E_NotImplemented.
    virtual int Close() = 0;
    // Lower-case hex MD5 of the ext-data XML; null when there is none.
    virtual const char16_t* GetExtDataSign() = 0;
};

// A connection to the security-document service.
class SDS_API ISDServerConnect {
public:
    virtual ~ISDServerConnect() = default;
    // The flags given at creation; -1 without a server object.
    virtual int GetFlags() = 0;
    // SD_E_InvalidParameter for null, SD_E_UnknowError without a server object; an
    // empty text unbinds.
    [[nodiscard]] virtual int BindSession(const char16_t* sessionId) = 0;
    // Not implemented: SD_E_NotImplemented.
    virtual int Close() = 0;
};

// A document's permission list. Callers may pass their own implementation;
// the library calls only the destructor, GetCount, GetAt and Add.
class SDS_API ISDDocumentPermissions {
public:
    virtual ~ISDDocumentPermissions() = default;
    virtual tagSDDocumentPermission GetPermission(int principalType, int principalId) = 0;
    [[nodiscard]] virtual int SetPermission(int principalType, int principalId, int rights) = 0;
    virtual int GetCount() = 0;
    // Three zeros outside the list.
    virtual tagSDDocumentPermission GetAt(int index) = 0;
    virtual void Add(int principalType, int principalId, int rights) = 0;
};

// ---- Documents ---------------------------------------------------------------

// Stores the folder holding "templates/secdoctemplate.doc|.xls|.ppt", adding
// "/" unless it ends in '/' or '\'.
[[nodiscard]] SDS_API int SDSetTemplateDiretory(const char16_t* dir);
// Type from the text after the last '.', case-blind: doc/docx/docm/qor 0,
// xls/xlsx/xlsm/qcs 1, ppt/pptx/pptm/qpx 2; -1 otherwise.
SDS_API int SDDocTypeFromSuffix(const char16_t* name);
// A new document from a plain file: SD_E_FileIsSecurityDoc when the file is already a
// security document, SD_E_IOError when it cannot be read.
[[nodiscard]] SDS_API int SDCreateDocumentOfFile(const char16_t* plainPath, ISDSecurityDocument** out);
// A new document from a plain stream; docType -1 takes the type from fileName.
[[nodiscard]] SDS_API int SDCreateDocumentOfStream(qor::IStream* plain, const char16_t* fileName, int docType,
                                                   ISDSecurityDocument** out);
// SD_E_FileNotSecuritydoc not a compound file, SD_E_FormatIncompatible parts missing,
// SD_E_VersionIncompatible wrong version, SD_E_IOError parts unreadable,
// SD_E_UnknowError no encryption information or ticket.
[[nodiscard]] SDS_API int SDOpenDocumentOfFile(const char16_t* path, ISDSecurityDocument** out);
[[nodiscard]] SDS_API int SDOpenDocumentOfStream(qor::IStream* stream, ISDSecurityDocument** out);
// Writes the document as a compound file; an existing file is replaced only
// once the new one is complete, keeps its permission bits, and is left alone
// (SD_E_UnknowError) when it is read-only.
[[nodiscard]] SDS_API int SDExportDocumentToFile(ISDSecurityDocument* doc, const char16_t* path);
[[nodiscard]] SDS_API int SDExportDocumentToStorage(ISDSecurityDocument* doc, qor::IStorage* storage);
// Writes the decrypted content; an existing file is replaced only on success,
// as for SDExportDocumentToFile.
[[nodiscard]] SDS_API int SDExportPlainDocumentToFile(ISDSecurityDocument* doc, const char16_t* path);
// As above with the secret key regained from the golden-key ticket: SD_E_DocNoGoldenKey
// without a ticket, SD_E_DecryptFailed when the loaded keys cannot decrypt it.
[[nodiscard]] SDS_API int SDExportPlainDocumentToFileFromGoldenkey(ISDSecurityDocument* doc, const char16_t* path);
SDS_API int SDCloseDocument(ISDSecurityDocument* doc);
SDS_API void SDFreeWchar(char16_t* text);

// ---- Golden keys -------------------------------------------------------------

// Loads an unencrypted PKCS#1 or PKCS#8 PEM RSA private key; SD_E_Rsa_PrivateKeyLoadError
// on failure.
[[nodiscard]] SDS_API int SDAddRsaPrivateKey(const char16_t* pemFilePath);
SDS_API void SDClearAllRsaPrivateKey();
// Base64 signature (RSASSA-PKCS1-v1_5, SHA-1) of the data's UTF-8 hex text by
// the first key; SD_E_Rsa_SignerError without keys.
[[nodiscard]] SDS_API int SDSignerGoldenkeyLogData(const char16_t* data, char16_t** signature);
// Copies the first adapter's hardware address ("AA-BB-..."; "" none; "-"
// unlisted) into a buffer of at least 24 units.
[[nodiscard]] SDS_API int SDGetMacAddress(char16_t* buffer);

// ---- Service -----------------------------------------------------------------

[[nodiscard]] SDS_API int SDCreateOnlineServerConnection(const char16_t* docServerUrl, const char16_t*, const char16_t*,
                                                         const char16_t*, unsigned int flags, ISDServerConnect** out);
// The first text is JSON with "securitydoc_server" and "account_server".
[[nodiscard]] SDS_API int SDCreateOnlineServerConnectionEx(const char16_t* serversJson, const char16_t*,
                                                           const char16_t*, const char16_t*, unsigned int flags,
                                                           ISDServerConnect** out);
// Service calls: argument errors (SD_E_InvalidParameter) and a connection without a
// bound session (SD_E_Session_Invalid) are answered before any request; a failed
// transfer or a status outside 200..300 gives SD_E_ServerAccessError unless the reply
// names one of the service's codes (SD_E_AuthError..SD_E_InvalidEncData); a reply
// without a required member gives SD_E_JsonParameterNotExist. Out-values are written
// only when the whole call succeeds.
[[nodiscard]] SDS_API int SDBindOnlinServerSession(ISDServerConnect* conn, const char16_t* sessionId);
// Signs in with the "QOR-2:" signature (access id and signing secret from the
// registry store, HKCU "Software\Marbrook\QorWork\SecurityDocument", values
// "AccessId" and "SigningSecret"; SD_E_ServerAccessError without them) and binds the
// session.
[[nodiscard]] SDS_API int SDSigninOnlineServer(ISDServerConnect* conn, const char16_t* account,
                                               const char16_t* password);
[[nodiscard]] SDS_API int SDRegOnlineSecurityDocument(ISDServerConnect* conn, const char16_t* docSecretKey,
                                                      const char16_t* docSign, const char16_t* docName,
                                                      const char16_t* extDataSign, char16_t** docGuid,
                                                      char16_t** docEncData, char16_t** offlineDocEncData,
                                                      char16_t** goldenKeyEncData, int* docId);
[[nodiscard]] SDS_API int SDExchange(ISDServerConnect* conn, const char16_t* docGuid, const char16_t* docEncData,
                                     const char16_t* docSign, char16_t** docSecretKey, int* docId);
[[nodiscard]] SDS_API int SDSaveDoc(ISDServerConnect* conn, const char16_t* docEncData, const char16_t* docGuid,
                                    const char16_t* docName, const char16_t* docNewSign, const char16_t* docOldSign,
                                    const char16_t* docSecretKey, const char16_t* extDataNewSign,
                                    const char16_t* extDataSign, bool modifyRights, const char16_t* offlineDocEncData,
                                    char16_t** newDocEncData, char16_t** newOfflineDocEncData,
                                    char16_t** goldenKeyEncData, char16_t** newDocGuid, int* docId);
// Local create, then registration with the service (and the permission push
// when perms is given).
[[nodiscard]] SDS_API int SDCreateDocumentOfFile(ISDServerConnect* conn, const char16_t* plainPath,
                                                 ISDDocumentPermissions* perms, ISDSecurityDocument** out);
[[nodiscard]] SDS_API int SDCreateDocumentOfStream(ISDServerConnect* conn, qor::IStream* plain,
                                                   const char16_t* fileName, int docType, ISDDocumentPermissions* perms,
                                                   ISDSecurityDocument** out);
[[nodiscard]] SDS_API int SDFetchDocumentPermissions(ISDServerConnect* conn, ISDSecurityDocument* doc,
                                                     ISDDocumentPermissions** out);
[[nodiscard]] SDS_API int SDFethcMyPermissions(ISDServerConnect* conn, ISDSecurityDocument* doc,
                                               tagSDDocumentPermission* out);
[[nodiscard]] SDS_API int SDPushDocumentPermissions(ISDServerConnect* conn, ISDSecurityDocument* doc,
                                                    ISDDocumentPermissions* perms);
// Re-encrypts the security document at securedPath with new plain content and
// saves the new version with the service. Once the arguments are checked the
// connection belongs to the call, which deletes it.
[[nodiscard]] SDS_API int SDUpdateDocumentFromStream(ISDServerConnect* conn, const char16_t* securedPath,
                                                     qor::IStream* newPlain);
// Reads newPlainPath (the connection stays with the caller when that fails),
// then SDUpdateDocumentFromStream.
[[nodiscard]] SDS_API int SDUpdateDocument(ISDServerConnect* conn, const char16_t* securedPath,
                                           const char16_t* newPlainPath);
// Deletes the object when the pointer is not null, and nulls the pointer.
SDS_API void SDReleasePointer(ISDServerConnect*& conn);
SDS_API void SDReleasePointer(ISDDocumentPermissions*& perms);

// Not implemented: each returns SD_E_NotImplemented.
[[nodiscard]] SDS_API int SDCreateOfflineServerConnection(const char16_t*, const char16_t*, ISDServerConnect**);
[[nodiscard]] SDS_API int SDCreateOutwardServerConnection(const char16_t*, ISDServerConnect**);
[[nodiscard]] SDS_API int SDSigninOfflineServer(ISDServerConnect*, const char16_t*, const char16_t*);
[[nodiscard]] SDS_API int SDSigninOnlineServer(ISDServerConnect*, const unsigned int&, const unsigned int&);
[[nodiscard]] SDS_API int SDExportDocumentToFile(ISDServerConnect*, const char16_t*, ISDSecurityDocument**);
