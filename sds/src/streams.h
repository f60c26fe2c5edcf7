#pragma once
// Streams the library moves document data through: a paged in-memory stream,
// a file stream and, for http(s) paths opened for reading, a URL stream.

#include <string>

#include "platform/storage/storage.h"

namespace sds {

constexpr uint32_t kFastStreamPageSize = 16384;

// A new empty paged stream. Sizes and positions are limited to 32 bits
// (STG_E_INVALIDFUNCTION beyond); clones share the data and keep their own
// position; pages are never moved once written, so large contents are built
// without reallocation. E_INVALIDARG for a null out.
[[nodiscard]] qor::HRESULT CreateFastStream(qor::IStream** out);

// Direct access to the pages of a stream made by CreateFastStream, for bulk
// transforms that would otherwise copy through a buffer. Both calls work at
// the stream's position and answer null, changing nothing, when the range
// would cross a page.
class PagedStream {
public:
    // The n bytes at the position, when all lie within the size: their
    // address; the position moves past them.
    virtual const char* ReadSpan(uint32_t n) = 0;
    // Room for n bytes at the position: the stream grows to hold them and the
    // position moves past them. The caller writes all n bytes before anything
    // reads them. Null also when memory runs out or sizes pass 32 bits.
    virtual char* WriteSpan(uint32_t n) = 0;

protected:
    ~PagedStream() = default;
};

// The paged access of a stream made by CreateFastStream, valid while the
// stream is; null for any other stream.
PagedStream* AsPagedStream(qor::IStream* stream);

// Opens a local file as a stream. mode: STGM_CREATE creates or truncates,
// otherwise the file must exist; STGM_WRITE / STGM_READWRITE as access, read
// otherwise. A file that cannot be opened read-only falls back to the URL
// stream when the path is an http(s) URL; targets opened for writing never do.
[[nodiscard]] qor::HRESULT OpenStreamOnPath(const std::u16string& path, uint32_t mode, qor::IStream** out);

// Downloads the URL (blocking, TLS verified; QOR_CA_BUNDLE, when set, is
// trusted besides the system store) into a memory stream positioned at 0.
// INET_E_OBJECT_NOT_FOUND for a 404 or an unreachable host, E_FAIL otherwise.
[[nodiscard]] qor::HRESULT OpenUrlStream(const std::u16string& url, qor::IStream** out);

constexpr qor::HRESULT INET_E_OBJECT_NOT_FOUND = qor::makeHresult(0x800C0006u);

// Reads a whole stream from its start (Stat size). Fails for sizes above 32
// bits and short reads.
[[nodiscard]] qor::HRESULT ReadWholeStream(qor::IStream* stream, std::string* out);
// Exact-length transfers at the current position: a short read or write fails.
[[nodiscard]] qor::HRESULT ReadExact(qor::IStream* stream, void* buffer, uint32_t n);
[[nodiscard]] qor::HRESULT WriteExact(qor::IStream* stream, const void* data, uint32_t n);
// Stat, seek the source to its start, copy its whole size into the target at the
// target's position, commit the target. Fails unless every byte was copied.
[[nodiscard]] qor::HRESULT CopyWholeStream(qor::IStream* from, qor::IStream* to);

}  // namespace sds

namespace sds {
// Lower-case hex MD5 of the whole stream from its start; fails for an empty
// stream or a short read.
[[nodiscard]] qor::HRESULT StreamMd5Hex(qor::IStream* stream, std::string* hex);
}  // namespace sds
