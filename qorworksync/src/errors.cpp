/*
 * Turns error codes into message text and maps results from outside onto the engine's own codes.
 * Both message functions rest on one table lookup, the UTF-16 one by converting the other's UTF-8
 * result. Server result strings become kSync codes, while system error numbers and UTF-16 strings
 * become text through the platform's text layer. Nothing is kept between calls.
 */
#include "qorworksync/include/qorworksync/errors.h"


#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace qorsync {

namespace {

struct CodeMessage {
    int32_t code;
    const char* message;
};

// A code without a row here is reported as "Unknown error", so a new code needs its own row. The
// search stops at the first match, so a second row for the same code would never be used.
constexpr CodeMessage kMessages[] = {
    {kSyncOk, "Success"},
    {kSyncGeneralError, "General error"},
    {kSyncInvalidArguments, "Invalid arguments"},
    {kSyncOpenDatabaseFailed, "Failed to open local database"},
    {kSyncSqliteError, "Sqlite error"},
    {kSyncCreateTableFailed, "Cannot create database table"},
    {kSyncCreateIndexFailed, "Cannot create database index"},
    {kSyncNetworkError, "Network error"},
    {kSyncInvalidSid, "Invalid qor_sid"},
    {kSyncInvalidJson, "Invalid json of http response"},
    {kSyncHttpError, "HTTP error"},
    {kSyncInvalidUploadInfo, "Invalid upload info of request-upload"},
    {kSyncModifiedWhileDownloading, "Local file modified when downloading"},
    {kSyncModifiedWhileUploading, "Local file modified when uploading"},
    {kSyncEmptyFileUpload, "Empty file not allowed to upload"},
    {kSyncLocalFsError, "Local filesystem error"},
    {kSyncCreateFolderFailed, "Cannot create folder"},
    {kSyncRenameFolderFailed, "Cannot rename folder"},
    {kSyncCreateFileFailed, "Cannot create file"},
    {kSyncWriteFileFailed, "Cannot write file"},
    {kSyncReadFileFailed, "Cannot read file"},
    {kSyncLocalFileNotFound, "Local file not found"},
    {kSyncParentFolderMissing, "Parent folder not exists"},
    {kSyncThreadError, "Thread error"},
    {kSyncThreadLocalStorageError, "Thread local storage error"},
    {kSyncComServerFailed, "Failed to start COM server"},
    {kSyncServerError, "Server error"},
    {kSyncFileNotFound, "File not found"},
    {kSyncPermissionDenied, "Permission denied"},
    {kSyncFilenameConflict, "Filename conflict"},
};

const char* findMessage(int32_t code) {
    for (const CodeMessage& entry : kMessages) {
        if (entry.code == code) return entry.message;
    }
    return nullptr;
}

bool equalsIgnoringCase(const char* text, const char* expected) {
    // Both pointers must be non-null, since they are read at once. The casts keep bytes above 0x7F
    // from reaching the fold as negative values where char is signed.
    for (; *text && *expected; ++text, ++expected) {
        if (qor::foldAsciiCase(static_cast<unsigned char>(*text)) !=
            qor::foldAsciiCase(static_cast<unsigned char>(*expected))) {
            return false;
        }
    }
    // The loop also ends when just one string runs out, so a shared prefix is not enough: "okay"
    // against "ok" stops at 'a' versus the terminator and gives false.
    return *text == *expected;
}

}  // namespace

std::string errorMessageUtf8(int32_t code) {
    const char* message = findMessage(code);
    // The null from a failed lookup must be replaced here, because a std::string cannot be built
    // from a null pointer.
    return message ? message : "Unknown error";
}

std::u16string errorMessage(int32_t code) { return qor::u16(errorMessageUtf8(code)); }

int32_t serverResultToError(const char* result) {
    // A null or empty result counts as success, just like "ok". The null test has to come first
    // because the next one dereferences the pointer.
    if (result == nullptr || *result == '\0' || equalsIgnoringCase(result, "ok")) return kSyncOk;
    if (equalsIgnoringCase(result, "fileNotExist")) return kSyncFileNotFound;
    if (equalsIgnoringCase(result, "permissionDenied")) return kSyncPermissionDenied;
    if (equalsIgnoringCase(result, "fileNameConflict")) return kSyncFilenameConflict;
    return kSyncServerError;
}

std::u16string formatSystemError(uint32_t win32Error) {
    return qor::u16(qor::win32ErrorText(win32Error) + "\n");
}

std::string toUtf8(const char16_t* text) { return text ? qor::u8(text) : std::string(); }

std::string toUtf8(std::u16string_view text) { return qor::u8(text); }

}  // namespace qorsync
