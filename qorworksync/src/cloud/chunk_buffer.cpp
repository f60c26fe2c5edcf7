/*
 * Gathers bytes in equal blocks and copies ranges back out. A position divided by the block size
 * gives the block, and the remainder the offset in it, for writing and reading alike.
 */
#include "qorworksync/src/cloud/chunk_buffer.h"

#include <algorithm>
#include <cstring>

void ChunkBuffer::append(const char* data, size_t length) {
    while (length > 0) {
        const size_t index = total_ / kBlockSize;
        const size_t offset = total_ % kBlockSize;
        // With 8190 bytes held, 5 more put 2 into block 0; total_ is then 8192, index 1 equals the
        // block count, and a new block takes the other 3.
        if (index == blocks_.size()) blocks_.push_back(std::make_unique<char[]>(kBlockSize));
        const size_t n = std::min(kBlockSize - offset, length);
        std::memcpy(blocks_[index].get() + offset, data, n);
        total_ += n;
        data += n;
        length -= n;
    }
}

size_t ChunkBuffer::read(char* dest, size_t from, size_t to) const {
    to = std::min(to, total_);
    size_t pos = from;
    while (pos < to) {
        const size_t offset = pos % kBlockSize;
        const size_t n = std::min(kBlockSize - offset, to - pos);
        std::memcpy(dest, blocks_[pos / kBlockSize].get() + offset, n);
        dest += n;
        pos += n;
    }
    return pos > from ? pos - from : 0;
}

std::string ChunkBuffer::text() const {
    std::string out(total_, '\0');
    read(out.data(), 0, total_);
    return out;
}
