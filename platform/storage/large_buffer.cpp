#include "platform/storage/large_buffer.h"

#include <sys/mman.h>

namespace qor {
namespace {

size_t roundUp(size_t size) { return (size + kLargeBlock - 1) / kLargeBlock * kLargeBlock; }

}  // namespace

void* mapLargeBlock(size_t size) {
    const size_t length = roundUp(size);
    if (length < size || length + kLargeBlock < length) return nullptr;
    // Mapped a block longer, so that an aligned start lies within; the ends go back.
    void* mapped = mmap(nullptr, length + kLargeBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
    if (aligned > start) munmap(mapped, aligned - start);
    const size_t tail = kLargeBlock - (aligned - start);
    if (tail) munmap(reinterpret_cast<void*>(aligned + length), tail);
    void* block = reinterpret_cast<void*>(aligned);
    (void)madvise(block, length, MADV_HUGEPAGE);  // a hint: without huge pages it is plain memory
    return block;
}

void unmapLargeBlock(void* block, size_t size) {
    if (block) munmap(block, roundUp(size));
}

}  // namespace qor
