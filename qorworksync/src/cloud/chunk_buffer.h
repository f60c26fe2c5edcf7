#pragma once
// ChunkBuffer: a response body gathered in fixed 8 KiB blocks, so that a growing
// body is never reallocated and copied while it arrives.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class ChunkBuffer {
public:
    static constexpr size_t kBlockSize = 8192;

    // Stores length bytes after those already held.
    void append(const char* data, size_t length);
    // Copies bytes [from, to) into dest and returns to - from. REQUIRES: from <= to;
    // bytes past the stored total are not copied.
    size_t read(char* dest, size_t from, size_t to) const;
    // The whole body as one contiguous text.
    std::string text() const;
    size_t size() const { return total_; }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t total_ = 0;
};
