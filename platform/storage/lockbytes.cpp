/*
 * Gives byte-level access by offset to a block of memory or to an open file behind one interface,
 * for code that reads and writes compound files. There is no seek position: a read or write names
 * its own offset. Reading past the end succeeds with fewer bytes, and writing past it makes the
 * object grow. The two create functions at the end check their arguments, build the matching
 * object and hand it out, leaving a null pointer when they fail. System errors from opening and
 * resizing are turned into storage codes in one place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/com/object.h"
#include "platform/storage/storage.h"
#include "platform/text/text.h"

namespace qor {
namespace {


// Holds what both kinds share: the interface lookup and the refusal of region locks, which neither
// kind offers.
class LockBytesBase : public ComObject<ILockBytes> {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        return answer(iid, out, {IID_ILockBytes});
    }
    HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
};

class MemoryLockBytes : public LockBytesBase {
public:
    explicit MemoryLockBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    HRESULT ReadAt(uint64_t offset, void* pv, uint32_t cb, uint32_t* pcbRead) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        uint32_t n = 0;
        // With 10 bytes held, a read of 8 at offset 6 gives 4, and one at offset 12 gives 0; both
        // return S_OK, so callers must look at the count.
        if (offset < bytes_.size()) n = static_cast<uint32_t>(std::min<uint64_t>(cb, bytes_.size() - offset));
        if (n) std::memcpy(pv, bytes_.data() + offset, n);
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }

    HRESULT WriteAt(uint64_t offset, const void* pv, uint32_t cb, uint32_t* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (cb == 0) return S_OK;
        // Subtracting on the right keeps offset + cb from wrapping for a huge offset; past this
        // line the sum fits the vector.
        if (offset > bytes_.max_size() - cb) return STG_E_MEDIUMFULL;
        // Growing fills the gap with zeros: with 10 bytes held, writing 4 at offset 16 gives 20
        // bytes, and 10 to 15 are zero.
        if (offset + cb > bytes_.size()) {
            HRESULT hr = SetSize(offset + cb);
            if (FAILED(hr)) return hr;
        }
        std::memcpy(bytes_.data() + offset, pv, cb);
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Flush() override { return S_OK; }

    HRESULT SetSize(uint64_t cb) override {
        // Without this bound resize could throw length_error, which the handler below does not
        // catch.
        if (cb > bytes_.max_size()) return STG_E_MEDIUMFULL;
        try {
            bytes_.resize(cb);
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }

    HRESULT Stat(STATSTG* st, uint32_t) override {
        if (!st) return STG_E_INVALIDPOINTER;
        *st = STATSTG();
        st->type = STGTY_LOCKBYTES;
        st->cbSize = bytes_.size();
        return S_OK;
    }

private:
    std::vector<uint8_t> bytes_;
};

// Used after open and ftruncate. With O_CREAT, ENOENT means that a directory of the path is
// missing, since the file itself would have been made; hence the choice by creating.
HRESULT fromErrno(int err, bool creating) {
    switch (err) {
    case ENOENT:
        return creating ? STG_E_PATHNOTFOUND : STG_E_FILENOTFOUND;
    case ENOTDIR:
        return STG_E_PATHNOTFOUND;
    case EEXIST:
        return STG_E_FILEALREADYEXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return STG_E_ACCESSDENIED;
    case ENOSPC:
    case EFBIG:
        return STG_E_MEDIUMFULL;
    case ENOMEM:
        return STG_E_INSUFFICIENTMEMORY;
    case EMFILE:
    case ENFILE:
        return STG_E_TOOMANYOPENFILES;
    default:
        return E_FAIL;
    }
}

class FileLockBytes : public LockBytesBase {
public:
    FileLockBytes(int fd, std::u16string path) : fd_(fd), path_(std::move(path)) {}
    ~FileLockBytes() override { ::close(fd_); }

    HRESULT ReadAt(uint64_t offset, void* pv, uint32_t cb, uint32_t* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        uint32_t done = 0;
        // pread may return less than asked or be interrupted by a signal, so it is repeated until
        // cb bytes are in or the end is reached. On an error *pcbRead stays 0, even if earlier
        // rounds brought bytes.
        while (done < cb) {
            ssize_t n = ::pread(fd_, static_cast<uint8_t*>(pv) + done, cb - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return STG_E_READFAULT;
            if (n == 0) break;
            done += static_cast<uint32_t>(n);
        }
        if (pcbRead) *pcbRead = done;
        return S_OK;
    }

    HRESULT WriteAt(uint64_t offset, const void* pv, uint32_t cb, uint32_t* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        uint32_t done = 0;
        while (done < cb) {
            ssize_t n = ::pwrite(fd_, static_cast<const uint8_t*>(pv) + done, cb - done,
                                 static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 counts as a failure too, or the loop could spin without progress. The
            // caller still learns how many bytes were written before it.
            if (n <= 0) {
                if (pcbWritten) *pcbWritten = done;
                return n < 0 && (errno == ENOSPC || errno == EFBIG) ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
            }
            done += static_cast<uint32_t>(n);
        }
        if (pcbWritten) *pcbWritten = done;
        return S_OK;
    }

    HRESULT Flush() override { return ::fsync(fd_) == 0 ? S_OK : STG_E_WRITEFAULT; }

    HRESULT SetSize(uint64_t cb) override {
        return ::ftruncate(fd_, static_cast<off_t>(cb)) == 0 ? S_OK : fromErrno(errno, false);
    }

    HRESULT Stat(STATSTG* st, uint32_t flags) override {
        if (!st) return STG_E_INVALIDPOINTER;
        struct stat s;
        if (::fstat(fd_, &s) != 0) return STG_E_ACCESSDENIED;
        *st = STATSTG();
        st->type = STGTY_LOCKBYTES;
        st->cbSize = static_cast<uint64_t>(s.st_size);
        // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
        auto filetime = [](const timespec& t) {
            // The epoch itself, second 0, gives 116444736000000000.
            return static_cast<FILETIME>((t.tv_sec + 11644473600LL) * 10000000LL + t.tv_nsec / 100);
        };
        st->mtime = filetime(s.st_mtim);
        st->atime = filetime(s.st_atim);
        st->ctime = filetime(s.st_ctim);
        if (!(flags & STATFLAG_NONAME)) st->pwcsName = path_;
        return S_OK;
    }

private:
    // Owned by this object and closed in its destructor.
    int fd_;
    std::u16string path_;
};

}  // namespace

HRESULT createMemoryLockBytes(const void* data, uint64_t size, ILockBytes** out) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    // Null data with size 0 is accepted and gives an empty object.
    if (!data && size) return STG_E_INVALIDPOINTER;
    try {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        *out = new MemoryLockBytes(std::vector<uint8_t>(p, p + size));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT createFileLockBytes(const char16_t* path, uint32_t grfMode, ILockBytes** out) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!path || !*path) return STG_E_INVALIDNAME;
    // Without O_NONBLOCK, opening a FIFO for reading would wait here for a writer. The flag is
    // taken off again once fstat has shown a regular file.
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (grfMode & 3) {
    case STGM_READ:
        flags |= O_RDONLY;
        break;
    case STGM_WRITE:
        flags |= O_WRONLY;
        break;
    case STGM_READWRITE:
        flags |= O_RDWR;
        break;
    default:
        return STG_E_INVALIDFLAG;
    }
    // STGM_CREATE empties an existing file during the open itself, so callers must finish their
    // own checks first.
    const bool creating = grfMode & STGM_CREATE;
    if (creating) flags |= O_CREAT | O_TRUNC;
    int fd = ::open(utf16ToUtf8(path).c_str(), flags, 0666);
    if (fd < 0) return fromErrno(errno, creating);
    // Devices and FIFOs are never read as compound files.
    struct stat s;
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
        ::close(fd);
        return STG_E_ACCESSDENIED;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *out = new FileLockBytes(fd, path);
    return S_OK;
}

}  // namespace qor
