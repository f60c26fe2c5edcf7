#include "sds/src/files.h"

#include <algorithm>

#include "platform/text/text.h"
#include "sds/src/com_object.h"
#include "sds/src/helpers.h"

namespace sds {

using namespace qor;

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr int kMaxLinks = 40;

// Reads until n bytes or the end of the file.
uint32_t readFull(File* file, void* buffer, size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
        size_t chunk = 0;
        if (uint32_t rc = file->read(static_cast<char*>(buffer) + *got, n - *got, &chunk)) return rc;
        if (chunk == 0) break;
        *got += chunk;
    }
    return 0;
}

class KFileStream : public KCountObject<IStream> {
public:
    explicit KFileStream(std::unique_ptr<File> file) : file_(std::move(file)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return answer(iid, out, {IID_IStream, IID_ISequentialStream});
    }

    HRESULT Read(void* pv, uint32_t cb, uint32_t* pcbRead) override {
        size_t got = 0;
        uint32_t rc = file_->seek(pos_);
        if (!rc) rc = readFull(file_.get(), pv, cb, &got);
        pos_ += got;
        if (pcbRead) *pcbRead = static_cast<uint32_t>(got);
        return rc ? STG_E_READFAULT : S_OK;
    }

    HRESULT Write(const void* pv, uint32_t cb, uint32_t* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (pos_ + cb > kMax32) return STG_E_MEDIUMFULL;
        uint32_t rc = file_->seek(pos_);
        if (!rc) rc = file_->write(pv, cb);
        if (rc) return rc == winerr::DiskFull ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
        pos_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) override {
        uint64_t base = 0;
        switch (origin) {
            case STREAM_SEEK_SET: break;
            case STREAM_SEEK_CUR: base = pos_; break;
            case STREAM_SEEK_END:
                if (file_->size(&base)) return STG_E_SEEKERROR;
                break;
            default: return STG_E_INVALIDFUNCTION;
        }
        if ((move < 0 && uint64_t(-move) > base) || (move > 0 && uint64_t(move) > kMax32 - std::min(base, kMax32))) {
            return STG_E_INVALIDFUNCTION;
        }
        pos_ = base + move;
        if (newPosition) *newPosition = pos_;
        return S_OK;
    }

    HRESULT SetSize(uint64_t size) override {
        if (size > kMax32) return STG_E_INVALIDFUNCTION;
        return file_->truncate(size) ? STG_E_MEDIUMFULL : S_OK;
    }

    HRESULT CopyTo(IStream* target, uint64_t cb, uint64_t* pcbRead, uint64_t* pcbWritten) override {
        if (!target) return STG_E_INVALIDPOINTER;
        char buffer[64 * 1024];
        uint64_t read = 0;
        uint64_t written = 0;
        HRESULT hr = S_OK;
        while (read < cb) {
            uint32_t got = 0;
            hr = Read(buffer, static_cast<uint32_t>(std::min<uint64_t>(sizeof buffer, cb - read)), &got);
            if (FAILED(hr) || got == 0) break;
            read += got;
            uint32_t put = 0;
            hr = target->Write(buffer, got, &put);
            written += put;
            if (FAILED(hr) || put != got) break;
        }
        if (pcbRead) *pcbRead = read;
        if (pcbWritten) *pcbWritten = written;
        return hr;
    }

    HRESULT Commit(uint32_t) override { return file_->sync() ? STG_E_WRITEFAULT : S_OK; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }

    HRESULT Stat(STATSTG* stat, uint32_t) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        uint64_t size = 0;
        if (file_->size(&size)) return STG_E_ACCESSDENIED;
        *stat = STATSTG();
        stat->type = STGTY_STREAM;
        stat->cbSize = size;
        return S_OK;
    }

    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

private:
    std::unique_ptr<File> file_;
    uint64_t pos_ = 0;
};

class KFileLockBytes : public KCountObject<ILockBytes> {
public:
    explicit KFileLockBytes(std::unique_ptr<File> file) : file_(std::move(file)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override { return answer(iid, out, {IID_ILockBytes}); }

    HRESULT ReadAt(uint64_t offset, void* pv, uint32_t cb, uint32_t* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        size_t got = 0;
        if (file_->seek(offset) || readFull(file_.get(), pv, cb, &got)) return STG_E_READFAULT;
        if (pcbRead) *pcbRead = static_cast<uint32_t>(got);
        return S_OK;
    }

    HRESULT WriteAt(uint64_t offset, const void* pv, uint32_t cb, uint32_t* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        uint32_t rc = file_->seek(offset);
        if (!rc) rc = file_->write(pv, cb);
        if (rc) return rc == winerr::DiskFull ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Flush() override { return file_->sync() ? STG_E_WRITEFAULT : S_OK; }
    HRESULT SetSize(uint64_t cb) override { return file_->truncate(cb) ? STG_E_MEDIUMFULL : S_OK; }
    HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }

    HRESULT Stat(STATSTG* st, uint32_t flags) override {
        if (!st) return STG_E_INVALIDPOINTER;
        uint64_t size = 0;
        uint64_t mtime = 0;
        if (file_->size(&size) || file_->lastWriteTime(&mtime)) return STG_E_ACCESSDENIED;
        *st = STATSTG();
        st->type = STGTY_LOCKBYTES;
        st->cbSize = size;
        st->mtime = mtime;
        if (!(flags & STATFLAG_NONAME)) st->pwcsName = qor::u16(file_->path());
        return S_OK;
    }

private:
    std::unique_ptr<File> file_;
};

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

uint32_t ResolveLinks(const std::u16string& path, std::string* resolved) {
    FsPath current(path);
    if (current.error()) return current.error();
    std::string native = current.native();
    for (int hops = 0;; ++hops) {
        FileInfo info;
        uint32_t rc = fileSystem().getInfo(native, &info);
        if (rc == winerr::FileNotFound || (rc == winerr::Success && info.kind != FileKind::Symlink)) break;
        if (rc) return rc;
        if (hops == kMaxLinks) return winerr::CantResolveFilename;
        std::string target;
        if ((rc = fileSystem().readLink(native, &target))) return rc;
        native = !target.empty() && target[0] == '/' ? target : parentOf(native) + target;
    }
    *resolved = native;
    return winerr::Success;
}

HRESULT HresultFromWin32(uint32_t code) {
    switch (code) {
        case winerr::Success: return S_OK;
        case winerr::FileNotFound:
        case winerr::PathNotFound: return STG_E_FILENOTFOUND;
        case winerr::AccessDenied:
        case winerr::WriteProtect:
        case winerr::CantAccessFile:
        case winerr::Directory: return STG_E_ACCESSDENIED;
        case winerr::TooManyOpenFiles: return STG_E_TOOMANYOPENFILES;
        case winerr::SharingViolation: return STG_E_SHAREVIOLATION;
        case winerr::DiskFull: return STG_E_MEDIUMFULL;
        case winerr::InvalidName:
        case winerr::FilenameTooLong: return STG_E_INVALIDNAME;
        case winerr::NotEnoughMemory: return E_OUTOFMEMORY;
        default: return E_FAIL;
    }
}

HRESULT CreateFileStream(std::unique_ptr<File> file, IStream** out) {
    if (!out || !file) return E_INVALIDARG;
    *out = new (std::nothrow) KFileStream(std::move(file));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateFileLockBytes(std::unique_ptr<File> file, ILockBytes** out) {
    if (!out || !file) return E_INVALIDARG;
    *out = new (std::nothrow) KFileLockBytes(std::move(file));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT OpenFileLockBytes(const std::u16string& path, ILockBytes** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    std::string resolved;
    std::unique_ptr<File> file;
    uint32_t rc = ResolveLinks(path, &resolved);
    if (!rc) rc = fileSystem().openFile(resolved, Access::Read, Disposition::OpenExisting, &file);
    return rc ? HresultFromWin32(rc) : CreateFileLockBytes(std::move(file), out);
}

FileReplacement::~FileReplacement() {
    file_.reset();
    if (!committed_ && !temporary_.empty()) (void)fileSystem().deleteFile(temporary_);
}

uint32_t FileReplacement::Begin(const std::u16string& target) {
    if (uint32_t rc = ResolveLinks(target, &target_)) return rc;
    FileInfo info;
    uint32_t rc = fileSystem().getInfo(target_, &info);
    if (rc == winerr::Success) {
        // A target that could not be opened for writing is not replaced either.
        if (info.kind != FileKind::Regular || (info.attributes & kAttrReadOnly)) return winerr::AccessDenied;
        permissions_ = info.permissions;
    } else if (rc == winerr::FileNotFound) {
        permissions_ = newFilePermissions();
    } else {
        return rc;
    }
    const std::string folder = parentOf(target_);
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary_ = folder + ".~" + HexEncodeString(RandomBytes(6)) + ".tmp";
        rc = fileSystem().openFile(temporary_, Access::ReadWrite, Disposition::CreateNew, &file_,
                                   CreateMode::OwnerOnly);
        if (rc != winerr::FileExists) break;
    }
    if (rc) temporary_.clear();
    return rc;
}

uint32_t FileReplacement::Commit() {
    if (temporary_.empty() || committed_) return winerr::InvalidHandle;
    if (file_) {
        if (uint32_t rc = file_->sync()) return rc;
        file_.reset();
    }
    if (uint32_t rc = fileSystem().setPermissions(temporary_, permissions_)) return rc;
    if (uint32_t rc = fileSystem().replaceFile(temporary_, target_)) return rc;
    committed_ = true;
    return winerr::Success;
}

}  // namespace sds
