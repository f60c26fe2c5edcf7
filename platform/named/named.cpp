#include "platform/named/named.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/folders/folders.h"
#include "platform/text/text.h"

// Every object is a few files in the namespace folder named "<encoded name>+<role>".
// Encoded names hold only [A-Za-z0-9._-] and %XX, so "+" ends the name and no two
// objects share a file. Roles:
//   mutex: "+handle" (a shared lock per open handle), "+owner" (exclusive lock of the
//          owner), "+guard" (serialises create so "already existed" is exact);
//   shared memory: "+shm" (the data, a shared lock per holder), "+shmguard" (serialises
//          create, open and the last close).
// Locks are flock locks: they belong to the open file and vanish with the process.

namespace qor {
namespace {

constexpr size_t kMaxEncodedName = 200;

bool keptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

int encodeName(std::string_view name, std::string& encoded) {
    const int valid = validateObjectName(name);
    if (valid != 0) return valid;
    encoded.clear();
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if (keptAsIs(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return 0;
}

int filesStem(std::string_view name, std::string& stem) {
    std::string encoded;
    int result = encodeName(name, encoded);
    if (result != 0) return result;
    std::string folder;
    result = namespaceFolder(folder);
    if (result != 0) return result;
    stem = folder + "/" + encoded;
    return 0;
}

int utf8Name(std::u16string_view name, std::string& utf8) {
    if (!isValidUtf16(name)) return EINVAL;
    utf8 = u8(name);
    return 0;
}

// Opens one of our files, refusing anything that is not a private regular file of ours.
int openPrivate(const std::string& path, bool create, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return errno;
    struct stat st {};
    int result = 0;
    if (::fstat(fd, &st) != 0) {
        result = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        result = EPERM;
    }
    if (result != 0) {
        ::close(fd);
        fd = -1;
    }
    return result;
}

int lockFile(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An exclusive lock on a guard file for one scope.
class Guard {
public:
    int acquire(const std::string& path) {
        int result = openPrivate(path, true, fd_);
        if (result == 0) result = lockFile(fd_, LOCK_EX);
        return result;
    }
    ~Guard() { closeFd(fd_); }

private:
    int fd_ = -1;
};

// Under the object's guard: whether another open file holds a lock on `fd`. Leaves `fd`
// holding a shared lock either way. Converting locks is not atomic, which the guard
// makes harmless: nobody else takes the exclusive lock meanwhile.
int takeSharedLock(int fd, bool& heldByOthers) {
    int result = lockFile(fd, LOCK_EX | LOCK_NB);
    heldByOthers = result == EWOULDBLOCK;
    if (result != 0 && !heldByOthers) return result;
    return lockFile(fd, LOCK_SH | LOCK_NB);
}

}  // namespace

int validateObjectName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return EINVAL;
    }
    const size_t escaped = static_cast<size_t>(
        std::count_if(name.begin(), name.end(), [](char c) { return !keptAsIs(static_cast<unsigned char>(c)); }));
    const size_t encodedLength = name.size() + 2 * escaped;
    return encodedLength > kMaxEncodedName ? ENAMETOOLONG : 0;
}

NamedMutex::~NamedMutex() { close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : name_(std::move(other.name_)),
      handleFd_(std::exchange(other.handleFd_, -1)),
      ownerFd_(std::exchange(other.ownerFd_, -1)),
      ownerCount_(std::exchange(other.ownerCount_, 0)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        close();
        name_ = std::move(other.name_);
        handleFd_ = std::exchange(other.handleFd_, -1);
        ownerFd_ = std::exchange(other.ownerFd_, -1);
        ownerCount_ = std::exchange(other.ownerCount_, 0);
    }
    return *this;
}

int NamedMutex::create(std::string_view name, bool* alreadyExisted) {
    close();
    std::string stem;
    int result = filesStem(name, stem);
    Guard guard;
    if (result == 0) result = guard.acquire(stem + "+guard");
    if (result == 0) result = openPrivate(stem + "+owner", true, ownerFd_);
    if (result == 0) result = openPrivate(stem + "+handle", true, handleFd_);
    bool existed = false;
    if (result == 0) result = takeSharedLock(handleFd_, existed);
    if (result != 0) {
        close();
        return result;
    }
    name_ = std::string(name);
    if (alreadyExisted) *alreadyExisted = existed;
    return 0;
}

int NamedMutex::create(std::u16string_view name, bool* alreadyExisted) {
    std::string utf8;
    const int result = utf8Name(name, utf8);
    return result != 0 ? result : create(utf8, alreadyExisted);
}

int NamedMutex::wait(Duration timeout) {
    if (!isOpen()) return EBADF;
    if (ownerCount_ > 0) {
        ++ownerCount_;
        return 0;
    }
    if (timeout == Duration::max()) {
        const int result = lockFile(ownerFd_, LOCK_EX);
        if (result == 0) ownerCount_ = 1;
        return result;
    }
    Clock& time = clock();
    const SteadyTime start = time.steadyNow();
    Duration pause = std::chrono::milliseconds(1);
    for (;;) {
        const int result = lockFile(ownerFd_, LOCK_EX | LOCK_NB);
        if (result == 0) {
            ownerCount_ = 1;
            return 0;
        }
        if (result != EWOULDBLOCK) return result;
        const Duration elapsed = time.steadyNow() - start;
        if (elapsed >= timeout) return ETIMEDOUT;
        // flock has no time-out: poll, backing off to a 50 ms period.
        time.sleepFor(std::min(pause, timeout - elapsed));
        pause = std::min<Duration>(pause * 2, std::chrono::milliseconds(50));
    }
}

int NamedMutex::release() {
    if (ownerCount_ == 0) return EPERM;
    if (--ownerCount_ == 0) lockFile(ownerFd_, LOCK_UN);
    return 0;
}

void NamedMutex::close() {
    ownerCount_ = 0;
    closeFd(ownerFd_);
    closeFd(handleFd_);
    name_.clear();
}

SharedMemory::~SharedMemory() { close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      filesStem_(std::move(other.filesStem_)),
      fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        close();
        name_ = std::move(other.name_);
        filesStem_ = std::move(other.filesStem_);
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

int SharedMemory::create(std::string_view name, size_t size, bool* alreadyExisted) {
    return open(name, size, true, alreadyExisted);
}

int SharedMemory::create(std::u16string_view name, size_t size, bool* alreadyExisted) {
    std::string utf8;
    const int result = utf8Name(name, utf8);
    return result != 0 ? result : open(utf8, size, true, alreadyExisted);
}

int SharedMemory::openExisting(std::string_view name, size_t size) { return open(name, size, false, nullptr); }

int SharedMemory::openExisting(std::u16string_view name, size_t size) {
    std::string utf8;
    const int result = utf8Name(name, utf8);
    return result != 0 ? result : open(utf8, size, false, nullptr);
}

int SharedMemory::open(std::string_view name, size_t size, bool create, bool* alreadyExisted) {
    close();
    if (create && size == 0) return EINVAL;
    std::string stem;
    int result = filesStem(name, stem);
    Guard guard;
    if (result == 0) result = guard.acquire(stem + "+shmguard");
    if (result != 0) return result;
    const std::string dataPath = stem + "+shm";
    result = openPrivate(dataPath, create, fd_);
    bool live = false;
    if (result == 0) result = takeSharedLock(fd_, live);
    if (result == 0 && !live) {
        // Nobody holds it: a new file, or one left by holders that died.
        if (!create) {
            ::unlink(dataPath.c_str());
            result = ENOENT;
        } else if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            result = errno;
        }
    }
    if (result == 0) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            result = errno;
        } else {
            const size_t fileSize = static_cast<size_t>(st.st_size);
            if (size == 0) size = fileSize;
            if (size == 0 || size > fileSize) result = EINVAL;
        }
    }
    if (result == 0) {
        void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (view == MAP_FAILED) {
            result = errno;
        } else {
            data_ = view;
            size_ = size;
        }
    }
    if (result != 0) {
        closeFd(fd_);
        return result;
    }
    name_ = std::string(name);
    filesStem_ = stem;
    if (alreadyExisted) *alreadyExisted = live;
    return 0;
}

void SharedMemory::close() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    if (fd_ >= 0) {
        // The last holder removes the file; a crash leaves it for the next opener to
        // recognise as stale.
        Guard guard;
        if (guard.acquire(filesStem_ + "+shmguard") == 0 && lockFile(fd_, LOCK_EX | LOCK_NB) == 0) {
            ::unlink((filesStem_ + "+shm").c_str());
        }
        closeFd(fd_);
    }
    name_.clear();
    filesStem_.clear();
}

}  // namespace qor
