#pragma once
// The Win32 (and WinHTTP) error numbers the suite reports and branches on, defined once
// for every module. The numbers are the Windows ones; the names drop the "ERROR_" (and
// "ERROR_WINHTTP_" becomes "Http").

#include <cstdint>

namespace qor {

namespace winerr {
enum : uint32_t {
    Success = 0,
    FileNotFound = 2,        // the last path component does not exist
    PathNotFound = 3,        // a parent folder is missing or is not a folder; empty path
    TooManyOpenFiles = 4,
    AccessDenied = 5,        // permissions, read-only file, folder where a file is required
    InvalidHandle = 6,       // a closed File
    NotEnoughMemory = 8,
    NotSameDevice = 17,      // a move across file systems (Win32 would copy; we refuse)
    WriteProtect = 19,       // read-only file system
    GenFailure = 31,         // any errno without a closer match
    SharingViolation = 32,   // EBUSY, ETXTBSY, or injected
    HandleEof = 38,          // readExact() hit the end of the file
    NotSupported = 50,
    FileExists = 80,         // creating a file that exists
    InvalidParameter = 87,
    DiskFull = 112,
    InvalidName = 123,       // embedded NUL or unpaired UTF-16 surrogate in a path
    DirNotEmpty = 145,
    AlreadyExists = 183,     // move/rename target or folder that exists
    FilenameTooLong = 206,
    FileTooLarge = 223,      // readFile() over its size limit
    Directory = 267,         // a folder was required and the path is something else
    IoDevice = 1117,
    CantAccessFile = 1920,   // a symbolic link, FIFO, socket or device
    CantResolveFilename = 1921,  // too many symbolic links inside a path

    // Beyond the file layer.
    InvalidData = 13,
    OutOfMemory = 14,
    InsufficientBuffer = 122,
    ModNotFound = 126,
    MoreData = 234,
    BadDb = 1009,            // the registry store (ERROR_BADDB)
    BadKey = 1010,
    CantRead = 1012,
    CantWrite = 1013,
    RegistryCorrupt = 1015,  // the registry store is damaged (ERROR_REGISTRY_CORRUPT)

    // WinHTTP.
    HttpTimeout = 12002,
    HttpInternalError = 12004,
    HttpInvalidUrl = 12005,
    HttpUnrecognizedScheme = 12006,
    HttpNameNotResolved = 12007,
    HttpIncorrectHandleType = 12018,
    HttpIncorrectHandleState = 12019,
    HttpCannotConnect = 12029,
    HttpConnectionError = 12030,
    HttpInvalidServerResponse = 12152,
    HttpInvalidHeader = 12153,
    HttpSecureFailure = 12175,
};
}  // namespace winerr

}  // namespace qor
