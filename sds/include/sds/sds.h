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
    // 2 for a null or empty text.
    virtual int SetDocGuid(const char16_t* guid) = 0;
    virtual int SetDocId(int id) = 0;
    // 2 when either text is null or empty.
    virtual int SetTicket(const char16_t* name, const char16_t* value) = 0;
    virtual int SetSecretKey(const char16_t* key) = 0;
    virtual int SetFileName(const char16_t* name) = 0;
    virtual int SetDocType(int type) = 0;
    // Not implemented: 3.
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
    // 2 for null, 1 without a server object; an empty text unbinds.
    virtual int BindSession(const char16_t* sessionId) = 0;
    // Not implemented: 3.
    virtual int Close() = 0;
};

// A document's permission list. Callers may pass their own implementation;
// the library calls only the destructor, GetCount, GetAt and Add.
class SDS_API ISDDocumentPermissions {
public:
    virtual ~ISDDocumentPermissions() = default;
    virtual tagSDDocumentPermission GetPermission(int principalType, int principalId) = 0;
    virtual int SetPermission(int principalType, int principalId, int rights) = 0;
    virtual int GetCount() = 0;
    // Three zeros outside the list.
    virtual tagSDDocumentPermission GetAt(int index) = 0;
    virtual void Add(int principalType, int principalId, int rights) = 0;
};

// ---- Documents ---------------------------------------------------------------

// Stores the folder holding "templates/secdoctemplate.doc|.xls|.ppt", adding
// "/" unless it ends in '/' or '\'.
SDS_API int SDSetTemplateDiretory(const char16_t* dir);
// Type from the text after the last '.', case-blind: doc/docx/docm/qor 0,
// xls/xlsx/xlsm/qcs 1, ppt/pptx/pptm/qpx 2; -1 otherwise.
SDS_API int SDDocTypeFromSuffix(const char16_t* name);
// A new document from a plain file: 4 when the file is already a security
// document, 2000 when it cannot be read.
SDS_API int SDCreateDocumentOfFile(const char16_t* plainPath, ISDSecurityDocument** out);
// A new document from a plain stream; docType -1 takes the type from fileName.
SDS_API int SDCreateDocumentOfStream(qor::IStream* plain, const char16_t* fileName, int docType,
                                     ISDSecurityDocument** out);
// 1004 not a compound file, 1000 parts missing, 1001 wrong version, 2000 parts
// unreadable, 1 no encryption information or ticket.
SDS_API int SDOpenDocumentOfFile(const char16_t* path, ISDSecurityDocument** out);
SDS_API int SDOpenDocumentOfStream(qor::IStream* stream, ISDSecurityDocument** out);
// Writes the document as a compound file; an existing file is replaced only
// once the new one is complete, keeps its permission bits, and is left alone
// (1) when it is read-only.
SDS_API int SDExportDocumentToFile(ISDSecurityDocument* doc, const char16_t* path);
SDS_API int SDExportDocumentToStorage(ISDSecurityDocument* doc, qor::IStorage* storage);
// Writes the decrypted content; an existing file is replaced only on success,
// as for SDExportDocumentToFile.
SDS_API int SDExportPlainDocumentToFile(ISDSecurityDocument* doc, const char16_t* path);
// As above with the secret key regained from the golden-key ticket: 7001
// without a ticket, 1003 when the loaded keys cannot decrypt it.
SDS_API int SDExportPlainDocumentToFileFromGoldenkey(ISDSecurityDocument* doc, const char16_t* path);
SDS_API int SDCloseDocument(ISDSecurityDocument* doc);
SDS_API void SDFreeWchar(char16_t* text);

// ---- Golden keys -------------------------------------------------------------

// Loads an unencrypted PKCS#1 or PKCS#8 PEM RSA private key; 7000 on failure.
SDS_API int SDAddRsaPrivateKey(const char16_t* pemFilePath);
SDS_API void SDClearAllRsaPrivateKey();
// Base64 signature (RSASSA-PKCS1-v1_5, SHA-1) of the data's UTF-8 hex text by
// the first key; 7003 without keys.
SDS_API int SDSignerGoldenkeyLogData(const char16_t* data, char16_t** signature);
// Copies the first adapter's hardware address ("AA-BB-..."; "" none; "-"
// unlisted) into a buffer of at least 24 units.
SDS_API int SDGetMacAddress(char16_t* buffer);

// ---- Service -----------------------------------------------------------------

SDS_API int SDCreateOnlineServerConnection(const char16_t* docServerUrl, const char16_t*, const char16_t*,
                                           const char16_t*, unsigned int flags, ISDServerConnect** out);
// The first text is JSON with "securitydoc_server" and "account_server".
SDS_API int SDCreateOnlineServerConnectionEx(const char16_t* serversJson, const char16_t*, const char16_t*,
                                             const char16_t*, unsigned int flags, ISDServerConnect** out);
// Service calls: argument errors (2) and a connection without a bound session
// (6002) are answered before any request; a failed transfer or a status outside
// 200..300 gives 6003 unless the reply names one of the service's codes
// (6004..6008); a reply without a required member gives 5001. Out-values are
// written only when the whole call succeeds.
SDS_API int SDBindOnlinServerSession(ISDServerConnect* conn, const char16_t* sessionId);
// Signs in with the "QOR-2:" signature (access id and signing secret from the
// registry store, HKCU "Software\Marbrook\QorWork\SecurityDocument", values
// "AccessId" and "SigningSecret"; 6003 without them) and binds the session.
SDS_API int SDSigninOnlineServer(ISDServerConnect* conn, const char16_t* account, const char16_t* password);
SDS_API int SDRegOnlineSecurityDocument(ISDServerConnect* conn, const char16_t* docSecretKey,
                                        const char16_t* docSign, const char16_t* docName,
                                        const char16_t* extDataSign, char16_t** docGuid, char16_t** docEncData,
                                        char16_t** offlineDocEncData, char16_t** goldenKeyEncData, int* docId);
SDS_API int SDExchange(ISDServerConnect* conn, const char16_t* docGuid, const char16_t* docEncData,
                       const char16_t* docSign, char16_t** docSecretKey, int* docId);
SDS_API int SDSaveDoc(ISDServerConnect* conn, const char16_t* docEncData, const char16_t* docGuid,
                      const char16_t* docName, const char16_t* docNewSign, const char16_t* docOldSign,
                      const char16_t* docSecretKey, const char16_t* extDataNewSign, const char16_t* extDataSign,
                      bool modifyRights, const char16_t* offlineDocEncData, char16_t** newDocEncData,
                      char16_t** newOfflineDocEncData, char16_t** goldenKeyEncData, char16_t** newDocGuid,
                      int* docId);
// Local create, then registration with the service (and the permission push
// when perms is given).
SDS_API int SDCreateDocumentOfFile(ISDServerConnect* conn, const char16_t* plainPath, ISDDocumentPermissions* perms,
                                   ISDSecurityDocument** out);
SDS_API int SDCreateDocumentOfStream(ISDServerConnect* conn, qor::IStream* plain, const char16_t* fileName,
                                     int docType, ISDDocumentPermissions* perms, ISDSecurityDocument** out);
SDS_API int SDFetchDocumentPermissions(ISDServerConnect* conn, ISDSecurityDocument* doc,
                                       ISDDocumentPermissions** out);
SDS_API int SDFethcMyPermissions(ISDServerConnect* conn, ISDSecurityDocument* doc, tagSDDocumentPermission* out);
SDS_API int SDPushDocumentPermissions(ISDServerConnect* conn, ISDSecurityDocument* doc,
                                      ISDDocumentPermissions* perms);
// Re-encrypts the security document at securedPath with new plain content and
// saves the new version with the service. Once the arguments are checked the
// connection belongs to the call, which deletes it.
SDS_API int SDUpdateDocumentFromStream(ISDServerConnect* conn, const char16_t* securedPath, qor::IStream* newPlain);
// Reads newPlainPath (the connection stays with the caller when that fails),
// then SDUpdateDocumentFromStream.
SDS_API int SDUpdateDocument(ISDServerConnect* conn, const char16_t* securedPath, const char16_t* newPlainPath);
// Deletes the object when the pointer is not null, and nulls the pointer.
SDS_API void SDReleasePointer(ISDServerConnect*& conn);
SDS_API void SDReleasePointer(ISDDocumentPermissions*& perms);

// Not implemented: each returns 3.
SDS_API int SDCreateOfflineServerConnection(const char16_t*, const char16_t*, ISDServerConnect**);
SDS_API int SDCreateOutwardServerConnection(const char16_t*, ISDServerConnect**);
SDS_API int SDSigninOfflineServer(ISDServerConnect*, const char16_t*, const char16_t*);
SDS_API int SDSigninOnlineServer(ISDServerConnect*, const unsigned int&, const unsigned int&);
SDS_API int SDExportDocumentToFile(ISDServerConnect*, const char16_t*, ISDSecurityDocument**);
