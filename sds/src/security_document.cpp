/*
 * Holds one protected document: its encrypted content stream, the encryption record that goes with
 * it, and its named tickets. Load fills a container from a storage and then takes the record and
 * tickets out of it; SetStreams, SetTicket and SetDocGuid work the other way and end in
 * SaveTickets, which puts them back. Tickets are Base64 text in memory and raw bytes in the
 * container. Creating and re-encrypting both encrypt a plain stream under a new random key before
 * the document is touched. The text getters return pointers into the object's own strings, so a
 * pointer is good only until that string changes.
 */
#include "sds/src/security_document.h"

#include <memory>
#include <optional>

#include "sds/src/byte_io.h"
#include "sds/src/content_crypto.h"
#include "sds/src/helpers.h"
#include "sds/src/streams.h"

namespace sds {

using namespace qor;

namespace {

// Ticket lengths in a stream are bounded by the stream itself; this caps what
// is allocated for one.
constexpr uint32_t kMaxTicketField = 1 << 20;

// Names match exactly, including case. A ticket under any other name has no slot and stays in
// memory.
std::optional<TransformPart> partForTicket(const std::u16string& name) {
    if (name == u"OnlineTicket") return TransformPart::SecurityTicket;
    if (name == u"OutwardTicket") return TransformPart::OutwardInfo;
    if (name == u"OfflineTicket") return TransformPart::OfflineTicket;
    if (name == u"GoldenKeyTicket") return TransformPart::GoldenKeyTicket;
    return std::nullopt;
}

// Lets callers tell "not set" by a null pointer; a value set to null or "" reads back as null.
const char16_t* textOrNull(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

// The record is the GUID followed by the ticket, the order ReadTicketStream expects. That reader
// rejects an empty field, so neither is written empty. The output is set only on success.
HRESULT writeTicketStream(const std::string& guid, const std::string& ticket, ComPtr<IStream>* out) {
    if (guid.empty() || ticket.empty()) return E_FAIL;
    std::string record;
    PutLpBytes(record, guid);
    PutLpBytes(record, ticket);
    ComPtr<IStream> stream;
    HRESULT hr = createMemoryStream(stream.put());
    if (SUCCEEDED(hr)) hr = WriteExact(stream.get(), record.data(), static_cast<uint32_t>(record.size()));
    if (SUCCEEDED(hr)) *out = stream;
    return hr;
}

// S_OK with the ticket text when the part is a readable ticket stream; S_FALSE
// when the part is absent or not a stream.
HRESULT readTicketPart(KTxSecurityDocument* container, const std::u16string& id, TransformPart part,
                       std::u16string* ticket) {
    ComPtr<IUnknown> object;
    ComPtr<IStream> stream;
    // The slot may hold an object that is not a stream, so the type is asked for rather than
    // assumed. QueryInterface runs only when GetPart has delivered an object.
    if (FAILED(container->GetPart(id, part, object.put())) ||
        FAILED(object->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.put())))) {
        return S_FALSE;
    }
    // Read to get past it, then dropped: LoadTickets takes the document's GUID from the security
    // ticket.
    std::u16string guid;
    return ReadTicketStream(stream.get(), &guid, ticket);
}

}  // namespace

SDSecurityDocument::SDSecurityDocument() = default;
SDSecurityDocument::~SDSecurityDocument() = default;

const char16_t* SDSecurityDocument::GetDocGuid() { return docGuid_.c_str(); }
int SDSecurityDocument::GetDocId() { return docId_; }

const char16_t* SDSecurityDocument::GetTicket(const char16_t* name) {
    if (!name) return nullptr;
    auto it = tickets_.find(name);
    return it == tickets_.end() ? nullptr : it->second.c_str();
}

// Hashes the content anew on each call, and each successful call overwrites the text an earlier
// one returned. Null when there is no content or it cannot be read.
const char16_t* SDSecurityDocument::GetDocSign() {
    std::string hex;
    if (!content_ || FAILED(StreamMd5Hex(content_.get(), &hex))) return nullptr;
    docSign_ = Utf8ToWide(hex);
    return docSign_.c_str();
}

const char16_t* SDSecurityDocument::GetSecretKey() { return textOrNull(secretKey_); }
const char16_t* SDSecurityDocument::GetFileName() { return textOrNull(fileName_); }
int SDSecurityDocument::GetDocType() { return docType_; }

// Each ticket record carries the GUID, so a new GUID means writing the tickets again.
int SDSecurityDocument::SetDocGuid(const char16_t* guid) {
    if (!guid || !*guid) return SD_E_InvalidParameter;
    docGuid_ = guid;
    return SaveTickets();
}

int SDSecurityDocument::SetDocId(int id) {
    docId_ = id;
    return SD_OK;
}

int SDSecurityDocument::SetTicket(const char16_t* name, const char16_t* value) {
    if (!name || !*name || !value || !*value) return SD_E_InvalidParameter;
    tickets_[name] = value;
    // Before the document has a GUID tickets are only kept; they are written
    // by SetDocGuid.
    int rewrite = SaveTickets();
    // Without a GUID, SaveTickets still stores the encryption record but fails at the first
    // ticket. That failure is expected, so it is not reported.
    return docGuid_.empty() ? SD_OK : rewrite;
}

int SDSecurityDocument::SetSecretKey(const char16_t* key) {
    secretKey_ = WideOrEmpty(key);
    return 0;
}

int SDSecurityDocument::SetFileName(const char16_t* name) {
    fileName_ = WideOrEmpty(name);
    return 0;
}

int SDSecurityDocument::SetDocType(int type) {
    docType_ = type;
    return 0;
}

int SDSecurityDocument::Close() { return 3; }

const char16_t* SDSecurityDocument::GetExtDataSign() {
    ComPtr<IStream> extData;
    std::string hex;
    if (FAILED(GetTxDocument()->GetExtDataStream(extData.put())) || FAILED(StreamMd5Hex(extData.get(), &hex))) {
        return nullptr;
    }
    extDataSign_ = Utf8ToWide(hex);
    return extDataSign_.c_str();
}

// Creates the container on first use. The returned pointer is borrowed: the document keeps its own
// reference, and callers must not release it.
KTxSecurityDocument* SDSecurityDocument::GetTxDocument() {
    if (!container_) {
        container_ = ComPtr<KTxSecurityDocument>::adopt(new KTxSecurityDocument());
        // A container that could not make its default transform answers every later part
        // call with a failure, which its callers report.
        (void)container_->Open(std::u16string());
    }
    return container_.get();
}

// Each stream handed out carries a reference that the caller must release. A document without
// content still returns 0, with *content set to null.
int SDSecurityDocument::GetStreams(IStream** content, IStream** info) {
    if (!content) return 2;
    *content = content_.get();
    if (*content) (*content)->AddRef();
    if (info) {
        *info = encryptionInfo_.get();
        if (*info) (*info)->AddRef();
    }
    return 0;
}

int SDSecurityDocument::SetStreams(IStream* content, IStream* info) {
    // The storage is kept for the content stream that was read from it. Passing the same content
    // back with a new record keeps it; other content lets it go. The comparison must come before
    // content_ is replaced.
    if (content != content_.get()) storage_.reset();
    content_ = ComPtr<IStream>(content);
    encryptionInfo_ = ComPtr<IStream>(info);
    return SaveTickets();
}

// Stops at the first failure, so parts written before it remain in the container.
int SDSecurityDocument::SaveTickets() {
    KTxSecurityDocument* container = GetTxDocument();
    const std::u16string& id = GetDefaultTransformGuid();
    // The record goes into the container even before any ticket exists, so a
    // written container always carries it.
    if (encryptionInfo_ && FAILED(container->SetPart(id, TransformPart::EncryptionInfo, encryptionInfo_.get()))) {
        return SD_E_UnknowError;
    }
    const std::string guid = WideToUtf8String(docGuid_);
    for (const auto& [name, value] : tickets_) {
        ComPtr<IStream> stream;
        // The record is built before the slot is looked up. A ticket that will stay in memory can
        // therefore still fail the save, when the GUID is empty or its text decodes to nothing.
        if (FAILED(writeTicketStream(guid, Base64DecodeString(WideToUtf8String(value)), &stream))) {
            return SD_E_UnknowError;
        }
        // The outward slot takes only a storage, which it keeps (one read with the
        // document): that ticket stays in memory.
        const std::optional<TransformPart> part = partForTicket(name);
        if (!part || *part == TransformPart::OutwardInfo) continue;
        if (FAILED(container->SetPart(id, *part, stream.get()))) return SD_E_UnknowError;
    }
    return SD_OK;
}

// Returns 1 when the encryption record or the security ticket is absent. The security ticket is
// looked up under the default id first, then under the alias.
int SDSecurityDocument::LoadTickets() {
    KTxSecurityDocument* container = GetTxDocument();
    const std::u16string& id = GetDefaultTransformGuid();
    ComPtr<IUnknown> info;
    if (FAILED(container->GetPart(id, TransformPart::EncryptionInfo, info.put()))) return 1;
    // The cast relies on this slot holding an IStream, which is what SaveTickets puts there.
    encryptionInfo_ = ComPtr<IStream>(static_cast<IStream*>(info.get()));
    ComPtr<IUnknown> ticketObject;
    if (FAILED(container->GetPart(id, TransformPart::SecurityTicket, ticketObject.put())) &&
        FAILED(container->GetPart(GetTransformAliasGuid(), TransformPart::SecurityTicket, ticketObject.put()))) {
        return 1;
    }
    std::u16string guid;
    std::u16string ticket;
    // An unreadable security ticket does not fail the load: the GUID and tickets stay as they
    // were, and the optional tickets are not read.
    if (FAILED(ReadTicketStream(static_cast<IStream*>(ticketObject.get()), &guid, &ticket))) return 0;
    docGuid_ = guid;
    tickets_[u"OnlineTicket"] = ticket;
    static const std::pair<TransformPart, const char16_t*> kOptional[] = {
        {TransformPart::OutwardInfo, u"OutwardTicket"},
        {TransformPart::GoldenKeyTicket, u"GoldenKeyTicket"},
        {TransformPart::OfflineTicket, u"OfflineTicket"},
    };
    for (const auto& [part, name] : kOptional) {
        // An absent ticket gives S_FALSE and the loop moves on; one that is present but malformed
        // ends it. A missing outward ticket still lets the golden-key ticket load, while a
        // malformed golden-key ticket leaves the offline one unread.
        HRESULT hr = readTicketPart(container, id, part, &ticket);
        if (FAILED(hr)) break;
        if (hr == S_OK) tickets_[name] = ticket;
    }
    return 0;
}

// The result tells the stage that failed: 1004 for opening, the check's own code for a storage it
// refuses, 2000 for reading, otherwise what LoadTickets returns.
int SDSecurityDocument::Load(const KDocSource& source) {
    ComPtr<IStorage> storage;
    if (FAILED(OpenSecurityStorage(source, storage.put())) || !storage) return 1004;
    if (int check = CheckSecurityStorage(storage.get())) return check;
    // A storage this document opened stays with it, and the content is read where
    // the storage holds it; a caller's storage may change or go: its content is copied.
    KDocSource target;
    if (FAILED(ReadSecurityStorage(GetTxDocument(), KDocSource::ofStorage(storage.get()), target,
                                   source.kind != KDocSource::kStorage))) {
        return 2000;
    }
    // Set only after the read succeeded. LoadTickets comes last because it reads the container
    // that ReadSecurityStorage has just filled.
    content_ = target.stream;
    storage_ = target.storage;
    return LoadTickets();
}

// Null when the interface belongs to another implementation.
SDSecurityDocument* AsSecurityDocument(ISDSecurityDocument* doc) { return dynamic_cast<SDSecurityDocument*>(doc); }

HRESULT ReadTicketStream(IStream* stream, std::u16string* guid, std::u16string* ticket) {
    std::string bytes;
    if (!stream || FAILED(ReadWholeStream(stream, &bytes))) return E_FAIL;
    ByteReader in(bytes);
    std::string guid8;
    std::string ticketBytes;
    // Each field may be at most 1048576 bytes, and both must be non-empty. The outputs are written
    // after these tests, so a failure leaves them alone.
    if (!in.lpBytes(&guid8, kMaxTicketField) || guid8.empty() || !in.lpBytes(&ticketBytes, kMaxTicketField) ||
        ticketBytes.empty()) {
        return E_FAIL;
    }
    *guid = Utf8ToWide(guid8);
    *ticket = Utf8ToWide(Base64EncodeString(ticketBytes));
    return S_OK;
}

namespace {

// New content and encryption record for the plain stream under a new key.
int encryptNew(IStream* plain, ComPtr<IStream>* content, ComPtr<IStream>* info, std::u16string* key) {
    // Both outputs must exist before encryption writes to them. The key is the 32-digit hex text
    // itself, not the 16 bytes behind it.
    if (FAILED(CreateFastStream(content->put())) || FAILED(CreateFastStream(info->put()))) return 1;
    *key = Utf8ToWide(RandomHexString());
    return EncryptDocumentWithPassword(plain, content->get(), info->get(), *key) == kEncryptOk ? 0 : 1;
}

}  // namespace

int CreateSecurityDocumentFromStream(SDSecurityDocument** out, IStream* plain) {
    if (!out || !plain) return SD_E_InvalidParameter;
    // Owned here until everything has succeeded, so a failure frees the document and leaves *out
    // unchanged.
    auto doc = std::make_unique<SDSecurityDocument>();
    if (int result = ReencryptSecurityDocument(doc.get(), plain)) return result;
    *out = doc.release();
    return SD_OK;
}

int ReencryptSecurityDocument(SDSecurityDocument* doc, IStream* plain) {
    if (!doc || !plain) return SD_E_InvalidParameter;
    ComPtr<IStream> content;
    ComPtr<IStream> info;
    std::u16string key;
    // Encrypts into new streams, so a failure here leaves the document's old content and key in
    // place.
    if (encryptNew(plain, &content, &info, &key) != 0) return SD_E_UnknowError;
    if (int result = doc->SetStreams(content.get(), info.get())) return result;
    return doc->SetSecretKey(key.c_str());
}

int ExportSecurityDocument(SDSecurityDocument* doc, const KDocSource& target) {
    if (!doc) return SD_E_InvalidParameter;
    ComPtr<IStream> content;
    if (int result = doc->GetStreams(content.put(), nullptr)) return result;
    return HResultToErrorCode(
        WriteSecurityStorage(doc->GetTxDocument(), doc->GetDocType(), KDocSource::ofStream(content.get()), target));
}

}  // namespace sds
