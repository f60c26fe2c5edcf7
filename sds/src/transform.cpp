/*
 * Holds a document's transforms, found by id, and its ext data XML. Opening a new document creates
 * the default transform and a fresh XML; parsing replaces that XML with what a stream holds, and
 * the export writes it out again. The ext data is kept either as a parsed tree or, if it could not
 * be parsed, as raw bytes, and the code that sets one form clears the other. Parts are stored as
 * counted interface pointers, and looking one up in an unknown transform fails instead of creating
 * it.
 */
#include "sds/src/transform.h"

#include <algorithm>

#include <tinyxml.h>

#include "sds/src/helpers.h"
#include "sds/src/streams.h"

namespace sds {

using namespace qor;

// The maker's schema host; readers never resolve it, it only names the XML's vocabulary.
const char kExtDataNamespace[] = "http://schemas.marbrook.com/officeDocument/2016/securityDocument";

namespace {

// Ext data is a few hundred bytes; anything far larger is not parsed.
constexpr uint64_t kMaxExtDataSize = 1 << 20;
// TinyXML parses and frees nested elements recursively, so a crafted stream of
// nested tags exhausts the stack. Every level needs a '<': bounding their count
// bounds the depth. Ext data holds a handful of elements.
constexpr size_t kMaxExtDataTags = 256;

const char16_t kDefaultTransformName[] = u"Qor Security Document";
const char16_t kDefaultInfoName[] = u"QorSecurityInfo";

}  // namespace

const char16_t* TransformPartName(TransformPart part) {
    switch (part) {
        case TransformPart::SecurityTicket: return u"QorSecurityTicket";
        case TransformPart::EncryptionInfo: return u"QorEncryptionInfo";
        case TransformPart::OutwardInfo: return u"QorOutwardInfo";
        case TransformPart::OfflineTicket: return u"QorOfflineTicket";
        case TransformPart::GoldenKeyTicket: return u"QorGoldenKeyTicket";
    }
    // Reached only for a value outside the enum. Without a default label the compiler can warn
    // when a new part has no name here.
    return u"";
}

HRESULT KTransform::QueryInterface(const IID& iid, void** out) { return answer(iid, out, {IID_IKTransform}); }

HRESULT KTransform::SetPart(TransformPart part, IUnknown* object) {
    ComPtr<IUnknown>& slot = parts_[static_cast<int>(part)];
    // Emptied first, so a failed call leaves the part unset and does not bring the old object
    // back. Passing null thus clears the part, though the answer is E_FAIL.
    slot.reset();
    if (!object) return E_FAIL;
    void* typed = nullptr;
    if (FAILED(object->QueryInterface(part == TransformPart::OutwardInfo ? IID_IStorage : IID_IStream, &typed))) {
        return E_FAIL;
    }
    // QueryInterface has already added the reference, so it is adopted; counting it again would
    // leak the object.
    slot = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(typed));
    return S_OK;
}

HRESULT KTransform::GetPart(TransformPart part, IUnknown** out) const {
    if (!out) return E_POINTER;
    const ComPtr<IUnknown>& slot = parts_[static_cast<int>(part)];
    if (!slot) return E_FAIL;
    // The caller gets a reference of its own and must release it. An empty part gives E_FAIL and
    // leaves *out as it was.
    slot->AddRef();
    *out = slot.get();
    return S_OK;
}

KTxSecurityDocument::KTxSecurityDocument() = default;
KTxSecurityDocument::~KTxSecurityDocument() = default;

HRESULT KTxSecurityDocument::QueryInterface(const IID& iid, void** out) {
    return answer(iid, out, {IID_IKSecurityDocument});
}

HRESULT KTxSecurityDocument::Open(const std::u16string& sourceName) {
    // Must be set before the XML is built, which writes it into the originSuffix attribute.
    sourceName_ = sourceName;
    HRESULT hr = CreateDefaultTransform();
    return FAILED(hr) ? hr : BuildExtDataXml();
}

KTransform* KTxSecurityDocument::GetTransform(const std::u16string& id) {
    if (KTransform* found = FindTransform(id)) return found;
    ComPtr<KTransform> transform = ComPtr<KTransform>::adopt(new KTransform());
    transform->properties().id = id;
    // The map holds a bare pointer and transforms_ keeps the object alive, so an entry must not
    // leave the list while the map still has it. The returned pointer is borrowed.
    byId_[id] = transform.get();
    transforms_.push_back(transform);
    return transform.get();
}

KTransform* KTxSecurityDocument::FindTransform(const std::u16string& id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

HRESULT KTxSecurityDocument::CreateDefaultTransform() {
    TransformProperties& p = GetTransform(GetDefaultTransformGuid())->properties();
    p.number1 = 1;
    p.number2 = 1;
    p.number3 = 0;
    p.name = kDefaultTransformName;
    p.number4 = 1;
    p.infoName = kDefaultInfoName;
    return S_OK;
}

HRESULT KTxSecurityDocument::SetPart(const std::u16string& id, TransformPart part, IUnknown* object) {
    KTransform* transform = FindTransform(id);
    return transform ? transform->SetPart(part, object) : E_FAIL;
}

HRESULT KTxSecurityDocument::GetPart(const std::u16string& id, TransformPart part, IUnknown** out) const {
    KTransform* transform = FindTransform(id);
    return transform ? transform->GetPart(part, out) : E_FAIL;
}

bool KTxSecurityDocument::HasOutwardInfo() const {
    ComPtr<IUnknown> outward;
    return SUCCEEDED(GetPart(GetDefaultTransformGuid(), TransformPart::OutwardInfo, outward.put()));
}

HRESULT KTxSecurityDocument::ParseExtData(IStream* stream) {
    STATSTG stat;
    std::string bytes;
    if (!stream || FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize == 0 ||
        FAILED(ReadWholeStream(stream, &bytes))) {
        return E_FAIL;
    }
    // Taken from the bytes as read, so ext data that cannot be parsed has a digest too. A stream
    // that is empty or cannot be read returns earlier and leaves the former ext data in place.
    extDataMd5_ = HexEncodeString(Md5HexString(bytes));
    extData_.reset();
    extDataBytes_.clear();
    auto doc = std::make_unique<TiXmlDocument>();
    // The size is tested first, so the count does not run over huge input. 256 '<' characters are
    // still parsed; 257 are not.
    if (bytes.size() <= kMaxExtDataSize &&
        std::count(bytes.begin(), bytes.end(), '<') <= static_cast<std::ptrdiff_t>(kMaxExtDataTags)) {
        doc->Parse(bytes.c_str(), nullptr, TIXML_ENCODING_UTF8);
        if (!doc->Error()) {
            extData_ = std::move(doc);
            return S_OK;
        }
    }
    // Ext data this library cannot read is still the document's: it is written
    // back unchanged.
    extDataBytes_ = std::move(bytes);
    // E_FAIL here means not parsed, not lost: GetExtDataStream still gives the kept bytes.
    return E_FAIL;
}

HRESULT KTxSecurityDocument::GetExtDataStream(IStream** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::string printed;
    if (extData_) {
        TiXmlPrinter printer;
        // Stream printing leaves out indentation and line breaks.
        printer.SetStreamPrinting();
        if (!extData_->Accept(&printer)) return E_FAIL;
        printed.assign(printer.CStr(), printer.Size());
    }
    const std::string& bytes = extData_ ? printed : extDataBytes_;
    if (bytes.empty()) return E_FAIL;
    ComPtr<IStream> stream;
    HRESULT hr = CreateFastStream(stream.put());
    if (SUCCEEDED(hr)) hr = WriteExact(stream.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Rewound so that the receiver reads from the first byte.
    if (SUCCEEDED(hr)) hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return E_FAIL;
    *out = stream.detach();
    return S_OK;
}

HRESULT KTxSecurityDocument::BuildExtDataXml() {
    auto doc = std::make_unique<TiXmlDocument>();
    // LinkEndChild takes ownership of the node, so the tree frees what is allocated here.
    doc->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
    auto* root = new TiXmlElement("extData");
    root->SetAttribute("xmlns", kExtDataNamespace);
    auto* meta = new TiXmlElement("meta");
    meta->SetAttribute("originSuffix", WideToUtf8String(sourceName_));
    root->LinkEndChild(meta);
    doc->LinkEndChild(root);
    extData_ = std::move(doc);
    extDataBytes_.clear();
    return S_OK;
}

}  // namespace sds
