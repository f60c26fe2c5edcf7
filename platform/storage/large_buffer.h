#pragma once
// Memory for buffers of megabytes (document content, compound-file streams).
// Blocks of 2 MiB and more are mapped from the kernel, 2 MiB-aligned and marked
// for transparent huge pages, so that first touching them takes one page fault
// per 2 MiB rather than one per 4 KiB; a 100 MiB document otherwise spends more
// time in faults than in its cryptography. Smaller buffers come from the heap.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace qor {

constexpr size_t kLargeBlock = size_t(2) << 20;

// `size` bytes of zeroed memory mapped for this block alone; null when the
// kernel has none. Only for sizes of at least kLargeBlock.
void* mapLargeBlock(size_t size);
// Returns a block of mapLargeBlock(size).
void unmapLargeBlock(void* block, size_t size);

// The heap below kLargeBlock, mapped blocks from there on.
template <class T>
struct LargeBufferAllocator {
    using value_type = T;

    LargeBufferAllocator() = default;
    template <class U>
    LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kLargeBlock) return static_cast<T*>(::operator new(n * sizeof(T)));
        void* block = mapLargeBlock(n * sizeof(T));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < kLargeBlock) ::operator delete(p);
        else unmapLargeBlock(p, n * sizeof(T));
    }

    template <class U>
    bool operator==(const LargeBufferAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const LargeBufferAllocator<U>&) const noexcept { return false; }
};

using ByteBuffer = std::vector<uint8_t, LargeBufferAllocator<uint8_t>>;

}  // namespace qor
