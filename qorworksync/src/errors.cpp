#include "qorworksync/src/errors.h"


#include "platform/text/text.h"

namespace {

struct CodeMessage {
    int32_t code;
    const char* message;
};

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

// System messages for the Win32 codes the file layer reports.
constexpr CodeMessage kSystemMessages[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {32, "The process cannot access the file because it is being used by another process."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
};

template <size_t N>
const char* findMessage(const CodeMessage (&table)[N], int64_t code) {
    for (const CodeMessage& entry : table) {
        if (entry.code == code) return entry.message;
    }
    return nullptr;
}

bool equalsIgnoringCase(const char* text, const char* expected) {
    for (; *text && *expected; ++text, ++expected) {
        if (qor::foldAsciiCase(static_cast<unsigned char>(*text)) !=
            qor::foldAsciiCase(static_cast<unsigned char>(*expected))) {
            return false;
        }
    }
    return *text == *expected;
}

}  // namespace

std::string errorMessageUtf8(int32_t code) {
    const char* message = findMessage(kMessages, code);
    return message ? message : "Unknown error";
}

std::u16string errorMessage(int32_t code) { return qor::u16(errorMessageUtf8(code)); }

int32_t serverResultToError(const char* result) {
    if (result == nullptr || *result == '\0' || equalsIgnoringCase(result, "ok")) return kSyncOk;
    if (equalsIgnoringCase(result, "fileNotExist")) return kSyncFileNotFound;
    if (equalsIgnoringCase(result, "permissionDenied")) return kSyncPermissionDenied;
    if (equalsIgnoringCase(result, "fileNameConflict")) return kSyncFilenameConflict;
    return kSyncServerError;
}

std::u16string formatSystemError(uint32_t win32Error) {
    const char* message = findMessage(kSystemMessages, win32Error);
    return message ? qor::u16(std::string(message) + "\n") : std::u16string();
}

std::string toUtf8(const char16_t* text) { return text ? qor::u8(text) : std::string(); }

std::string toUtf8(std::u16string_view text) { return qor::u8(text); }
