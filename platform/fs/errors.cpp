// errno -> Win32 code mapping, error texts and FILETIME conversion.

#include <cerrno>

#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace qor {

// Several errno values share one code, so the mapping cannot be reversed: EACCES, EPERM and EISDIR
// all become AccessDenied. Only the number is seen here, so a missing parent folder, which also
// reports ENOENT, becomes FileNotFound and not PathNotFound. Values without a case become
// GenFailure, so an unknown error is never taken for success.
uint32_t win32FromErrno(int err) {
    switch (err) {
    case 0: return winerr::Success;
    case ENOENT: return winerr::FileNotFound;
    case ENOTDIR: return winerr::PathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return winerr::AccessDenied;
    case EMFILE:
    case ENFILE: return winerr::TooManyOpenFiles;
    case EBADF: return winerr::InvalidHandle;
    case ENOMEM: return winerr::NotEnoughMemory;
    case EXDEV: return winerr::NotSameDevice;
    case EROFS: return winerr::WriteProtect;
    case EBUSY:
    case ETXTBSY: return winerr::SharingViolation;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    // Where both names have the same value, as on Linux, a second case label would not compile.
    case EOPNOTSUPP:
#endif
    case ENOSYS: return winerr::NotSupported;
    case EEXIST: return winerr::FileExists;
    case EINVAL: return winerr::InvalidParameter;
    case ENOSPC:
    case EDQUOT: return winerr::DiskFull;
    case EILSEQ: return winerr::InvalidName;
    case ENOTEMPTY: return winerr::DirNotEmpty;
    case ENAMETOOLONG: return winerr::FilenameTooLong;
    case EFBIG: return winerr::FileTooLarge;
    case EIO: return winerr::IoDevice;
    case ELOOP: return winerr::CantResolveFilename;
    default: return winerr::GenFailure;
    }
}

// Covers codes that win32FromErrno does not return as well, such as HandleEof and AlreadyExists. A
// code without a text here still yields a message with its decimal number.
std::string win32ErrorText(uint32_t code) {
    switch (code) {
    case winerr::Success: return "The operation completed successfully.";
    case winerr::FileNotFound: return "The system cannot find the file specified.";
    case winerr::PathNotFound: return "The system cannot find the path specified.";
    case winerr::TooManyOpenFiles: return "The system cannot open the file.";
    case winerr::AccessDenied: return "Access is denied.";
    case winerr::InvalidHandle: return "The handle is invalid.";
    case winerr::NotEnoughMemory:
        return "Not enough memory resources are available to process this command.";
    case winerr::NotSameDevice:
        return "The system cannot move the file to a different disk drive.";
    case winerr::WriteProtect: return "The media is write protected.";
    case winerr::GenFailure: return "A device attached to the system is not functioning.";
    case winerr::SharingViolation:
        return "The process cannot access the file because it is being used by another "
               "process.";
    case winerr::HandleEof: return "Reached the end of the file.";
    case winerr::NotSupported: return "The request is not supported.";
    case winerr::FileExists: return "The file exists.";
    case winerr::InvalidParameter: return "The parameter is incorrect.";
    case winerr::DiskFull: return "There is not enough space on the disk.";
    case winerr::InvalidName:
        return "The filename, directory name, or volume label syntax is incorrect.";
    case winerr::DirNotEmpty: return "The directory is not empty.";
    case winerr::AlreadyExists: return "Cannot create a file when that file already exists.";
    case winerr::FilenameTooLong: return "The filename or extension is too long.";
    case winerr::FileTooLarge: return "The file size exceeds the limit allowed and cannot be saved.";
    case winerr::Directory: return "The directory name is invalid.";
    case winerr::IoDevice:
        return "The request could not be performed because of an I/O device error.";
    case winerr::CantAccessFile: return "The file cannot be accessed by the system.";
    case winerr::CantResolveFilename: return "The name of the file cannot be resolved by the system.";
    default: return format("Error %u", code);
    }
}

namespace {
// One FILETIME tick is 100 ns.
constexpr int64_t kTicksPerSecond = 10000000;
}

// The sum is made in 128 bits because tv_sec times ten million can overflow 64 bits; the result is
// then clamped to the uint64_t range. Nanoseconds below a full tick are dropped: 1 s and 250 ns
// gives 10,000,002 ticks plus the epoch offset, so a round trip can lose up to 99 ns.
uint64_t filetimeFromTimespec(const struct timespec& ts) {
    __int128 ticks = static_cast<__int128>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100 +
                     static_cast<__int128>(kFiletimeUnixEpoch);
    if (ticks < 0) return 0;
    if (ticks > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<uint64_t>(ticks);
}

struct timespec timespecFromFiletime(uint64_t filetime) {
    // Signed, because times before 1970 lie below the epoch offset.
    __int128 sinceUnix = static_cast<__int128>(filetime) - kFiletimeUnixEpoch;
    __int128 seconds = sinceUnix / kTicksPerSecond;
    __int128 rest = sinceUnix % kTicksPerSecond;
    // Division rounds toward zero, but tv_nsec must not be negative, so one second is borrowed.
    // One tick before 1970 gives seconds 0 and rest -1, which becomes -1 s and 9,999,999 ticks, or
    // 999,999,900 ns.
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

}  // namespace qor
