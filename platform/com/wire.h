#pragma once
// Frames exchanged between the processes of a COM connection (internal to the runtime;
// tests use it to speak to a server directly).
//
// A frame is a 32-bit little-endian length n (1 <= n <= kMaxFrameBytes) followed by n
// bytes: a type byte and the body. Numbers are little-endian; a GUID is its 16-byte
// form; a BSTR is a presence byte (0 null, 1 present), a 32-bit unit count and the
// UTF-16LE units. An interface reference is a tag byte: 0 null; 1 an object of the
// sender (64-bit object id, IID); 2 an object of the receiver (64-bit object id).
//
// Bodies:
//   Create          call id, IID                      (client -> class object)
//   Call            call id, object id, u32 method, the [in] parameters in order
//   QueryInterface  call id, object id, IID
//   Reply           call id, i32 HRESULT, then for a Call the [out] parameters in order,
//                   for Create and QueryInterface one interface reference
//   Release         object id                          (one reference of the receiver's)

#include <cstdint>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/comtypes.h"

namespace qor::wire {

constexpr uint32_t kMaxFrameBytes = 16u << 20;

enum class FrameType : uint8_t { Create = 1, Call = 2, QueryInterface = 3, Reply = 4, Release = 5 };

enum class RefTag : uint8_t { Null = 0, SenderObject = 1, ReceiverObject = 2 };

// Builds one frame.
class Writer {
public:
    explicit Writer(FrameType type);
    void u8(uint8_t v) { body_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v);
    void u64(uint64_t v);
    void guid(const GUID& g);
    void bstr(BSTR text);
    // The frame with its length prefix.
    const std::string& frame();

private:
    std::string body_;  // 4 bytes reserved for the length, then type and body
};

// Reads a frame's body. Every read checks the bytes left; after a failed read ok() is
// false and later reads fail too.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    [[nodiscard]] bool u8(uint8_t* v);
    [[nodiscard]] bool u32(uint32_t* v);
    [[nodiscard]] bool u64(uint64_t* v);
    [[nodiscard]] bool guid(GUID* g);
    // Allocates the BSTR (null for a null one); fails without allocating when the count
    // exceeds the bytes left or when allocation fails.
    [[nodiscard]] bool bstr(BSTR* text);
    bool ok() const { return ok_; }
    bool atEnd() const { return ok_ && left_ == 0; }

private:
    [[nodiscard]] bool take(void* out, size_t n);
    const uint8_t* p_;
    size_t left_;
    bool ok_ = true;
};

// Splits a byte stream into frames.
class FrameSplitter {
public:
    enum class Result { NeedMore, Frame, Malformed };
    void append(const uint8_t* data, size_t size) { buffer_.append(reinterpret_cast<const char*>(data), size); }
    // Takes the next complete frame (type byte and body) into `frame`. Malformed when the
    // length is 0 or above kMaxFrameBytes; checked before any of the body is buffered
    // beyond what arrived.
    Result next(std::string* frame);

private:
    std::string buffer_;
    size_t start_ = 0;
};

}  // namespace qor::wire
