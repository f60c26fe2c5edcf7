// Document, golden-key and helper exports of the SD API.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/text/text.h"
#include "sds/include/sds/sds.h"
#include "sds/src/container.h"
#include "sds/src/content_crypto.h"
#include "sds/src/export_guard.h"
#include "sds/src/files.h"
#include "sds/src/golden_keys.h"
#include "sds/src/helpers.h"
#include "sds/src/security_document.h"
#include "sds/src/streams.h"

using namespace qor;

namespace sds {

namespace {

// Opens a plain file for reading: 0, or 2000 when it cannot be opened or is not a
// regular file (reported on standard output).
int openPlainFile(const std::u16string& path, std::unique_ptr<File>* file) {
    std::string native;
    // Only regular files open: a FIFO or device is refused, never waited on.
    uint32_t rc = ResolveLinks(path, &native);
    // The open uses the path that ResolveLinks produced, not the caller's text, and is skipped
    // when resolving failed. Both failures share the report below, which prints the caller's path.
    if (!rc) rc = fileSystem().openFile(native, Access::Read, Disposition::OpenExisting, file);
    if (rc) {
        std::printf("open file fiald: %s\n", WideToUtf8String(path).c_str());
        std::fflush(stdout);
        return SD_E_IOError;
    }
    return SD_OK;
}

}  // namespace

// Copies the file into a new stream in 64 KiB pieces. An early return leaves *out untouched and
// the ComPtr releases the partial stream; on success the caller owns the one reference detached
// into *out. The stream position is then behind the last byte written, so a reader has to seek to
// the start first.
int ReadFileToHGlobalStream(const std::u16string& path, IStream** out) {
    // Paged: a large file is read without moving what was read before.
    ComPtr<IStream> stream;
    if (FAILED(CreateFastStream(stream.put()))) return SD_E_OutOfMemory;
    std::unique_ptr<File> file;
    if (int result = openPlainFile(path, &file)) return result;
    char buffer[64 * 1024];
    uint64_t total = 0;
    for (;;) {
        size_t n = 0;
        if (file->read(buffer, sizeof buffer, &n)) return SD_E_UnknowError;
        if (n == 0) break;
        total += n;
        // Checked before the piece is written: a file of 0xFFFFFFFF bytes still passes, one byte
        // more fails. This matches the 32-bit limit that content encryption puts on plain sizes.
        if (total > 0xFFFFFFFFu) return SD_E_UnknowError;
        HRESULT hr = WriteExact(stream.get(), buffer, static_cast<uint32_t>(n));
        if (FAILED(hr)) {
            // Memory exhaustion keeps its own code; other write failures become the general error.
            return hr == STG_E_INSUFFICIENTMEMORY || hr == E_OUTOFMEMORY ? SD_E_OutOfMemory : SD_E_UnknowError;
        }
    }
    *out = stream.detach();
    return SD_OK;
}

// Strips folder and extension, then adds the extension of the document's type: "C:\a\report.docx"
// gives "report" and type 0, so "report.doc". An unknown suffix is dropped without a replacement:
// "a/notes.txt" gives "notes".
std::u16string BuildSecuredFileName(const std::u16string& path) {
    static const char16_t* const kSuffixes[] = {u".doc", u".xls", u".ppt"};
    size_t separator = path.find_last_of(u"\\/");
    size_t start = separator == std::u16string::npos ? 0 : separator + 1;
    size_t dot = path.rfind(u'.');
    if (separator == std::u16string::npos && dot == std::u16string::npos) return path;
    // A dot counts as the start of an extension only behind the first character of the name. In
    // "dir.v1/readme" the last dot (3) lies before start (7), so the name runs to the end and
    // stays "readme".
    size_t end = dot != std::u16string::npos && dot > start ? dot : path.size();
    std::u16string name = path.substr(start, end - start);
    int type = SDDocTypeFromSuffix(path.c_str());
    return type >= 0 ? name + kSuffixes[type] : name;
}

namespace {

// Creates the document, takes its name and type, hands it out.
int createFromStream(IStream* plain, const std::u16string& fileName, int docType, ISDSecurityDocument** out) {
    // Stays null if creation fails without handing out a document, and deleting null is harmless.
    // Each later step runs only if the one before succeeded, so the first error is the one
    // returned, and *out is set only for a complete document.
    SDSecurityDocument* doc = nullptr;
    int result = CreateSecurityDocumentFromStream(&doc, plain);
    if (result == SD_OK) result = doc->SetFileName(fileName.c_str());
    if (result == SD_OK) result = doc->SetDocType(docType);
    if (result != SD_OK) {
        delete doc;
        return result;
    }
    *out = doc;
    return SD_OK;
}

// The document belongs to this function until Load succeeds; on failure it is deleted and *out is
// not written.
int openFrom(const KDocSource& source, ISDSecurityDocument** out) {
    auto* doc = new SDSecurityDocument();
    int result = doc->Load(source);
    if (result != SD_OK) {
        delete doc;
        return result;
    }
    *out = doc;
    return SD_OK;
}

// Decrypts into a private temporary file beside the target and renames it over
// the target only on success: a wrong key never destroys an existing file.
int exportPlain(SDSecurityDocument* doc, const std::u16string& path) {
    ComPtr<IStream> content;
    ComPtr<IStream> info;
    if (doc->GetStreams(content.put(), info.put()) != SD_OK || !content || !info) return SD_E_UnknowError;
    FileReplacement replacement;
    if (replacement.Begin(path)) return SD_E_UnknowError;
    int result;
    {
        // This scope drops the stream reference before the rename below, as the stream took over
        // the temporary file.
        ComPtr<IStream> target;
        if (FAILED(CreateFileStream(replacement.TakeFile(), target.put()))) return SD_E_UnknowError;
        const char16_t* key = doc->GetSecretKey();
        // A document without a key passes an empty password, which decryption refuses with
        // kDecryptBadPassword before writing anything.
        result = DecryptDocumentToStream(content.get(), info.get(), target.get(), WideOrEmpty(key));
        // A failed commit counts as a failed decryption, so the target is not replaced by a file
        // whose last bytes may not have been stored.
        if (result == kDecryptOk && FAILED(target->Commit(STGC_DEFAULT))) result = kDecryptStreamError;
    }
    // The short circuit matters: the replacement is committed only after kDecryptOk. The different
    // decryption results all reach the caller as SD_E_UnknowError.
    return result == kDecryptOk && replacement.Commit() == 0 ? SD_OK : SD_E_UnknowError;
}

}  // namespace

}  // namespace sds

using namespace sds;

int SDSetTemplateDiretory(const char16_t* dir) {
    if (!dir) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        std::u16string text = dir;
        // GetTemplatePath appends "templates/..." directly, so the folder must end in a separator:
        // "C:\tpl" is stored as "C:\tpl/", while "C:\tpl\" is kept as it is.
        if (text.empty() || (text.back() != u'\\' && text.back() != u'/')) text += u'/';
        SetTemplateDirectory(text);
        return SD_OK;
    });
}

// Maps the text behind the last dot to 0, 1 or 2, ignoring ASCII case: "a.b.XLSX" gives "xlsx" and
// so 1. Null, no dot, a trailing dot or an unlisted suffix give -1.
int SDDocTypeFromSuffix(const char16_t* name) {
    if (!name) return -1;
    return GuardValue(-1, [&]() -> int {
        std::u16string text = name;
        size_t dot = text.rfind(u'.');
        if (dot == std::u16string::npos || dot + 1 == text.size()) return -1;
        const std::u16string suffix = qor::foldAsciiCase(text.substr(dot + 1));
        // Entries must be lower case, because they are compared with the case-folded suffix.
        static const struct { const char16_t* suffix; int type; } kTypes[] = {
            {u"doc", 0}, {u"docx", 0}, {u"docm", 0}, {u"qor", 0}, {u"xls", 1},  {u"xlsx", 1},
            {u"xlsm", 1}, {u"qcs", 1}, {u"ppt", 2},  {u"pptx", 2}, {u"pptm", 2}, {u"qpx", 2},
        };
        for (const auto& t : kTypes) {
            if (suffix == t.suffix) return t.type;
        }
        return -1;
    });
}

int SDCreateDocumentOfFile(const char16_t* plainPath, ISDSecurityDocument** out) {
    if (!plainPath || !out) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        ISDSecurityDocument* existing = nullptr;
        // Opening the file as a security document serves as the test. Any failure, including a
        // missing file, falls through to the plain open, which then reports files it cannot open.
        if (SDOpenDocumentOfFile(plainPath, &existing) == SD_OK) {
            SDCloseDocument(existing);
            return static_cast<int>(SD_E_FileIsSecurityDoc);
        }
        // Encrypted as it is read: the plain bytes are never held whole. Encryption
        // fails when the file's size changes while it is read.
        std::unique_ptr<File> file;
        if (int result = openPlainFile(plainPath, &file)) return result;
        ComPtr<IStream> plain;
        if (FAILED(CreateFileStream(std::move(file), plain.put()))) return SD_E_OutOfMemory;
        return createFromStream(plain.get(), BuildSecuredFileName(plainPath), SDDocTypeFromSuffix(plainPath), out);
    });
}

int SDCreateDocumentOfStream(IStream* plain, const char16_t* fileName, int docType, ISDSecurityDocument** out) {
    if (!plain || !out) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        // -1 asks for the type to be taken from the file name. With a null or unlisted name it
        // remains -1 and goes to SetDocType like any other value.
        int type = docType == -1 ? SDDocTypeFromSuffix(fileName) : docType;
        return createFromStream(plain, WideOrEmpty(fileName), type, out);
    });
}

int SDOpenDocumentOfFile(const char16_t* path, ISDSecurityDocument** out) {
    if (!path || !out) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int { return openFrom(KDocSource::ofPath(path), out); });
}

int SDOpenDocumentOfStream(IStream* stream, ISDSecurityDocument** out) {
    if (!stream || !out) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int { return openFrom(KDocSource::ofStream(stream), out); });
}

int SDExportDocumentToFile(ISDSecurityDocument* doc, const char16_t* path) {
    SDSecurityDocument* document = AsSecurityDocument(doc);
    if (!document || !path) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError,
                       [&]() -> int { return ExportSecurityDocument(document, KDocSource::ofPath(path)); });
}

int SDExportDocumentToStorage(ISDSecurityDocument* doc, IStorage* storage) {
    SDSecurityDocument* document = AsSecurityDocument(doc);
    if (!document || !storage) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError,
                       [&]() -> int { return ExportSecurityDocument(document, KDocSource::ofStorage(storage)); });
}

int SDExportPlainDocumentToFile(ISDSecurityDocument* doc, const char16_t* path) {
    SDSecurityDocument* document = AsSecurityDocument(doc);
    if (!document || !path) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int { return exportPlain(document, path); });
}

// Recovers the document key from the golden-key ticket instead of needing it from the caller:
// Base64 text to bytes, bytes to key, then the normal plain export. A missing ticket and a ticket
// that yields no key have separate error codes.
int SDExportPlainDocumentToFileFromGoldenkey(ISDSecurityDocument* doc, const char16_t* path) {
    SDSecurityDocument* document = AsSecurityDocument(doc);
    if (!document || !path) return SD_E_InvalidParameter;
    return GuardExport(SD_E_DecryptFailed, [&]() -> int {
        const char16_t* ticket = document->GetTicket(u"GoldenKeyTicket");
        if (!ticket) return static_cast<int>(SD_E_DocNoGoldenKey);
        std::string key;
        if (!RecoverKeyFromGoldenkey(Base64DecodeString(WideToUtf8(ticket)), &key)) {
            return static_cast<int>(SD_E_DecryptFailed);
        }
        // Must come before exportPlain, which takes its key from the document. The recovered key
        // stays set in the document after this call, even when the export fails.
        if (int result = document->SetSecretKey(Utf8ToWide(key).c_str())) return result;
        return exportPlain(document, path);
    });
}

int SDCloseDocument(ISDSecurityDocument* doc) {
    if (!doc) return SD_E_InvalidParameter;
    // A caller's own document may throw from Close; it is deleted all the same.
    GuardVoid([&] { doc->Close(); });
    // The pointer is invalid from here on, whatever Close did; the caller must not use or close it
    // again.
    delete doc;
    return SD_OK;
}

// Pairs with new[], so text from another allocator must not be passed; null is allowed.
void SDFreeWchar(char16_t* text) { delete[] text; }

int SDAddRsaPrivateKey(const char16_t* pemFilePath) {
    if (!pemFilePath) return SD_E_InvalidParameter;
    return GuardExport(SD_E_Rsa_PrivateKeyLoadError, [&]() -> int {
        return AddRsaPrivateKeyFromPem(WideToUtf8(pemFilePath)) ? SD_OK : SD_E_Rsa_PrivateKeyLoadError;
    });
}

void SDClearAllRsaPrivateKey() {
    GuardVoid([] { ClearAllRsaPrivateKeys(); });
}

// Signs the UTF-8 form of the data and returns the signature as Base64 text. *signature is written
// only on success.
int SDSignerGoldenkeyLogData(const char16_t* data, char16_t** signature) {
    if (!data || !signature) return SD_E_InvalidParameter;
    return GuardExport(SD_E_Rsa_SignerError, [&]() -> int {
        std::string base64;
        if (!SignGoldenkeyLogData(WideToUtf8(data), &base64)) return static_cast<int>(SD_E_Rsa_SignerError);
        char16_t* out = CopyToWchar(Utf8ToWide(base64));
        if (!out) return static_cast<int>(SD_E_AllocateWcharError);
        *signature = out;
        return static_cast<int>(SD_OK);
    });
}

// The caller's buffer must have room for 24 char16_t (48 bytes), as its size is not passed in.
// Eight bytes take 16 hex digits and 7 separators, which makes the 23 units kept below.
int SDGetMacAddress(char16_t* buffer) {
    if (!buffer) return SD_E_InvalidParameter;
    return GuardExport(SD_E_UnknowError, [&]() -> int {
        // At most 8 address bytes: 23 units and the terminator.
        std::u16string text = Utf8ToWide(GetMacAddressString()).substr(0, 23);
        // The extra unit copies the terminator along with the text.
        std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
        return SD_OK;
    });
}

// Destructors of the interfaces are noexcept: deleting throws nothing.
void SDReleasePointer(ISDServerConnect*& conn) {
    // The pointer is taken by reference so that the caller's own variable becomes null; a second
    // release then deletes null, which does nothing.
    delete conn;
    conn = nullptr;
}

void SDReleasePointer(ISDDocumentPermissions*& perms) {
    delete perms;
    perms = nullptr;
}
