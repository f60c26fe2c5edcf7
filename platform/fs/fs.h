#pragma once
// The file layer: every contact of the suite with the local file system goes through
// qor::FileSystem, so tests can wrap it (FileSystemWrapper, FaultInjectingFileSystem in
// fault_fs.h) to inject errors the real system would not produce here.
//
// Results: every operation returns a Win32 error code (0 = success) mapped from errno as
// the table in win32FromErrno() describes. Out parameters are written only on success
// unless a method says otherwise. Nothing here throws.
//
// Paths: FsPath accepts UTF-16 (the engine's form) or UTF-8 text. A leading "\\?\"
// long-path prefix is stripped; nothing else is rewritten ("\" is an ordinary character
// in a POSIX file name). Relative paths are taken relative to the working directory.
//
// Semantics kept from the Windows file API the callers were written against:
//   - moves never replace an existing target (replaceFile() is the one call that does);
//   - deleteFile() removes files only, never folders, and refuses read-only files;
//   - writing to a read-only file is refused even when the process could (root);
//   - there are no sharing modes: sharing violations come only from fault injection;
//   - symbolic links are never followed: they are reported as links, never opened;
//   - FIFOs, sockets and devices are reported as special and never opened.
//
// Thread safety: FileSystem implementations are safe to call from any thread. A File
// handle is used by one thread at a time (REQUIRES: external synchronization), except
// that sync() may run while another thread reads or writes the handle.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winerr/winerr.h"

namespace qor {

// Maps an errno value to the Win32 code used across the suite (names of winerr):
//   0 -> Success                   ENOENT -> FileNotFound       ENOTDIR -> PathNotFound
//   EACCES, EPERM, EISDIR -> AccessDenied     EBADF -> InvalidHandle  ENOMEM -> NotEnoughMemory
//   EMFILE, ENFILE -> TooManyOpenFiles        EXDEV -> NotSameDevice  EROFS -> WriteProtect
//   EBUSY, ETXTBSY -> SharingViolation        ENOTSUP, EOPNOTSUPP, ENOSYS -> NotSupported
//   EEXIST -> FileExists           EINVAL -> InvalidParameter   ENOSPC, EDQUOT -> DiskFull
//   EILSEQ -> InvalidName          ENOTEMPTY -> DirNotEmpty     ENAMETOOLONG -> FilenameTooLong
//   EFBIG -> FileTooLarge          EIO -> IoDevice              ELOOP -> CantResolveFilename
//   anything else -> GenFailure
// The operations refine it where Win32 differs by call: ENOENT becomes PathNotFound when a
// parent folder of the path is missing; EEXIST becomes AlreadyExists for folder creation
// and move targets; a folder operation on a non-folder gives Directory; opening a link
// gives CantAccessFile.
uint32_t win32FromErrno(int err);

// A short English text for a Win32 code from the table above ("The system cannot find
// the file specified."), or "Error <n>" for other codes. For log lines.
std::string win32ErrorText(uint32_t code);

// Whether a failed status read or listing says the path does not exist: FileNotFound, or
// PathNotFound (a folder on the way is missing or no folder). Any other failure (access
// denied, an I/O error, a name too long...) says nothing about the path: it is unknown,
// and nothing may be concluded from its absence.
bool isAbsence(uint32_t code);

// What a status read found: the path, its definite absence, or nothing (the read failed).
enum class Presence { Found, Absent, Unknown };

// FILETIME: 100-ns units since 1601-01-01 UTC.
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;
// Times before 1601 give 0; times past the FILETIME range give UINT64_MAX.
uint64_t filetimeFromTimespec(const struct timespec& ts);
struct timespec timespecFromFiletime(uint64_t filetime);

// Win32 attribute bits as synthesised from lstat().
constexpr uint32_t kAttrReadOnly = 0x1;       // the owner write bit is clear
constexpr uint32_t kAttrHidden = 0x2;         // the name begins with "."
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;       // every regular file
constexpr uint32_t kAttrDevice = 0x40;        // FIFOs, sockets, character and block devices
constexpr uint32_t kAttrReparsePoint = 0x400;  // symbolic links

enum class FileKind { Regular, Directory, Symlink, Special };

struct FileInfo {
    FileKind kind = FileKind::Regular;
    // Regular file: kAttrArchive, plus kAttrReadOnly and kAttrHidden as fitting.
    // Folder: kAttrDirectory, plus kAttrReadOnly and kAttrHidden as fitting.
    // Symbolic link: kAttrReparsePoint only. Special: kAttrDevice only. Links and special
    // files never carry read-only/hidden/archive, so attribute filters that pick
    // uploadable files by those bits pass over them.
    uint32_t attributes = 0;
    uint64_t size = 0;            // bytes of a regular file; 0 for anything else
    uint64_t lastWriteTime = 0;   // FILETIME of st_mtim
    uint32_t permissions = 0;     // the permission bits (st_mode & 07777)
};

struct DirEntry {
    std::u16string name;   // the entry's name as UTF-16
    std::string nativeName;  // the bytes the file system holds (UTF-8 when validName)
    bool validName = true;   // false: the name is not UTF-8; `name` holds U+FFFD for it
    FileInfo info;
};

// A path for the file layer: converted once to the native UTF-8 form. Implicit from
// every string form so each operation takes both UTF-16 and UTF-8 paths.
class FsPath {
public:
    FsPath(const char16_t* path);  // NOLINT: implicit by design
    FsPath(const std::u16string& path);
    FsPath(std::u16string_view path);
    FsPath(const char* path);
    FsPath(const std::string& path);
    FsPath(std::string_view path);

    // The native path (UTF-8, long-path prefix removed).
    const std::string& native() const { return native_; }
    const char* c_str() const { return native_.c_str(); }
    bool empty() const { return native_.empty(); }
    // 0 when usable; InvalidName for an embedded NUL or malformed UTF-16 (UTF-8 text is
    // taken as the native bytes it is); PathNotFound for an empty path. Every operation
    // on an unusable path fails with this code.
    uint32_t error() const { return error_; }

private:
    void initNative(std::string native, bool valid);
    std::string native_;
    uint32_t error_ = 0;
};

// How openFile() treats an existing or missing file (the Win32 dispositions).
enum class Disposition {
    CreateNew,         // create; FileExists when it exists
    CreateAlways,      // create or truncate
    OpenExisting,      // open; FileNotFound/PathNotFound when missing
    OpenAlways,        // open or create
    TruncateExisting,  // open and truncate; FileNotFound/PathNotFound when missing
};

enum class Access { Read, Write, ReadWrite, Append };

// The permissions of a file that openFile() creates: 0666 or 0600 (OwnerOnly), each minus
// the umask. An existing file keeps its own.
enum class CreateMode { Default, OwnerOnly };

// An open regular file. Destruction closes it (errors at that point are ignored: call
// close() to see them). Position-based I/O starts at offset 0 (Append: every write goes to
// the end).
class File {
public:
    virtual ~File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to n bytes at the current position; *got = bytes read, 0 at the end.
    [[nodiscard]] virtual uint32_t read(void* buffer, size_t n, size_t* got) = 0;
    // Writes all n bytes (retrying short writes) or fails; bytes before a failure may
    // have been written.
    [[nodiscard]] virtual uint32_t write(const void* data, size_t n) = 0;
    [[nodiscard]] virtual uint32_t seek(uint64_t offset) = 0;
    // Sets the file's size (extends with zeros); the position is unchanged.
    [[nodiscard]] virtual uint32_t truncate(uint64_t size) = 0;
    [[nodiscard]] virtual uint32_t size(uint64_t* out) = 0;
    [[nodiscard]] virtual uint32_t lastWriteTime(uint64_t* filetime) = 0;
    [[nodiscard]] virtual uint32_t setLastWriteTime(uint64_t filetime) = 0;
    // Flushes data and metadata to the device.
    [[nodiscard]] virtual uint32_t sync() = 0;
    // Closes the handle; later calls give InvalidHandle. Idempotent.
    [[nodiscard]] virtual uint32_t close() = 0;
    // The native path the file was opened with.
    virtual const std::string& path() const = 0;

    // Reads exactly n bytes; HandleEof when the file ends first.
    [[nodiscard]] uint32_t readExact(void* buffer, size_t n);
    [[nodiscard]] uint32_t write(std::string_view data) { return write(data.data(), data.size()); }

protected:
    File() = default;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Opens or creates a regular file. A new file gets the permissions of `mode`.
    // CreateNew over anything that exists gives FileExists. Otherwise folders give
    // AccessDenied; links, FIFOs, sockets and devices give CantAccessFile and are never
    // opened. Write, ReadWrite and Append access to a read-only file give AccessDenied.
    // CreateAlways/TruncateExisting need write access (Read gives InvalidParameter) and
    // truncate only after those checks passed, and only a file that existed before the
    // call (or has bytes by the time it is open). Reading a handle opened without read
    // access (or writing one without write access) gives AccessDenied.
    // On success stores the handle in *out; on failure leaves *out empty.
    [[nodiscard]] virtual uint32_t openFile(const FsPath& path, Access access, Disposition disposition,
                                            std::unique_ptr<File>* out, CreateMode mode = CreateMode::Default) = 0;

    // Moves or renames a file, folder or link; never replaces: an existing target gives
    // AlreadyExists and stays untouched. Missing source: FileNotFound/PathNotFound; missing
    // target folder: PathNotFound; across file systems: NotSameDevice. Uses renameat2(RENAME_NOREPLACE); on file systems without it a file
    // is moved by link()+unlink() (still never replacing) and a folder by a check for the
    // target followed by rename() (a target created in between could be replaced).
    [[nodiscard]] virtual uint32_t moveFile(const FsPath& from, const FsPath& to) = 0;

    // Atomically renames `from` onto `to`, replacing an existing file (rename(2)). A
    // read-only or folder target gives AccessDenied and stays untouched.
    [[nodiscard]] virtual uint32_t replaceFile(const FsPath& from, const FsPath& to) = 0;

    // Removes a file or link (unlink only). A folder gives AccessDenied, a read-only file
    // gives AccessDenied (clear the attribute first), a missing one FileNotFound/PathNotFound.
    [[nodiscard]] virtual uint32_t deleteFile(const FsPath& path) = 0;

    // Creates one folder (mode 0777 minus the umask). Existing path: AlreadyExists;
    // missing parent: PathNotFound.
    [[nodiscard]] virtual uint32_t createDirectory(const FsPath& path) = 0;

    // Removes an empty folder. Not empty: DirNotEmpty; not a folder: Directory; missing:
    // FileNotFound/PathNotFound.
    [[nodiscard]] virtual uint32_t removeDirectory(const FsPath& path) = 0;

    // Reads kind, attributes, size and last-write time without following a link.
    [[nodiscard]] virtual uint32_t getInfo(const FsPath& path, FileInfo* out) = 0;

    // Applies kAttrReadOnly: set clears every write bit, clear sets the owner write bit.
    // Other bits are ignored (hidden follows the name; the rest are synthesised). Links
    // and special files give AccessDenied.
    [[nodiscard]] virtual uint32_t setAttributes(const FsPath& path, uint32_t attributes) = 0;

    // Sets the permission bits (07777) of a regular file or folder. Links and special
    // files give AccessDenied.
    [[nodiscard]] virtual uint32_t setPermissions(const FsPath& path, uint32_t permissions) = 0;

    // The target text a symbolic link holds, as stored. Not a link: InvalidParameter.
    [[nodiscard]] virtual uint32_t readLink(const FsPath& path, std::string* target) = 0;

    // Sets the last-write time (FILETIME) of a file or folder; the access time stays.
    [[nodiscard]] virtual uint32_t setLastWriteTime(const FsPath& path, uint64_t filetime) = 0;

    // Lists a folder's entries, "." and ".." left out, sorted by native name (bytes).
    // Entries that vanish while listed are left out; an entry whose status cannot be read
    // otherwise (a folder readable but not searchable, an I/O error) fails the whole
    // listing with that error, so a listing never reads as "holds nothing there". Not a
    // folder: Directory; missing: FileNotFound/PathNotFound.
    [[nodiscard]] virtual uint32_t listDirectory(const FsPath& path, std::vector<DirEntry>* out) = 0;

    // Helpers built on the operations above (so injected faults reach them too).

    // False only when the path is absent (isAbsence of its status read): a path whose
    // status cannot be read may exist, and is reported as existing. A dangling link exists.
    bool exists(const FsPath& path);
    // Reads the status as getInfo() does and says which of the three answers it gave.
    Presence presence(const FsPath& path, FileInfo* info = nullptr, uint32_t* error = nullptr);
    // Creates the folder and every missing parent. An existing folder is success; a
    // non-folder in the way gives AlreadyExists (at the path) or PathNotFound (at a parent).
    [[nodiscard]] uint32_t createDirectories(const FsPath& path);
    // Reads a whole regular file into *out; larger than maxBytes: FileTooLarge.
    [[nodiscard]] uint32_t readFile(const FsPath& path, std::string* out, uint64_t maxBytes = 64u << 20);
    // Writes data to a new temporary file beside `path` (a hidden name holding "~" and
    // ending in ".tmp"), flushes it and renames it over `path`, so readers see the old
    // or the new content, never a mix. On failure the temporary file is removed and
    // `path` is unchanged; a read-only or folder `path` gives AccessDenied.
    [[nodiscard]] uint32_t writeFileAtomically(const FsPath& path, std::string_view data);
};

// GetLongPathNameW: the long form of an existing path. There are no short (8.3) names
// here, so the long form is the path as given (a "\\?\" prefix kept); the lookup's
// error (FileNotFound, PathNotFound, ...) when the path does not exist. Goes through the current file layer.
[[nodiscard]] uint32_t longPathName(std::u16string_view path, std::u16string* out);

// The permission bits a new file gets from openFile(): 0666 minus the process's umask
// (0644 when the umask cannot be read).
uint32_t newFilePermissions();

// The real implementation; lives for the whole process.
FileSystem* defaultFileSystem();

// The process-wide current file layer: the default one unless a test installed another.
FileSystem& fileSystem();
// Installs fs as the current file layer (nullptr: the default again) and returns the
// previous one. REQUIRES: no other thread uses the file layer meanwhile.
FileSystem* setFileSystem(FileSystem* fs);

// Installs a file layer for a scope (tests), restoring the previous one afterwards.
class ScopedFileSystem {
public:
    explicit ScopedFileSystem(FileSystem* fs) : previous_(setFileSystem(fs)) {}
    ~ScopedFileSystem() { setFileSystem(previous_); }
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

private:
    FileSystem* previous_;
};

}  // namespace qor
