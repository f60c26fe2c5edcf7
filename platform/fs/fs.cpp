// The helpers shared by every FileSystem, and the process-wide current one.

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/fs/fs.h"
#include "platform/fs/native_path.h"
#include "platform/text/text.h"

namespace qor {

using fsdetail::baseNameOf;
using fsdetail::parentOf;

namespace {

// Null stands for the default layer, so nothing needs installing before first use.
std::atomic<FileSystem*> g_current{nullptr};
// Sets apart the temporary names made within one process; only uniqueness matters, not order.
std::atomic<unsigned> g_tempCounter{0};

}  // namespace

// One read() may deliver less than asked, so this loops until n is used up: for n = 10, chunks of
// 6 and 4 bytes end in Success. On HandleEof the buffer already holds the bytes read and the
// position has moved past them.
uint32_t File::readExact(void* buffer, size_t n) {
    auto* bytes = static_cast<char*>(buffer);
    while (n > 0) {
        size_t got = 0;
        if (uint32_t rc = read(bytes, n, &got)) return rc;
        if (got == 0) return winerr::HandleEof;
        bytes += got;
        n -= got;
    }
    return winerr::Success;
}

bool isAbsence(uint32_t code) { return code == winerr::FileNotFound || code == winerr::PathNotFound; }

bool FileSystem::exists(const FsPath& path) { return presence(path) != Presence::Absent; }

Presence FileSystem::presence(const FsPath& path, FileInfo* info, uint32_t* error) {
    FileInfo read;
    // The local FileInfo takes the result when the caller wants only the answer.
    const uint32_t rc = getInfo(path, info ? info : &read);
    if (error) *error = rc;
    if (rc == winerr::Success) return Presence::Found;
    return isAbsence(rc) ? Presence::Absent : Presence::Unknown;
}

uint32_t longPathName(std::u16string_view path, std::u16string* out) {
    FileInfo info;
    const uint32_t rc = fileSystem().getInfo(FsPath(path), &info);
    // FsPath strips the prefix from its own copy only, so the caller's text comes back whole.
    if (rc == winerr::Success) out->assign(path);
    return rc;
}

uint32_t FileSystem::createDirectories(const FsPath& path) {
    if (path.error()) return path.error();
    FileInfo info;
    uint32_t rc = getInfo(path, &info);
    if (rc == winerr::Success)
        return info.kind == FileKind::Directory ? winerr::Success : winerr::AlreadyExists;
    if (rc != winerr::FileNotFound && rc != winerr::PathNotFound) return rc;
    std::string parent = parentOf(path.native());
    if (!parent.empty()) {
        // Works upwards until something exists: for "a/b/c" with only "a" present, the calls go c,
        // b, a, then "a/b" and "a/b/c" are made on the way back.
        rc = createDirectories(parent);
        if (rc == winerr::AlreadyExists) return winerr::PathNotFound;
        if (rc) return rc;
    }
    rc = createDirectory(path);
    // Another creator may have won the race; a folder is all that was asked for.
    if (rc == winerr::AlreadyExists && getInfo(path, &info) == winerr::Success &&
        info.kind == FileKind::Directory)
        return winerr::Success;
    return rc;
}

uint32_t FileSystem::readFile(const FsPath& path, std::string* out, uint64_t maxBytes) {
    std::unique_ptr<File> file;
    if (uint32_t rc = openFile(path, Access::Read, Disposition::OpenExisting, &file)) return rc;
    uint64_t size = 0;
    if (uint32_t rc = file->size(&size)) return rc;
    if (size > maxBytes) return winerr::FileTooLarge;
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        size_t got = 0;
        if (uint32_t rc = file->read(buffer, sizeof buffer, &got)) return rc;
        if (got == 0) break;
        // Checked again while reading, since the file may grow, or report size 0 while holding
        // text as /proc files do.
        if (data.size() + got > maxBytes) return winerr::FileTooLarge;
        data.append(buffer, got);
    }
    *out = std::move(data);
    return winerr::Success;
}

uint32_t FileSystem::writeFileAtomically(const FsPath& path, std::string_view data) {
    if (path.error()) return path.error();
    std::string parent = parentOf(path.native());
    // The file lies in the same folder because a rename cannot cross file systems. For
    // "/etc/app.conf", process 42 and counter 0 it is "/etc/.app.conf.~42-0.tmp".
    std::string temp = (parent.empty() ? std::string() : parent == "/" ? parent : parent + "/") +
                       format(".%s.~%d-%u.tmp", baseNameOf(path.native()).c_str(),
                              static_cast<int>(::getpid()), g_tempCounter.fetch_add(1));
    std::unique_ptr<File> file;
    uint32_t rc = openFile(temp, Access::Write, Disposition::CreateNew, &file);
    // Nothing is deleted here: a file that made CreateNew fail belongs to someone else.
    if (rc) return rc;
    rc = file->write(data);
    // Flushed before the rename, or a crash could leave the new name on unwritten data. The close
    // runs regardless, and the first error is the one reported.
    if (!rc) rc = file->sync();
    uint32_t closeRc = file->close();
    if (!rc) rc = closeRc;
    if (!rc) rc = replaceFile(temp, path);
    if (rc) (void)deleteFile(temp);
    return rc;
}

uint32_t newFilePermissions() {
    // umask() itself would change the mask for other threads while it is read.
    std::string status;
    // Asks the default layer directly, so an installed test layer does not affect the answer.
    if (defaultFileSystem()->readFile("/proc/self/status", &status, 1 << 20) == winerr::Success) {
        size_t at = status.find("\nUmask:");
        if (at != std::string::npos) {
            // Skips the 7 characters of the match; strtoul() passes over the blank after it.
            // "0022" gives 0666 & ~0022 = 0644.
            return 0666 & ~static_cast<uint32_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
        }
    }
    return 0644;
}

FileSystem& fileSystem() {
    FileSystem* fs = g_current.load(std::memory_order_acquire);
    return fs ? *fs : *defaultFileSystem();
}

FileSystem* setFileSystem(FileSystem* fs) {
    FileSystem* previous = g_current.exchange(fs, std::memory_order_acq_rel);
    // Not null even on the first call; handing the result back later restores the same behaviour.
    return previous ? previous : defaultFileSystem();
}

}  // namespace qor
