#pragma once
// The container objects behind a security document: KTransform (one entry of
// the transform map with its per-transform streams) and KTxSecurityDocument
// (container version, transforms in creation order, ext-data XML). Reference
// counted; used by one thread at a time.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/storage/storage.h"
#include "sds/src/com_object.h"

class TiXmlDocument;

namespace sds {

// The per-transform elements of "TransformInfo/<info name>".
enum class TransformPart { SecurityTicket, EncryptionInfo, OutwardInfo, OfflineTicket, GoldenKeyTicket };
constexpr TransformPart kAllTransformParts[] = {TransformPart::SecurityTicket, TransformPart::EncryptionInfo,
                                                TransformPart::OutwardInfo, TransformPart::OfflineTicket,
                                                TransformPart::GoldenKeyTicket};
// Element name of a part: "QorSecurityTicket", "QorEncryptionInfo", ...
const char16_t* TransformPartName(TransformPart part);

// IIDs of the two objects.
constexpr qor::IID IID_IKTransform = {0xE0EC6065, 0xD37B, 0x4C07, {0xAA, 0xD0, 0x14, 0x94, 0xCE, 0xF2, 0xD7, 0x46}};
constexpr qor::IID IID_IKSecurityDocument = {
    0x7C21781A, 0xE850, 0x475A, {0x99, 0x3F, 0x99, 0x1B, 0xD4, 0x9C, 0x19, 0xFF}};

// The map properties of a transform, stored and given back unchanged.
struct TransformProperties {
    int32_t number1 = 0;
    uint16_t number2 = 0;
    uint16_t number3 = 0;
    std::u16string id;
    std::u16string name;
    int32_t number4 = 0;
    std::u16string infoName;
};

class KTransform : public KCountObject<qor::IUnknown> {
public:
    [[nodiscard]] qor::HRESULT QueryInterface(const qor::IID& iid, void** out) override;

    TransformProperties& properties() { return properties_; }
    const TransformProperties& properties() const { return properties_; }

    // Keeps the object when it is of the part's kind (a storage for the
    // outward information, a stream otherwise); E_FAIL and nothing held when
    // it is null or of another kind.
    [[nodiscard]] qor::HRESULT SetPart(TransformPart part, qor::IUnknown* object);
    // An added reference; E_FAIL when nothing is held. *out is an IStream, or
    // an IStorage for OutwardInfo.
    [[nodiscard]] qor::HRESULT GetPart(TransformPart part, qor::IUnknown** out) const;

private:
    TransformProperties properties_;
    qor::ComPtr<qor::IUnknown> parts_[5];
};

class KTxSecurityDocument : public KCountObject<qor::IUnknown> {
public:
    KTxSecurityDocument();
    ~KTxSecurityDocument() override;

    [[nodiscard]] qor::HRESULT QueryInterface(const qor::IID& iid, void** out) override;

    // Stores the source name (the ext data's "originSuffix"), creates the
    // default transform and builds the ext-data XML.
    [[nodiscard]] qor::HRESULT Open(const std::u16string& sourceName);

    // The transform with that id, created and appended when there is none.
    KTransform* GetTransform(const std::u16string& id);
    // Null when absent.
    KTransform* FindTransform(const std::u16string& id) const;
    const std::vector<qor::ComPtr<KTransform>>& transforms() const { return transforms_; }
    // The default transform with its fixed properties.
    [[nodiscard]] qor::HRESULT CreateDefaultTransform();

    // Part access by transform id; E_FAIL when no transform has that id.
    [[nodiscard]] qor::HRESULT SetPart(const std::u16string& id, TransformPart part, qor::IUnknown* object);
    [[nodiscard]] qor::HRESULT GetPart(const std::u16string& id, TransformPart part, qor::IUnknown** out) const;
    // True when the default transform holds outward information.
    bool HasOutwardInfo() const;

    uint16_t version1() const { return version1_; }
    uint16_t version2() const { return version2_; }
    void SetVersion(uint16_t v1, uint16_t v2) {
        version1_ = v1;
        version2_ = v2;
    }

    // Replaces the XML with the parsed stream content and keeps the content's
    // MD5 text. E_FAIL for an empty or unreadable stream, and for an oversized
    // or malformed one or one with more tags than ext data ever holds (their
    // count bounds the depth): those bytes are kept as they are and given back
    // unchanged by GetExtDataStream.
    [[nodiscard]] qor::HRESULT ParseExtData(qor::IStream* stream);
    const std::string& extDataMd5() const { return extDataMd5_; }
    // The XML printed without indentation or line breaks (or the unparsed
    // bytes kept by ParseExtData) in a new memory stream at position 0; E_FAIL
    // when there is neither.
    [[nodiscard]] qor::HRESULT GetExtDataStream(qor::IStream** out) const;
    bool HasExtData() const { return extData_ != nullptr || !extDataBytes_.empty(); }
    // Declaration and <extData xmlns=...><meta originSuffix="source name"/></extData>.
    [[nodiscard]] qor::HRESULT BuildExtDataXml();

private:
    std::vector<qor::ComPtr<KTransform>> transforms_;
    std::map<std::u16string, KTransform*> byId_;
    std::u16string sourceName_;
    uint16_t version1_ = 1;
    uint16_t version2_ = 0;
    std::unique_ptr<TiXmlDocument> extData_;
    std::string extDataBytes_;
    std::string extDataMd5_;
};

// Namespace URI of the ext-data XML.
extern const char kExtDataNamespace[];

}  // namespace sds
