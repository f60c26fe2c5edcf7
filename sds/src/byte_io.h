#pragma once
// Little-endian record building and bounded parsing over byte texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace sds {

inline void PutU16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

inline void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline void PutU64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// 32-bit length followed by the bytes.
inline void PutLpBytes(std::string& out, std::string_view bytes) {
    PutU32(out, static_cast<uint32_t>(bytes.size()));
    out.append(bytes);
}

// Reads fields front to back; every read fails once the input is exhausted, and
// stays failed.
class ByteReader {
public:
    explicit ByteReader(std::string_view data) : data_(data) {}

    bool u16(uint16_t* v) { return little(v, 2); }
    bool u32(uint32_t* v) { return little(v, 4); }
    bool u64(uint64_t* v) { return little(v, 8); }

    bool bytes(size_t n, std::string* out) {
        if (!ok_ || n > data_.size() - pos_) return ok_ = false;
        out->assign(data_.substr(pos_, n));
        pos_ += n;
        return true;
    }

    // A 32-bit length and that many bytes; the length may not exceed maxLength.
    bool lpBytes(std::string* out, uint32_t maxLength) {
        uint32_t n = 0;
        if (!u32(&n)) return false;
        if (n > maxLength) return ok_ = false;
        return bytes(n, out);
    }

    size_t remaining() const { return data_.size() - pos_; }

private:
    template <class T>
    bool little(T* v, size_t n) {
        if (!ok_ || n > data_.size() - pos_) return ok_ = false;
        uint64_t acc = 0;
        for (size_t i = 0; i < n; ++i) acc |= uint64_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        *v = static_cast<T>(acc);
        pos_ += n;
        return true;
    }

    std::string_view data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace sds
