#pragma once
// SDSecurityDocument: a security document in memory (encrypted content,
// encryption record, secret key, service identifiers and tickets) and the
// container object its tickets are written into as streams of the default
// transform.
//
// Ticket stream: u32 GUID length, UTF-8 GUID, u32 ticket length, ticket bytes
// (the Base64 ticket text decoded). "OnlineTicket" -> "QorSecurityTicket",
// "OfflineTicket" -> "QorOfflineTicket", "GoldenKeyTicket" ->
// "QorGoldenKeyTicket"; "OutwardTicket" lives only in memory.

#include <map>
#include <string>

#include "sds/include/sds/sds.h"
#include "sds/src/container.h"

namespace sds {

// SetDocGuid and SetTicket return SD_E_UnknowError when the ticket streams cannot be
// rewritten once the document has a GUID (a ticket that is not Base64).
class SDSecurityDocument : public ISDSecurityDocument {
public:
    SDSecurityDocument();
    ~SDSecurityDocument() override;

    const char16_t* GetDocGuid() override;
    int GetDocId() override;
    const char16_t* GetTicket(const char16_t* name) override;
    const char16_t* GetDocSign() override;
    const char16_t* GetSecretKey() override;
    const char16_t* GetFileName() override;
    int GetDocType() override;
    [[nodiscard]] int SetDocGuid(const char16_t* guid) override;
    [[nodiscard]] int SetDocId(int id) override;
    [[nodiscard]] int SetTicket(const char16_t* name, const char16_t* value) override;
    [[nodiscard]] int SetSecretKey(const char16_t* key) override;
    [[nodiscard]] int SetFileName(const char16_t* name) override;
    [[nodiscard]] int SetDocType(int type) override;
    int Close() override;
    const char16_t* GetExtDataSign() override;

    // The container object, created on first use.
    KTxSecurityDocument* GetTxDocument();
    // Added references to the content and (when asked) encryption-record streams.
    [[nodiscard]] int GetStreams(qor::IStream** content, qor::IStream** info);
    // Keeps both streams, then rewrites the ticket streams.
    [[nodiscard]] int SetStreams(qor::IStream* content, qor::IStream* info);
    // Rewrites every ticket stream; 1 when the last write failed.
    [[nodiscard]] int SaveTickets();
    // Reads GUID and tickets back from the container; 1 without encryption
    // record or security ticket.
    [[nodiscard]] int LoadTickets();
    // Opens the compound file behind the source into this document: 1004, 1000,
    // 1001, 2000 or LoadTickets' result.
    [[nodiscard]] int Load(const KDocSource& source);

private:
    std::u16string fileName_;
    std::u16string docGuid_;
    std::u16string docSign_;
    std::u16string extDataSign_;
    std::u16string secretKey_;
    int docId_ = 0;
    int docType_ = -1;
    qor::ComPtr<KTxSecurityDocument> container_;
    qor::ComPtr<qor::IStream> content_;
    qor::ComPtr<qor::IStorage> storage_;  // the opened file or stream content_ lies in, if any
    qor::ComPtr<qor::IStream> encryptionInfo_;
    std::map<std::u16string, std::u16string> tickets_;
};

// The document behind an interface pointer handed out by this library; null
// for another implementation.
SDSecurityDocument* AsSecurityDocument(ISDSecurityDocument* doc);

// Reads a ticket stream: S_OK with the GUID and the Base64 ticket text.
[[nodiscard]] qor::HRESULT ReadTicketStream(qor::IStream* stream, std::u16string* guid, std::u16string* ticket);

// A new document whose content is the plain stream encrypted under a new
// random secret key: 0, or 1 when encryption fails.
[[nodiscard]] int CreateSecurityDocumentFromStream(SDSecurityDocument** out, qor::IStream* plain);
// New content and secret key for an existing document: 0, 1, or 2 for nulls.
[[nodiscard]] int ReencryptSecurityDocument(SDSecurityDocument* doc, qor::IStream* plain);
// Writes the document's container to a path or storage: 0 or 1.
[[nodiscard]] int ExportSecurityDocument(SDSecurityDocument* doc, const KDocSource& target);

// Reads a whole plain file into a new memory stream (left at its end): 0, 2000
// when it cannot be opened or is not a regular file (reported on standard
// output), 5 out of memory, 1 for another failure or a file past 32 bits.
[[nodiscard]] int ReadFileToHGlobalStream(const std::u16string& path, qor::IStream** out);
// The last path component with its suffix replaced by the canonical one of its
// document type (".doc", ".xls", ".ppt"; none for an unknown type).
std::u16string BuildSecuredFileName(const std::u16string& path);

}  // namespace sds
