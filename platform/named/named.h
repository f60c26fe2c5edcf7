#pragma once
// Named objects of a logon session: mutexes and shared memory, visible to every process
// of the same user by name, as Windows named kernel objects are. Both live as files in
// the per-user namespace folder (see platform/folders/folders.h).
//
// Names: any non-empty text without "/" other than "." and ".."; they are exact (case
// counts) and mapped to safe file names, so "a b\\c" is a valid name. A mutex and a
// shared memory block of the same name are different objects.
//
// Result codes are 0 or an errno value:
//   EINVAL        - invalid name, or a size of 0 where one is needed;
//   ENAMETOOLONG  - the name is too long: over 200 bytes of UTF-8, where each byte other
//                   than an ASCII letter, digit, ".", "_" or "-" counts three;
//   ENOENT        - openExisting: no live object of that name;
//   ETIMEDOUT     - NamedMutex::wait: the time-out passed;
//   EBADF         - the object is not open;
//   EPERM         - NamedMutex::release without ownership, or a file in the namespace
//                   folder is owned by someone else or has a wrong mode;
//   others        - from the namespace folder or the file system.
//
// Thread safety: one object must not be used by two threads at once (external
// synchronisation). Different objects, in one process or several, may be used freely.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"

namespace qor {

// Returns 0 when `name` is a valid object name, else EINVAL or ENAMETOOLONG.
[[nodiscard]] int validateObjectName(std::string_view name);

// A named mutex. The object exists while any process holds an open handle (an open
// NamedMutex); a process that ends, even killed, closes its handles and drops its
// ownership. Ownership belongs to this handle (not to a thread) and is recursive:
// each successful wait needs one release.
class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();  // closes
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;

    // Opens or creates the mutex without taking ownership. On success stores in
    // `alreadyExisted` whether another open handle (in any process, this one included)
    // held it already. Atomic: of two processes creating at once exactly one sees false.
    // Closes a handle this object held before.
    [[nodiscard]] int create(std::string_view name, bool* alreadyExisted = nullptr);
    [[nodiscard]] int create(std::u16string_view name, bool* alreadyExisted = nullptr);

    // Takes ownership, waiting at most `timeout` (zero polls; Duration::max() waits
    // forever). Returns 0, ETIMEDOUT or EBADF. Timed waits sleep through qor::clock().
    [[nodiscard]] int wait(Duration timeout = Duration::max());
    // Gives up one level of ownership. Returns 0, or EPERM when not owned.
    [[nodiscard]] int release();

    // Drops ownership and the handle. Safe to call when not open.
    void close();

    bool isOpen() const { return handleFd_ >= 0; }
    bool owned() const { return ownerCount_ > 0; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int handleFd_ = -1;   // holds a shared lock while open
    int ownerFd_ = -1;    // holds an exclusive lock while owned
    int ownerCount_ = 0;
};

// A named block of shared memory (a file mapping), mapped read-write. It exists only
// while some process holds it open; when the last holder closes or dies it is gone:
// openExisting then fails and create makes a new zero-filled block. The backing file is
// private to the user (0600).
class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();  // closes
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;

    // Opens the live block of that name, or creates it zero-filled with `size` bytes
    // when none is live. Stores in `alreadyExisted` whether it was live. A live block
    // smaller than `size` is refused (EINVAL) as a view larger than the mapping would
    // be; a larger one is mapped only for its first `size` bytes. Atomic between
    // processes creating at once. Closes a block this object held before.
    [[nodiscard]] int create(std::string_view name, size_t size, bool* alreadyExisted = nullptr);
    [[nodiscard]] int create(std::u16string_view name, size_t size, bool* alreadyExisted = nullptr);

    // Opens the live block of that name; ENOENT when none is live. `size` 0 maps the
    // whole block; a larger size than the block's is refused (EINVAL).
    [[nodiscard]] int openExisting(std::string_view name, size_t size = 0);
    [[nodiscard]] int openExisting(std::u16string_view name, size_t size = 0);

    // Unmaps and drops this holder; the block is removed when it was the last holder.
    void close();

    bool isOpen() const { return data_ != nullptr; }
    void* data() const { return data_; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(data_); }
    size_t size() const { return size_; }
    const std::string& name() const { return name_; }

private:
    [[nodiscard]] int open(std::string_view name, size_t size, bool create, bool* alreadyExisted);

    std::string name_;
    std::string filesStem_;  // namespace folder + "/" + encoded name
    int fd_ = -1;  // holds a shared lock while open
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace qor
