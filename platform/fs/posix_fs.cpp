// The real file layer over POSIX calls.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/fs/fs.h"
#include "platform/fs/native_path.h"
#include "platform/fs/posix_fs.h"
#include "platform/text/text.h"

namespace qor {

using fsdetail::baseNameOf;
using fsdetail::parentOf;

namespace {

// ENOENT is PathNotFound rather than FileNotFound when the folder that should hold the path
// is missing.
uint32_t errorFor(int err, const std::string& path) {
    // stat() follows links, so a parent that is a link to a folder counts as a folder. For a
    // missing "a/b/c.txt" the result is FileNotFound when "a/b" is there and PathNotFound when it
    // is not; a bare name has no parent to test and stays FileNotFound.
    if (err == ENOENT) {
        std::string parent = parentOf(path);
        struct stat st;
        if (!parent.empty() && (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            return winerr::PathNotFound;
    }
    return win32FromErrno(err);
}

// A move or replace failed with err: blame the source when it is missing, else the
// target's folder.
uint32_t moveErrorFor(int err, const std::string& from) {
    // An occupied target can also show up as ENOTEMPTY, when a folder is renamed onto one with
    // entries.
    if (err == EEXIST || err == ENOTEMPTY) return winerr::AlreadyExists;
    if (err == ENOENT) {
        struct stat st;
        // ENOENT does not say which side is missing. lstat() is used so that a dangling link still
        // counts as a source that exists.
        return ::lstat(from.c_str(), &st) != 0 ? errorFor(ENOENT, from) : winerr::PathNotFound;
    }
    return win32FromErrno(err);
}

FileInfo infoFromStat(const struct stat& st, const std::string& name) {
    FileInfo info;
    info.lastWriteTime = filetimeFromTimespec(st.st_mtim);
    info.permissions = st.st_mode & 07777;
    bool hidden = !name.empty() && name[0] == '.' && name != "." && name != "..";
    // Combined with the kind's own bit below: a regular file ".cfg" with mode 0444 gets 0x20 | 0x2
    // | 0x1 = 0x23, a folder ".git" with mode 0755 gets 0x10 | 0x2 = 0x12.
    uint32_t common = (hidden ? kAttrHidden : 0) | ((st.st_mode & S_IWUSR) ? 0 : kAttrReadOnly);
    if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::Regular;
        info.attributes = kAttrArchive | common;
        info.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::Directory;
        info.attributes = kAttrDirectory | common;
    } else if (S_ISLNK(st.st_mode)) {
        info.kind = FileKind::Symlink;
        info.attributes = kAttrReparsePoint;
    } else {
        info.kind = FileKind::Special;
        info.attributes = kAttrDevice;
    }
    return info;
}

// Judged by the owner bit alone, matching kAttrReadOnly, and not by what the process may do: root
// would get past the mode bits.
bool isReadOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR); }

// Owns the descriptor. A negative fd_ marks a closed handle, and the operations test it before
// touching the descriptor, either directly or through stat().
class PosixFile : public File {
public:
    PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    // Inside a destructor the virtual call resolves to this class's close(), which does nothing if
    // the handle was closed before.
    ~PosixFile() override { close(); }

    uint32_t read(void* buffer, size_t n, size_t* got) override {
        if (fd_ < 0) return winerr::InvalidHandle;
        ssize_t rc;
        // EINTR means a signal arrived before any byte was read, so repeating the call loses
        // nothing.
        do rc = ::read(fd_, buffer, n);
        while (rc < 0 && errno == EINTR);
        if (rc < 0) return handleError(errno);
        *got = static_cast<size_t>(rc);
        return winerr::Success;
    }

    uint32_t write(const void* data, size_t n) override {
        if (fd_ < 0) return winerr::InvalidHandle;
        auto* bytes = static_cast<const char*>(data);
        while (n > 0) {
            ssize_t rc = ::write(fd_, bytes, n);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return handleError(errno);
            }
            // The kernel may take only part of the data: of 100 bytes with 60 accepted, the next
            // round offers the last 40.
            bytes += rc;
            n -= static_cast<size_t>(rc);
        }
        return winerr::Success;
    }

    uint32_t seek(uint64_t offset) override {
        if (fd_ < 0) return winerr::InvalidHandle;
        // off_t is signed, so a larger offset would turn negative in the cast.
        if (offset > static_cast<uint64_t>(INT64_MAX)) return winerr::InvalidParameter;
        return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? win32FromErrno(errno)
                                                                      : winerr::Success;
    }

    uint32_t truncate(uint64_t size) override {
        if (fd_ < 0) return winerr::InvalidHandle;
        // Same bound as in seek(), since ftruncate() takes a signed length as well.
        if (size > static_cast<uint64_t>(INT64_MAX)) return winerr::InvalidParameter;
        return ::ftruncate(fd_, static_cast<off_t>(size)) != 0 ? win32FromErrno(errno)
                                                               : winerr::Success;
    }

    uint32_t size(uint64_t* out) override {
        struct stat st;
        if (uint32_t rc = stat(&st)) return rc;
        *out = static_cast<uint64_t>(st.st_size);
        return winerr::Success;
    }

    uint32_t lastWriteTime(uint64_t* filetime) override {
        struct stat st;
        if (uint32_t rc = stat(&st)) return rc;
        *filetime = filetimeFromTimespec(st.st_mtim);
        return winerr::Success;
    }

    uint32_t setLastWriteTime(uint64_t filetime) override {
        if (fd_ < 0) return winerr::InvalidHandle;
        // The first slot is the access time, which UTIME_OMIT leaves as it is; the second is the
        // modification time.
        struct timespec times[2] = {{0, UTIME_OMIT}, timespecFromFiletime(filetime)};
        return ::futimens(fd_, times) != 0 ? win32FromErrno(errno) : winerr::Success;
    }

    uint32_t sync() override {
        if (fd_ < 0) return winerr::InvalidHandle;
        return ::fsync(fd_) != 0 ? win32FromErrno(errno) : winerr::Success;
    }

    uint32_t close() override {
        // A repeated close is a success, which the destructor relies on after an explicit close().
        if (fd_ < 0) return winerr::Success;
        int rc = ::close(fd_);
        // Cleared whatever close() returned: the number may soon belong to another open file, and
        // a second close would hit that one.
        fd_ = -1;
        // The descriptor is gone even when close() reports EINTR; never retry.
        return rc != 0 && errno != EINTR ? win32FromErrno(errno) : winerr::Success;
    }

    const std::string& path() const override { return path_; }

private:
    // EBADF on an open descriptor means the access mode does not allow the call.
    static uint32_t handleError(int err) {
        // Used by read() and write() only, after they have ruled out a closed handle; that is why
        // EBADF can be read as an access problem here.
        return err == EBADF ? winerr::AccessDenied : win32FromErrno(err);
    }

    uint32_t stat(struct stat* st) {
        if (fd_ < 0) return winerr::InvalidHandle;
        return ::fstat(fd_, st) != 0 ? win32FromErrno(errno) : winerr::Success;
    }

    int fd_;
    std::string path_;
};

// Keeps no state of its own, so calls from several threads share nothing here but the file system.
// Methods that need Windows rules look at the path with lstat() first, then act, and turn errno
// into a code through errorFor() or moveErrorFor().
class PosixFileSystem : public FileSystem {
public:
    uint32_t openFile(const FsPath& path, Access access, Disposition disposition,
                      std::unique_ptr<File>* out, CreateMode mode = CreateMode::Default) override {
        // Emptied before the first check, so the early returns below leave no old handle behind; a
        // handle that was in it is closed here.
        out->reset();
        if (path.error()) return path.error();
        bool writes = access != Access::Read;
        bool truncates =
            disposition == Disposition::CreateAlways || disposition == Disposition::TruncateExisting;
        if (truncates && !writes) return winerr::InvalidParameter;

        // O_NOFOLLOW makes open() fail with ELOOP when the last component is a link; links in the
        // folders before it are still followed.
        int flags = O_CLOEXEC | O_NOFOLLOW;
        switch (access) {
        case Access::Read: flags |= O_RDONLY; break;
        case Access::Write: flags |= O_WRONLY; break;
        case Access::ReadWrite: flags |= O_RDWR; break;
        case Access::Append: flags |= O_WRONLY | O_APPEND; break;
        }
        const unsigned createMode = mode == CreateMode::OwnerOnly ? 0600 : 0666;
        // A file this call creates exclusively is a new, empty regular file: nothing to
        // check, clear or truncate. O_EXCL opens nothing that exists (no link, FIFO or
        // device), so CreateNew and CreateAlways, which mostly make new files, try it before
        // any check; true when it settled the call in *rc.
        const auto createExclusively = [&](uint32_t* rc) {
            const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, createMode);
            if (fd >= 0) {
                *out = std::make_unique<PosixFile>(fd, path.native());
                *rc = winerr::Success;
                return true;
            }
            // Errors other than EEXIST, such as a missing parent or a denied folder, would meet
            // the checks below too, so they are final.
            if (errno != EEXIST) {
                *rc = errorFor(errno, path.native());
                return true;
            }
            *rc = winerr::FileExists;
            // Something is there already. That settles CreateNew; for the other dispositions false
            // tells the caller to go on with the existing object.
            return disposition == Disposition::CreateNew;
        };
        uint32_t created = winerr::Success;
        if ((disposition == Disposition::CreateNew || disposition == Disposition::CreateAlways) &&
            createExclusively(&created)) {
            return created;
        }

        // Check before opening: opening a device or FIFO can block or act on hardware.
        struct stat st;
        // Kept for later: it decides about the exclusive attempt below and, after the open, about
        // truncating.
        const bool existed = ::lstat(path.c_str(), &st) == 0;
        if (existed) {
            if (disposition == Disposition::CreateNew) return winerr::FileExists;
            if (uint32_t rc = refusal(st, writes)) return rc;
        } else if (errno != ENOENT || disposition == Disposition::OpenExisting ||
                   disposition == Disposition::TruncateExisting) {
            return errorFor(errno, path.native());
        }
        // Gone again since the exclusive attempt, or OpenAlways: created as above, else
        // (created by another program since the check) opened as an existing file.
        if (!existed && disposition != Disposition::OpenExisting &&
            disposition != Disposition::TruncateExisting && createExclusively(&created)) {
            return created;
        }
        // Keeps open() from waiting for the other end should a FIFO have taken the path since the
        // check. It is removed again once the file has passed.
        flags |= O_NONBLOCK;
        // Without O_EXCL this covers a file that is deleted between the check and the open: it is
        // made anew rather than reported missing.
        if (disposition == Disposition::CreateAlways || disposition == Disposition::OpenAlways)
            flags |= O_CREAT;

        // O_TRUNC is left out on purpose, because the content must survive until the opened object
        // has passed refusal().
        int fd = ::open(path.c_str(), flags, createMode);
        if (fd < 0) {
            int err = errno;
            if (err == EEXIST) return winerr::FileExists;
            // A link or FIFO put in place since the check.
            if (err == ELOOP || err == ENXIO) return winerr::CantAccessFile;
            return errorFor(err, path.native());
        }
        auto file = std::make_unique<PosixFile>(fd, path.native());
        // The path may name something else by now, so the check is repeated on the descriptor,
        // which describes the object actually opened. The new st also supplies the size used for
        // the truncation test.
        uint32_t rc = ::fstat(fd, &st) != 0 ? win32FromErrno(errno) : winerr::Success;
        if (!rc) rc = refusal(st, writes);
        // F_SETFL sets the status flags as a whole, so the present ones are read first; otherwise
        // O_APPEND would be lost and appends would go to the current position.
        if (!rc && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
            rc = win32FromErrno(errno);
        // An empty file is left alone: ext4 flushes a truncated file when it is closed.
        // One created by another program meanwhile may have bytes.
        if (!rc && truncates && (existed || st.st_size > 0)) rc = file->truncate(0);
        // The local handle closes the descriptor on this return, and *out stays empty.
        if (rc) return rc;
        *out = std::move(file);
        return winerr::Success;
    }

    uint32_t moveFile(const FsPath& from, const FsPath& to) override {
        if (from.error()) return from.error();
        if (to.error()) return to.error();
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return winerr::Success;
        int err = errno;
        // EINVAL can mean that the file system lacks the flag, but also that a folder is moved
        // into itself. In the second case the fallback's rename() fails with EINVAL again and the
        // caller gets InvalidParameter.
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP)
            return fsdetail::moveWithoutRenameat2(from.native(), to.native());
        return moveErrorFor(err, from.native());
    }

    uint32_t replaceFile(const FsPath& from, const FsPath& to) override {
        if (from.error()) return from.error();
        if (to.error()) return to.error();
        // A missing target needs no check: one call makes it. Anything else (a target that
        // exists, a file system without renameat2, an error) goes the checked way below.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return winerr::Success;
        struct stat st;
        // rename() needs write permission on the folders, not on the file it replaces, so it would
        // overwrite a read-only target without complaint. With lstat() a link at the target is
        // judged, and replaced, as the link itself.
        if (::lstat(to.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || isReadOnlyFile(st)))
            return winerr::AccessDenied;
        if (::rename(from.c_str(), to.c_str()) == 0) return winerr::Success;
        int err = errno;
        // Covers a target that became a folder after the check above.
        if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) return winerr::AccessDenied;
        return moveErrorFor(err, from.native());
    }

    uint32_t deleteFile(const FsPath& path) override {
        if (path.error()) return path.error();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return errorFor(errno, path.native());
        // unlink() ignores the file's own mode bits, so the read-only rule has to be applied here.
        // Links pass both tests, and the link is removed, not what it points to.
        if (S_ISDIR(st.st_mode) || isReadOnlyFile(st)) return winerr::AccessDenied;
        return ::unlink(path.c_str()) != 0 ? errorFor(errno, path.native()) : winerr::Success;
    }

    uint32_t createDirectory(const FsPath& path) override {
        if (path.error()) return path.error();
        if (::mkdir(path.c_str(), 0777) == 0) return winerr::Success;
        // EEXIST says only that the name is taken, perhaps by a file or link; createDirectories()
        // reads the kind afterwards to tell these apart.
        return errno == EEXIST ? winerr::AlreadyExists : errorFor(errno, path.native());
    }

    uint32_t removeDirectory(const FsPath& path) override {
        if (path.error()) return path.error();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return errorFor(errno, path.native());
        // Tested up front because rmdir() would report ENOTDIR, which maps to PathNotFound and
        // would hide that something is there.
        if (!S_ISDIR(st.st_mode)) return winerr::Directory;
        if (::rmdir(path.c_str()) == 0) return winerr::Success;
        int err = errno;
        if (err == ENOTEMPTY || err == EEXIST) return winerr::DirNotEmpty;
        return errorFor(err, path.native());
    }

    uint32_t getInfo(const FsPath& path, FileInfo* out) override {
        if (path.error()) return path.error();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return errorFor(errno, path.native());
        *out = infoFromStat(st, baseNameOf(path.native()));
        return winerr::Success;
    }

    uint32_t setAttributes(const FsPath& path, uint32_t attributes) override {
        if (path.error()) return path.error();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return errorFor(errno, path.native());
        // chmod() follows links, so without this test the change would land on the link's target.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return winerr::AccessDenied;
        mode_t mode = st.st_mode & 07777;
        // Setting the attribute turns 0664 into 0444; clearing it turns 0444 into 0644. Group and
        // other write bits are therefore not restored by a set and a clear.
        mode_t wanted = (attributes & kAttrReadOnly) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
        // With nothing to change chmod() is not called, so the request succeeds even on a file
        // owned by another user.
        if (wanted == mode) return winerr::Success;
        return ::chmod(path.c_str(), wanted) != 0 ? errorFor(errno, path.native()) : winerr::Success;
    }

    uint32_t setPermissions(const FsPath& path, uint32_t permissions) override {
        if (path.error()) return path.error();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return errorFor(errno, path.native());
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return winerr::AccessDenied;
        // The mask drops file type bits, so a full st_mode such as 0100644 may be passed and acts
        // as 0644.
        return ::chmod(path.c_str(), permissions & 07777) != 0 ? errorFor(errno, path.native())
                                                                : winerr::Success;
    }

    uint32_t readLink(const FsPath& path, std::string* target) override {
        if (path.error()) return path.error();
        std::string text(256, '\0');
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
            if (n < 0) return errorFor(errno, path.native());
            // readlink() adds no terminator and cuts long targets silently. A result that fills
            // the buffer may be cut, so only a shorter one is accepted: a target of exactly 256
            // bytes takes a second round with 512.
            if (size_t(n) < text.size()) {
                text.resize(size_t(n));
                *target = std::move(text);
                return winerr::Success;
            }
            text.resize(text.size() * 2);
        }
    }

    uint32_t setLastWriteTime(const FsPath& path, uint64_t filetime) override {
        if (path.error()) return path.error();
        struct timespec times[2] = {{0, UTIME_OMIT}, timespecFromFiletime(filetime)};
        // AT_SYMLINK_NOFOLLOW puts the time on a link itself and leaves its target alone.
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0)
            return winerr::Success;
        return errorFor(errno, path.native());
    }

    uint32_t listDirectory(const FsPath& path, std::vector<DirEntry>* out) override {
        if (path.error()) return path.error();
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A link or a non-folder at the path arrives as ENOTDIR or ELOOP, and ENOTDIR also
            // comes from a non-folder higher up, so notDirectoryError() has to look again.
            int err = errno;
            return err == ENOTDIR || err == ELOOP ? notDirectoryError(path.native())
                                                  : errorFor(err, path.native());
        }
        // On success the stream owns fd, and closedir() closes it; on failure fd is still ours to
        // close, with errno saved first because close() may change it.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            int err = errno;
            ::close(fd);
            return win32FromErrno(err);
        }
        std::vector<DirEntry> entries;
        int err = 0;
        for (;;) {
            // readdir() returns null both at the end and on an error, and only errno tells them
            // apart. It must be cleared each round, since a skipped entry leaves ENOENT in it.
            errno = 0;
            struct dirent* d = ::readdir(dir);
            if (!d) {
                err = errno;
                break;
            }
            std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            // Looked up relative to fd, so the status comes from the folder being listed even if
            // its path is renamed meanwhile.
            if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // gone since readdir()
                // Left out, it would read as absent: nothing of the folder is known.
                err = errno;
                break;
            }
            DirEntry entry;
            entry.validName = isValidUtf8(name);
            entry.name = utf8ToUtf16(name);
            entry.info = infoFromStat(st, name);
            // Moved last, because the validity test, the conversion and infoFromStat() above still
            // read name.
            entry.nativeName = std::move(name);
            entries.push_back(std::move(entry));
        }
        ::closedir(dir);
        // Tested only after the stream is closed, so both outcomes release it. A partial list is
        // dropped and *out keeps what it held.
        if (err) return win32FromErrno(err);
        // readdir() promises no order. std::string compares bytes as unsigned values, so "B"
        // (0x42) comes before "a" (0x61), and names starting with a non-ASCII character come after
        // both.
        std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
            return a.nativeName < b.nativeName;
        });
        *out = std::move(entries);
        return winerr::Success;
    }

private:
    // Why an existing object cannot be opened as a file, or 0.
    static uint32_t refusal(const struct stat& st, bool writes) {
        // Folders are tested first, as they are not regular files either and would otherwise get
        // CantAccessFile.
        if (S_ISDIR(st.st_mode)) return winerr::AccessDenied;
        if (!S_ISREG(st.st_mode)) return winerr::CantAccessFile;
        if (writes && isReadOnlyFile(st)) return winerr::AccessDenied;
        return winerr::Success;
    }

    // O_DIRECTORY|O_NOFOLLOW failed: a link or non-folder at the path gives Directory; a
    // non-folder higher up gives PathNotFound.
    static uint32_t notDirectoryError(const std::string& path) {
        struct stat st;
        // If lstat() reaches the path, the object there is the obstacle; if it fails, the obstacle
        // lies in a folder before it.
        return ::lstat(path.c_str(), &st) == 0 ? winerr::Directory : winerr::PathNotFound;
    }
};

}  // namespace

namespace fsdetail {

uint32_t moveWithoutRenameat2(const std::string& from, const std::string& to) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return errorFor(errno, from);
    if (!S_ISDIR(st.st_mode)) {
        // link() fails with EEXIST when the target is taken, so checking and creating are one
        // step. Until the unlink() that follows, both names refer to the same file.
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) == 0) return winerr::Success;
            // Saved before the new name is taken back, since that unlink() may overwrite errno.
            int err = errno;
            ::unlink(to.c_str());
            return errorFor(err, from);
        }
        int err = errno;
        // File systems without hard links fall through to the checked rename.
        if (err != EPERM && err != ENOTSUP && err != EMLINK) return moveErrorFor(err, from);
    }
    // Folders, which cannot be hard linked, and files that could not be linked arrive here.
    // rename() may replace a target silently, so it is looked for first; lstat() also sees a
    // dangling link.
    if (::lstat(to.c_str(), &st) == 0) return winerr::AlreadyExists;
    if (::rename(from.c_str(), to.c_str()) == 0) return winerr::Success;
    return moveErrorFor(errno, from);
}

}  // namespace fsdetail

FileSystem* defaultFileSystem() {
    // Created on first use, which the language makes thread-safe, and not deleted, so destructors
    // of static objects can still use it at exit.
    static PosixFileSystem* fs = new PosixFileSystem;
    return fs;
}

}  // namespace qor
