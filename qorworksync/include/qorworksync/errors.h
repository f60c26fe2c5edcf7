#pragma once
// Engine result codes: the small integers that engine components return to each
// other, each with a fixed English message for log lines. Codes from the HTTP
// transport are kSyncHttpTransportBase plus the transfer library's own code; they
// have no entry of their own and read "Unknown error".

#include <cstdint>
#include <string>
#include <string_view>

namespace qorsync {

enum SyncErrorCode : int32_t {
    kSyncOk = 0,
    kSyncGeneralError = 1,
    kSyncInvalidArguments = 2,
    kSyncOpenDatabaseFailed = 3,
    kSyncSqliteError = 4,
    kSyncCreateTableFailed = 5,
    kSyncCreateIndexFailed = 6,
    kSyncNetworkError = 7,
    kSyncInvalidSid = 8,
    kSyncInvalidJson = 9,
    kSyncHttpError = 10,
    kSyncInvalidUploadInfo = 11,
    kSyncModifiedWhileDownloading = 12,
    kSyncModifiedWhileUploading = 13,
    kSyncEmptyFileUpload = 14,
    kSyncLocalFsError = 15,
    kSyncCreateFolderFailed = 16,
    kSyncRenameFolderFailed = 17,
    kSyncCreateFileFailed = 18,
    kSyncWriteFileFailed = 19,
    kSyncReadFileFailed = 20,
    kSyncLocalFileNotFound = 21,
    kSyncParentFolderMissing = 22,
    kSyncThreadError = 23,
    kSyncThreadLocalStorageError = 24,
    kSyncComServerFailed = 25,
    kSyncServerError = 26,
    kSyncFileNotFound = 27,
    kSyncPermissionDenied = 28,
    kSyncFilenameConflict = 29,
};

// Transport failures are reported as this base plus the transfer library's code.
constexpr int32_t kSyncHttpTransportBase = 10000;

// The code's message, or "Unknown error" for any code without one.
std::u16string errorMessage(int32_t code);
std::string errorMessageUtf8(int32_t code);

// Maps the "result" member of a cloud reply to a code, ignoring letter case:
// null, empty or "ok" -> kSyncOk; "fileNotExist", "permissionDenied",
// "fileNameConflict" -> their codes; any other text -> kSyncServerError.
int32_t serverResultToError(const char* result);

// The message for a Win32 error code as the file layer reports it, with a trailing
// line break as system messages carry ("Error <n>" for codes without a text).
std::u16string formatSystemError(uint32_t win32Error);

// UTF-16 -> UTF-8. Null gives the empty text; unpaired surrogates become U+FFFD.
std::string toUtf8(const char16_t* text);
std::string toUtf8(std::u16string_view text);

}  // namespace qorsync
