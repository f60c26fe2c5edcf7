#pragma once
// The security-document compound file. Root storage: the template document's
// elements, "QorContent" (encrypted content), "QorTransform" ("Version",
// "TransformMap", "TransformInfo/<info name>/..." per transform) and, when the
// container has ext data, "QorExtData". Records are little-endian; texts are
// LPP4: 32-bit byte length, UTF-16LE bytes, two zero bytes when the length is
// 2 mod 4.

#include <string>

#include "platform/storage/storage.h"
#include "sds/src/transform.h"

namespace sds {

// The source or target of a container operation.
struct KDocSource {
    enum Kind { kNone = 0, kPath = 1, kStream = 2, kStorage = 3 };
    int kind = kNone;
    std::u16string path;
    qor::ComPtr<qor::IStream> stream;
    qor::ComPtr<qor::IStorage> storage;

    static KDocSource ofPath(const std::u16string& path) {
        KDocSource s;
        s.kind = kPath;
        s.path = path;
        return s;
    }
    // Add references of their own.
    static KDocSource ofStream(qor::IStream* stream) {
        KDocSource s;
        s.kind = kStream;
        s.stream = qor::ComPtr<qor::IStream>(stream);
        return s;
    }
    static KDocSource ofStorage(qor::IStorage* storage) {
        KDocSource s;
        s.kind = kStorage;
        s.storage = qor::ComPtr<qor::IStorage>(storage);
        return s;
    }
};

// Process-wide template folder (ends in a separator once set).
void SetTemplateDirectory(const std::u16string& dir);
// dir + "templates/secdoctemplate.doc|.xls|.ppt" for type 0|1|2; empty
// without a folder or for another type.
std::u16string GetTemplatePath(int docType);
[[nodiscard]] qor::HRESULT CopyTemplateStorage(qor::IStorage* storage, int docType);

// LPP4 form of a text.
std::string EncodeLpp4(std::u16string_view text);

// Writes the whole security document: source holds the content stream; target
// is a path (kind 1) or a storage (kind 3, committed). A path target is written
// to a temporary file beside it and renamed over it only once complete.
[[nodiscard]] qor::HRESULT WriteSecurityStorage(KTxSecurityDocument* container, int docType, const KDocSource& source,
                                                const KDocSource& target);
// Opens the root storage of a path (read-only), a stream holding a whole
// compound file, or a storage.
[[nodiscard]] qor::HRESULT OpenSecurityStorage(const KDocSource& source, qor::IStorage** out);
// 0, 1000 (an element missing or unreadable), 1001 (another feature name);
// 2 for a null storage.
[[nodiscard]] int CheckSecurityStorage(qor::IStorage* storage);
// Fills the container from the source and gives a private in-memory copy of
// the content stream back in target (which becomes kind 2; a target that
// already holds a stream receives the content). E_FAIL for missing parts,
// malformed records or invalid element names.
// inPlace, for a source storage nobody else holds: target (of kind none) gets
// the content element itself and, in target.storage, the root storage that
// keeps it readable; nothing is copied.
[[nodiscard]] qor::HRESULT ReadSecurityStorage(KTxSecurityDocument* container, const KDocSource& source,
                                               KDocSource& target, bool inPlace = false);

}  // namespace sds
