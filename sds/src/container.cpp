/*
 * Lays a security document out as a compound file and reads it back. Writing copies a template for
 * the document type into the root, then adds the encrypted content, the transform storage
 * (version, map and one sub-storage per transform) and the ext data if there is any. Reading walks
 * the same tree, fills the KTxSecurityDocument and hands out the content stream. Both directions
 * share the record encoding, so encoder and decoder must change together. The template folder is
 * process-wide state and has to be set before a document is written.
 */
#include "sds/src/container.h"

#include <map>
#include <vector>

#include "sds/src/byte_io.h"
#include "sds/src/files.h"
#include "sds/src/helpers.h"
#include "sds/src/streams.h"

namespace sds {

using namespace qor;

namespace {

// STGM_CREATE lets an element replace one of the same name, for instance one that came with the
// template. Elements inside a storage must be opened with exclusive sharing, hence the same flag
// in both modes.
constexpr uint32_t kCreateMode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kOpenElementMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
const char16_t kContentName[] = u"QorContent";
const char16_t kTransformName[] = u"QorTransform";
const char16_t kExtDataName[] = u"QorExtData";
const char16_t kVersionName[] = u"Version";
const char16_t kTransformMapName[] = u"TransformMap";
const char16_t kTransformInfoName[] = u"TransformInfo";
const char16_t kFeatureName[] = u"Qor.Transform.Data";
const char16_t kFallbackInfoName[] = u"PSECDOC";
// The header is two 32-bit fields, this length itself and the entry count, which makes 8 bytes.
constexpr uint32_t kMapHeaderLength = 8;
// Transform records are a few hundred bytes; larger ones are damaged.
constexpr uint64_t kMaxRecordStreamSize = 1 << 20;

// A function-local static is built on first use, so it does not depend on the initialization order
// of other files. It is empty until SetTemplateDirectory runs.
std::u16string& templateDirectory() {
    static std::u16string dir;
    return dir;
}

// Reads a whole small record stream into memory.
HRESULT readRecord(IStorage* parent, const char16_t* name, std::string* out) {
    ComPtr<IStream> stream;
    HRESULT hr = parent->OpenStream(name, nullptr, kOpenElementMode, 0, stream.put());
    if (FAILED(hr)) return hr;
    // The size is checked before anything is read, so a damaged length cannot cause a huge
    // allocation. A record of exactly 1 MiB still passes.
    STATSTG stat;
    hr = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    if (stat.cbSize > kMaxRecordStreamSize) return STG_E_DOCFILECORRUPT;
    return ReadWholeStream(stream.get(), out);
}

// Creates or replaces the record and writes it in one piece. The first failing step ends the chain
// and its code is returned.
HRESULT writeRecord(IStorage* parent, const char16_t* name, const std::string& bytes) {
    ComPtr<IStream> stream;
    HRESULT hr = parent->CreateStream(name, kCreateMode, 0, 0, stream.put());
    if (SUCCEEDED(hr)) hr = WriteExact(stream.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (SUCCEEDED(hr)) hr = stream->Commit(STGC_DEFAULT);
    return hr;
}

HRESULT writeStreamCopy(IStorage* parent, const char16_t* name, IStream* from) {
    ComPtr<IStream> stream;
    HRESULT hr = parent->CreateStream(name, kCreateMode, 0, 0, stream.put());
    return SUCCEEDED(hr) ? CopyWholeStream(from, stream.get()) : hr;
}

// Reads what EncodeLpp4 writes: a 32-bit byte count, UTF-16 little-endian text, then padding to a
// multiple of four. A count of 6 is followed by 2 padding bytes, a count of 8 by none. The text is
// replaced only on success.
bool readLpp4(ByteReader& in, std::u16string* text) {
    uint32_t n = 0;
    std::string bytes;
    // An odd count cannot be UTF-16. A count beyond the remaining input fails inside bytes()
    // before anything is copied.
    if (!in.u32(&n) || n % 2 != 0 || !in.bytes(n, &bytes)) return false;
    std::string pad;
    if (n % 4 == 2 && !in.bytes(2, &pad)) return false;
    text->clear();
    for (size_t i = 0; i < bytes.size(); i += 2) {
        text->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return true;
}

// Element names read from a file must be names a compound file can hold.
bool validElementName(const std::u16string& name) {
    // Compound files hold names of at most 31 UTF-16 units plus the terminator.
    if (name.empty() || name.size() > 31) return false;
    for (char16_t c : name) {
        if (c < 0x20 || c == u'/' || c == u'\\' || c == u':' || c == u'!') return false;
    }
    return true;
}

struct MapEntry {
    TransformProperties properties;
    std::u16string contentName;
};

// Builds the map record: the header, then for each transform a length and a body. The field order
// is the one decodeTransformMap reads.
std::string encodeTransformMap(const std::vector<MapEntry>& entries) {
    std::string out;
    PutU32(out, kMapHeaderLength);
    PutU32(out, static_cast<uint32_t>(entries.size()));
    for (const MapEntry& e : entries) {
        // The body is built apart because its length has to stand in front of it. With four empty
        // texts it is 28 bytes, and the length field brings the entry to 32.
        std::string body;
        PutU32(body, static_cast<uint32_t>(e.properties.number1));
        PutU16(body, e.properties.number2);
        PutU16(body, e.properties.number3);
        body += EncodeLpp4(e.properties.id);
        body += EncodeLpp4(e.properties.name);
        body += EncodeLpp4(e.contentName);
        PutU32(body, static_cast<uint32_t>(e.properties.number4));
        body += EncodeLpp4(e.properties.infoName);
        PutU32(out, static_cast<uint32_t>(body.size()));
        out += body;
    }
    return out;
}

// Fields are found by position alone, since the length of each text decides where the next field
// begins. Entries are appended as they are decoded, so after a false result the vector may hold
// some of them and must not be used.
bool decodeTransformMap(std::string_view bytes, std::vector<MapEntry>* entries) {
    ByteReader in(bytes);
    uint32_t headerLength = 0;
    uint32_t count = 0;
    if (!in.u32(&headerLength) || !in.u32(&count)) return false;
    // Each entry takes at least 32 bytes (four fixed fields, four LPP4 lengths).
    if (count > in.remaining() / 32) return false;
    for (uint32_t i = 0; i < count; ++i) {
        MapEntry e;
        uint32_t entryLength = 0;
        uint32_t number1 = 0;
        uint32_t number4 = 0;
        if (!in.u32(&entryLength) || !in.u32(&number1) || !in.u16(&e.properties.number2) ||
            !in.u16(&e.properties.number3) || !readLpp4(in, &e.properties.id) || !readLpp4(in, &e.properties.name) ||
            !readLpp4(in, &e.contentName) || !in.u32(&number4) || !readLpp4(in, &e.properties.infoName)) {
            return false;
        }
        // This name is later used to open a sub-storage, so one unusable name rejects the whole
        // map.
        if (!validElementName(e.properties.infoName)) return false;
        e.properties.number1 = static_cast<int32_t>(number1);
        e.properties.number4 = static_cast<int32_t>(number4);
        entries->push_back(std::move(e));
    }
    return true;
}

// Writes one transform into its own sub-storage below TransformInfo, with one element per part.
// OutwardInfo becomes a nested storage, every other part a stream.
HRESULT writeTransformInfo(IStorage* info, KTransform* transform) {
    const std::u16string& name =
        transform->properties().infoName.empty() ? kFallbackInfoName : transform->properties().infoName;
    ComPtr<IStorage> sub;
    HRESULT hr = info->CreateStorage(name.c_str(), kCreateMode, 0, 0, sub.put());
    if (FAILED(hr)) return hr;
    for (TransformPart part : kAllTransformParts) {
        ComPtr<IUnknown> object;
        // A part the transform does not hand out is simply not written. readTransformInfo accepts
        // such gaps, except for the encryption information.
        if (FAILED(transform->GetPart(part, object.put()))) continue;
        if (part == TransformPart::OutwardInfo) {
            ComPtr<IStorage> outward;
            hr = sub->CreateStorage(TransformPartName(part), kCreateMode, 0, 0, outward.put());
            // The casts are unchecked, so the part alone decides the type: OutwardInfo must be an
            // IStorage and all other parts must be IStream objects.
            if (SUCCEEDED(hr)) hr = static_cast<IStorage*>(object.get())->CopyTo(0, nullptr, nullptr, outward.get());
            if (SUCCEEDED(hr)) hr = outward->Commit(STGC_DEFAULT);
        } else {
            hr = writeStreamCopy(sub.get(), TransformPartName(part), static_cast<IStream*>(object.get()));
        }
        if (FAILED(hr)) return hr;
    }
    return sub->Commit(STGC_DEFAULT);
}

// Writes the version record, the map and the transform sub-storages, in that order. Commits go
// from the inside out, each storage after the ones it contains.
HRESULT writeTransformStorage(IStorage* root, KTxSecurityDocument* container) {
    std::vector<MapEntry> entries;
    for (const auto& transform : container->transforms()) {
        // Every transform is recorded as applying to the one content stream.
        entries.push_back({transform->properties(), kContentName});
    }
    ComPtr<IStorage> storage;
    HRESULT hr = root->CreateStorage(kTransformName, kCreateMode, 0, 0, storage.put());
    if (FAILED(hr)) return hr;
    std::string version;
    // The version record is two 16-bit numbers and the feature name that CheckSecurityStorage
    // compares. The name has 18 units, so the record takes 2 + 2 + 4 + 36 = 44 bytes and needs no
    // padding.
    PutU16(version, container->version1());
    PutU16(version, container->version2());
    version += EncodeLpp4(kFeatureName);
    hr = writeRecord(storage.get(), kVersionName, version);
    if (SUCCEEDED(hr)) hr = writeRecord(storage.get(), kTransformMapName, encodeTransformMap(entries));
    ComPtr<IStorage> info;
    if (SUCCEEDED(hr)) hr = storage->CreateStorage(kTransformInfoName, kCreateMode, 0, 0, info.put());
    // The loop condition also tests hr, so the first transform that fails stops the loop and its
    // code is returned.
    for (size_t i = 0; SUCCEEDED(hr) && i < container->transforms().size(); ++i) {
        hr = writeTransformInfo(info.get(), container->transforms()[i].get());
    }
    if (SUCCEEDED(hr)) hr = info->Commit(STGC_DEFAULT);
    if (SUCCEEDED(hr)) hr = storage->Commit(STGC_DEFAULT);
    return hr;
}

// The template must be copied first: it fills the root, and the document's own elements then go in
// beside it or replace elements of the same name. The root is committed only when every step has
// succeeded.
HRESULT writeContainer(IStorage* root, KTxSecurityDocument* container, int docType, IStream* content) {
    HRESULT hr = CopyTemplateStorage(root, docType);
    // The content, the bulk of a document, goes into the file straight from the
    // document's stream, which stays unchanged until the storage is written.
    if (SUCCEEDED(hr)) hr = CreateStreamOnSource(root, kContentName, content);
    // S_FALSE counts as success for SUCCEEDED, so it needs its own test. Here it means that the
    // content still has to be copied the ordinary way.
    if (hr == S_FALSE) hr = writeStreamCopy(root, kContentName, content);
    if (SUCCEEDED(hr)) hr = writeTransformStorage(root, container);
    // Without ext data no element is created, and ReadSecurityStorage treats a missing one as
    // normal.
    if (SUCCEEDED(hr) && container->HasExtData()) {
        ComPtr<IStream> extData;
        hr = container->GetExtDataStream(extData.put());
        if (SUCCEEDED(hr)) hr = writeStreamCopy(root, kExtDataName, extData.get());
    }
    if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
    return hr;
}

// Copies an element stream of a sub-storage into a new memory stream; S_FALSE
// when the element is absent.
HRESULT copyOptionalStream(IStorage* parent, const char16_t* name, ComPtr<IStream>* out) {
    ComPtr<IStream> stream;
    HRESULT hr = parent->OpenStream(name, nullptr, kOpenElementMode, 0, stream.put());
    // S_FALSE passes the caller's FAILED test, so an absent part is no error; the caller sees from
    // the empty pointer that there is nothing to keep.
    if (hr == STG_E_FILENOTFOUND) return S_FALSE;
    if (FAILED(hr)) return hr;
    ComPtr<IStream> copy;
    hr = createMemoryStream(copy.put());
    if (SUCCEEDED(hr)) hr = CopyWholeStream(stream.get(), copy.get());
    // The output is set only after a full copy, so a failed read never leaves half a stream with
    // the caller.
    if (SUCCEEDED(hr)) *out = copy;
    return hr;
}

// Storage counterpart of copyOptionalStream: the nested storage is copied into a new compound file
// held in memory, which does not depend on the file it came from. It uses the same S_FALSE answer
// when the element is absent.
HRESULT copyOutwardStorage(IStorage* parent, ComPtr<IStorage>* out) {
    ComPtr<IStorage> outward;
    HRESULT hr = parent->OpenStorage(TransformPartName(TransformPart::OutwardInfo), nullptr, kOpenElementMode,
                                     nullptr, 0, outward.put());
    if (hr == STG_E_FILENOTFOUND) return S_FALSE;
    if (FAILED(hr)) return hr;
    ComPtr<ILockBytes> bytes;
    ComPtr<IStorage> copy;
    hr = createMemoryLockBytes(nullptr, 0, bytes.put());
    if (SUCCEEDED(hr)) hr = StgCreateDocfileOnILockBytes(bytes.get(), kCreateMode, 0, copy.put());
    if (SUCCEEDED(hr)) hr = outward->CopyTo(0, nullptr, nullptr, copy.get());
    if (SUCCEEDED(hr)) hr = copy->Commit(STGC_DEFAULT);
    if (SUCCEEDED(hr)) *out = copy;
    return hr;
}

// Loads one map entry's sub-storage into the container. Every failure is reported as E_FAIL,
// whatever the storage answered.
HRESULT readTransformInfo(IStorage* info, const MapEntry& entry, KTxSecurityDocument* container) {
    ComPtr<IStorage> sub;
    if (FAILED(info->OpenStorage(entry.properties.infoName.c_str(), nullptr, kOpenElementMode, nullptr, 0,
                                 sub.put()))) {
        return E_FAIL;
    }
    // All parts are collected before the container is touched, so an unreadable part or missing
    // encryption information leaves this transform unchanged.
    std::map<TransformPart, ComPtr<IUnknown>> parts;
    for (TransformPart part : kAllTransformParts) {
        HRESULT hr;
        if (part == TransformPart::OutwardInfo) {
            ComPtr<IStorage> storage;
            hr = copyOutwardStorage(sub.get(), &storage);
            if (storage) parts[part] = ComPtr<IUnknown>(storage.get());
        } else {
            ComPtr<IStream> stream;
            hr = copyOptionalStream(sub.get(), TransformPartName(part), &stream);
            if (stream) parts[part] = ComPtr<IUnknown>(stream.get());
        }
        if (FAILED(hr)) return E_FAIL;
    }
    if (!parts.count(TransformPart::EncryptionInfo)) return E_FAIL;
    // The alias GUID is another name for the default transform. Mapping it here makes both ids
    // reach the same transform, and since the mapped id is stored in the properties, a later write
    // puts the default GUID into the map.
    const std::u16string& id =
        entry.properties.id == GetTransformAliasGuid() ? GetDefaultTransformGuid() : entry.properties.id;
    KTransform* transform = container->GetTransform(id);
    TransformProperties properties = entry.properties;
    properties.id = id;
    transform->properties() = properties;
    for (auto& [part, object] : parts) {
        if (FAILED(transform->SetPart(part, object.get()))) return E_FAIL;
    }
    return S_OK;
}

// Opens a compound file on disk read-only.
HRESULT openStorageFile(const std::u16string& path, IStorage** out) {
    // The root is opened transacted because the deny-none sharing mode calls for it; with read
    // access no change can reach the file.
    ComPtr<ILockBytes> bytes;
    HRESULT hr = OpenFileLockBytes(path, bytes.put());
    return SUCCEEDED(hr) ? StgOpenStorageOnILockBytes(bytes.get(), nullptr, STGM_READ | STGM_TRANSACTED |
                                                                                STGM_SHARE_DENY_NONE,
                                                      nullptr, 0, out)
                         : hr;
}

}  // namespace

// The folder is stored as given, and GetTemplatePath appends to it directly, so it must already
// end with a separator. SDSetTemplateDiretory is documented to add one.
void SetTemplateDirectory(const std::u16string& dir) { templateDirectory() = dir; }

// With the folder "/opt/q/" and type 1 the result is "/opt/q/templates/secdoctemplate.xls". An
// unset folder or a type outside 0 to 2, such as -1 for unknown, gives an empty string.
std::u16string GetTemplatePath(int docType) {
    static const char16_t* const kSuffixes[] = {u"doc", u"xls", u"ppt"};
    if (templateDirectory().empty() || docType < 0 || docType > 2) return std::u16string();
    return templateDirectory() + u"templates/secdoctemplate." + kSuffixes[docType];
}

// Copies every element of the template, with no exclusions. An empty path ends in E_FAIL, so no
// document can be written until the template folder is set.
HRESULT CopyTemplateStorage(IStorage* storage, int docType) {
    if (!storage) return E_INVALIDARG;
    std::u16string path = GetTemplatePath(docType);
    if (path.empty()) return E_FAIL;
    ComPtr<IStorage> source;
    HRESULT hr = openStorageFile(path, source.put());
    return SUCCEEDED(hr) ? source->CopyTo(0, nullptr, nullptr, storage) : hr;
}

// The length prefix counts the text's bytes without the padding. "abc" gives the length 6, six
// text bytes and two zero bytes, 12 in all.
std::string EncodeLpp4(std::u16string_view text) {
    std::string out;
    PutU32(out, static_cast<uint32_t>(text.size() * 2));
    for (char16_t c : text) PutU16(out, c);
    if (text.size() % 2 == 1) out.append(2, '\0');
    return out;
}

// The source must be a stream; the target is either an open storage or a path. A storage is
// written directly, so a failure can leave it partly filled, while a path goes through
// FileReplacement and is swapped in only at the end.
HRESULT WriteSecurityStorage(KTxSecurityDocument* container, int docType, const KDocSource& source,
                             const KDocSource& target) {
    if (!container || docType < 0 || docType > 2 || source.kind != KDocSource::kStream || !source.stream) {
        return E_INVALIDARG;
    }
    if (target.kind == KDocSource::kStorage) {
        return target.storage ? writeContainer(target.storage.get(), container, docType, source.stream.get())
                              : E_INVALIDARG;
    }
    if (target.kind != KDocSource::kPath || target.path.empty()) return E_INVALIDARG;
    FileReplacement replacement;
    if (uint32_t rc = replacement.Begin(target.path)) return HresultFromWin32(rc);
    HRESULT hr;
    {
        // The inner block ends the life of the storage and its lock bytes before Commit puts the
        // new file in place.
        ComPtr<ILockBytes> bytes;
        ComPtr<IStorage> root;
        hr = CreateFileLockBytes(replacement.TakeFile(), bytes.put());
        if (SUCCEEDED(hr)) hr = StgCreateDocfileOnILockBytes(bytes.get(), kCreateMode, 0, root.put());
        if (SUCCEEDED(hr)) hr = writeContainer(root.get(), container, docType, source.stream.get());
        // The storage is released before the flush, so that whatever it still writes on release is
        // covered by the flush.
        root.reset();
        if (SUCCEEDED(hr)) hr = bytes->Flush();
    }
    // Commit runs only after a complete write and flush. Any failure of it is reported as
    // STG_E_CANTSAVE.
    if (SUCCEEDED(hr) && replacement.Commit() != 0) hr = STG_E_CANTSAVE;
    return hr;
}

// Turns each kind of source into a root storage. A path is opened read-only, a stream is first
// read whole into memory, and a storage is handed out again through a new reference to the same
// object.
HRESULT OpenSecurityStorage(const KDocSource& source, IStorage** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    switch (source.kind) {
        case KDocSource::kPath:
            return openStorageFile(source.path, out);
        case KDocSource::kStream: {
            std::string bytes;
            ComPtr<ILockBytes> lockBytes;
            HRESULT hr = source.stream ? ReadWholeStream(source.stream.get(), &bytes) : E_INVALIDARG;
            if (SUCCEEDED(hr)) hr = createMemoryLockBytes(bytes.data(), bytes.size(), lockBytes.put());
            if (FAILED(hr)) return hr;
            return StgOpenStorageOnILockBytes(lockBytes.get(), nullptr,
                                              STGM_READ | STGM_TRANSACTED | STGM_SHARE_EXCLUSIVE, nullptr, 0, out);
        }
        case KDocSource::kStorage:
            return source.storage ? source.storage->QueryInterface(IID_IStorage, reinterpret_cast<void**>(out))
                                  : E_FAIL;
        default:
            return E_FAIL;
    }
}

// Returns tagSDErrorCode values: 2 for a null storage, 1000 when a part is missing or the version
// record is damaged, 1001 when the record is readable but names another feature, 0 otherwise.
int CheckSecurityStorage(IStorage* storage) {
    if (!storage) return 2;
    ComPtr<IStream> content;
    ComPtr<IStorage> transform;
    std::string version;
    if (FAILED(storage->OpenStream(kContentName, nullptr, kOpenElementMode, 0, content.put())) ||
        FAILED(storage->OpenStorage(kTransformName, nullptr, kOpenElementMode, nullptr, 0, transform.put())) ||
        FAILED(readRecord(transform.get(), kVersionName, &version))) {
        return 1000;
    }
    ByteReader in(version);
    uint16_t v1 = 0;
    uint16_t v2 = 0;
    std::u16string feature;
    if (!in.u16(&v1) || !in.u16(&v2) || !readLpp4(in, &feature)) return 1000;
    return feature == kFeatureName ? 0 : 1001;
}

// Fills the container from the source and delivers the encrypted content through the target. The
// container is changed step by step, so after a failure it may be partly filled and should be
// discarded.
HRESULT ReadSecurityStorage(KTxSecurityDocument* container, const KDocSource& source, KDocSource& target,
                            bool inPlace) {
    if (!container || source.kind == KDocSource::kNone) return E_INVALIDARG;
    // The target is either empty, to be filled here, or a stream of the caller that receives a
    // copy. In-place reading hands out the file's own stream and therefore needs an empty target.
    if (target.kind != KDocSource::kNone && !(target.kind == KDocSource::kStream && target.stream && !inPlace)) {
        return E_INVALIDARG;
    }
    ComPtr<IStorage> root;
    ComPtr<IStorage> transform;
    if (FAILED(OpenSecurityStorage(source, root.put())) ||
        FAILED(root->OpenStorage(kTransformName, nullptr, kOpenElementMode, nullptr, 0, transform.put()))) {
        return E_FAIL;
    }
    std::string version;
    std::string map;
    std::vector<MapEntry> entries;
    if (FAILED(readRecord(transform.get(), kVersionName, &version)) ||
        FAILED(readRecord(transform.get(), kTransformMapName, &map)) || !decodeTransformMap(map, &entries)) {
        return E_FAIL;
    }
    // Only the two numbers are taken here; comparing the feature name is left to
    // CheckSecurityStorage.
    ByteReader versionIn(version);
    uint16_t v1 = 0;
    uint16_t v2 = 0;
    if (!versionIn.u16(&v1) || !versionIn.u16(&v2)) return E_FAIL;
    container->SetVersion(v1, v2);
    ComPtr<IStorage> info;
    if (FAILED(transform->OpenStorage(kTransformInfoName, nullptr, kOpenElementMode, nullptr, 0, info.put()))) {
        return E_FAIL;
    }
    for (const MapEntry& entry : entries) {
        if (FAILED(readTransformInfo(info.get(), entry, container))) return E_FAIL;
    }
    ComPtr<IStream> content;
    if (FAILED(root->OpenStream(kContentName, nullptr, kOpenElementMode, 0, content.put()))) return E_FAIL;
    ComPtr<IStream> extData;
    if (SUCCEEDED(root->OpenStream(kExtDataName, nullptr, kOpenElementMode, 0, extData.put()))) {
        // Ext data that does not parse is kept as it was and written back unchanged; the
        // document opens all the same.
        (void)container->ParseExtData(extData.get());
    }
    // In place, nothing is copied: the target gets the content element itself. It must keep the
    // root as well, because the element stops working once the root is released.
    if (inPlace) {
        HRESULT hr = content->Seek(0, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;
        target.kind = KDocSource::kStream;
        target.stream = content;
        target.storage = root;
        return S_OK;
    }
    // Elements answer STG_E_REVERTED once their root is released, so the
    // content leaves as a private copy.
    if (target.kind == KDocSource::kNone) {
        // An empty target gets a new stream; one supplied by the caller is used as it is.
        HRESULT hr = CreateFastStream(target.stream.put());
        if (FAILED(hr)) return hr;
        target.kind = KDocSource::kStream;
    }
    HRESULT hr = CopyWholeStream(content.get(), target.stream.get());
    // Copying leaves the position at the end, so the stream is rewound for the caller to read from
    // the start.
    if (SUCCEEDED(hr)) hr = target.stream->Seek(0, STREAM_SEEK_SET, nullptr);
    return hr;
}

}  // namespace sds
