/*
 * Turns typed values into length-prefixed little-endian frames and back. Writer appends to a
 * string whose first four bytes wait for the length that frame() fills in; FrameSplitter collects
 * incoming bytes and cuts out the part after each length, which is the form Reader consumes.
 * Fields carry no names or types on the wire, so they must be read in the order they were written.
 */
#include "platform/com/wire.h"

#include <cstring>

namespace qor::wire {

Writer::Writer(FrameType type) : body_(4, '\0') { u8(static_cast<uint8_t>(type)); }

void Writer::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::guid(const GUID& g) {
    uint8_t bytes[16];
    guidToBytes(g, bytes);
    body_.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void Writer::bstr(BSTR text) {
    u8(text ? 1 : 0);
    // SysStringLen gives 0 for null, so null is written as presence 0 with count 0, the one null
    // form Reader::bstr accepts.
    const uint32_t length = SysStringLen(text);
    u32(length);
    for (uint32_t i = 0; i < length; ++i) {
        u8(static_cast<uint8_t>(text[i]));
        u8(static_cast<uint8_t>(text[i] >> 8));
    }
}

const std::string& Writer::frame() {
    // Taken from the current size, so calling again after more appends stays correct. A Release
    // frame holds 4 + 1 + 8 = 13 bytes and gets n = 9.
    const uint32_t n = static_cast<uint32_t>(body_.size() - 4);
    for (int i = 0; i < 4; ++i) body_[i] = static_cast<char>(n >> (8 * i));
    return body_;
}

bool Reader::take(void* out, size_t n) {
    if (!ok_ || left_ < n) {
        // The failure sticks, so a later, shorter read cannot resume at the wrong place.
        ok_ = false;
        return false;
    }
    std::memcpy(out, p_, n);
    p_ += n;
    left_ -= n;
    return true;
}

bool Reader::u8(uint8_t* v) { return take(v, 1); }

bool Reader::u32(uint32_t* v) {
    uint8_t b[4];
    if (!take(b, 4)) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(b[i]) << (8 * i);
    return true;
}

bool Reader::u64(uint64_t* v) {
    uint8_t b[8];
    if (!take(b, 8)) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return true;
}

bool Reader::guid(GUID* g) {
    uint8_t b[16];
    if (!take(b, 16)) return false;
    *g = guidFromBytes(b);
    return true;
}

bool Reader::bstr(BSTR* text) {
    uint8_t present = 0;
    uint32_t length = 0;
    if (!u8(&present) || !u32(&length)) return false;
    // Dividing left_ avoids the overflow that doubling length could cause: with 7 bytes left, at
    // most 3 units pass.
    if (present > 1 || (present == 0 && length != 0) || length > left_ / 2) {
        ok_ = false;
        return false;
    }
    if (present == 0) {
        *text = nullptr;
        return true;
    }
    BSTR result = SysAllocStringLen(nullptr, length);
    if (!result) {
        ok_ = false;
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        result[i] = static_cast<char16_t>(p_[2 * i] | (p_[2 * i + 1] << 8));
    }
    p_ += 2 * static_cast<size_t>(length);
    left_ -= 2 * static_cast<size_t>(length);
    *text = result;
    return true;
}

FrameSplitter::Result FrameSplitter::next(std::string* frame) {
    const size_t available = buffer_.size() - start_;
    if (available < 4) return Result::NeedMore;
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + start_);
    const uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    // start_ stays put, so the stream remains Malformed on later calls.
    if (n == 0 || n > kMaxFrameBytes) return Result::Malformed;
    if (available - 4 < n) return Result::NeedMore;
    frame->assign(buffer_, start_ + 4, n);
    start_ += 4 + n;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > (1u << 16)) {
        // Consumed bytes are erased only beyond 64 KiB, which spares moving the remainder after
        // each small frame.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return Result::Frame;
}

}  // namespace qor::wire
