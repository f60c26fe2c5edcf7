#pragma once
// In-memory tree of a compound file and its binary form (reader and writer).
// Internal to qorplat_storage.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/storage/large_buffer.h"
#include "platform/storage/storage.h"

namespace qor {
namespace cfb {

// Compound-file order of element names: shorter names first, then unit by unit
// after folding to upper case. Names equal under this order are the same element.
struct NameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
    explicit Node(bool storage) : isStorage(storage) {}

    bool isStorage;
    ByteBuffer data;                                     // streams
    // A stream whose bytes are still those of another stream: `source` (a clone
    // of its own, read from offset 0) holds all `sourceSize` of them, and `data`
    // is empty. Only writers of the compound file read it in place; anything
    // else settles the node first. Never below the mini-stream cutoff.
    ComPtr<IStream> source;
    uint64_t sourceSize = 0;

    uint64_t size() const { return source ? sourceSize : data.size(); }
    std::map<std::u16string, NodePtr, NameLess> children;  // storages
    CLSID clsid = CLSID_NULL;
    uint32_t stateBits = 0;
    FILETIME ctime = 0;
    FILETIME mtime = 0;
};

// A deep copy; a stream held by a source gets a clone of that source. Throws
// std::bad_alloc (callers turn it into an HRESULT).
NodePtr cloneTree(const Node& node);

// Streams below this size live in the mini stream.
constexpr uint64_t kMiniStreamCutoff = 4096;

// Hands a stream's bytes to `take` in order: its data in one piece, or its
// source's in pieces of at most 1 MiB. STG_E_READFAULT when the source ends
// early; the first failure of `take` ends it.
[[nodiscard]] HRESULT forEachPiece(const Node& stream, const std::function<HRESULT(const uint8_t*, size_t)>& take);
// Reads a stream's source into its data and lets the source go.
[[nodiscard]] HRESULT settle(Node& stream);

// True when the bytes start with the compound-file signature.
bool hasSignature(const uint8_t* bytes, size_t size);

// True for 1 to 31 units without '/', '\\', ':' or '!'.
bool isValidName(const char16_t* name);

// Reads up to n bytes at offset `at` (below the file size) into out: *got is
// how many, fewer only at the end of the file.
using ReadAt = std::function<HRESULT(uint64_t at, uint8_t* out, size_t n, size_t* got)>;

// Parses a compound file of fileSize bytes. On success *root is a storage node
// holding the root entry's class id, state bits and times. Each regular stream
// is read from the file straight into its node; the file as a whole is never
// held in memory. Errors: STG_E_INVALIDHEADER, STG_E_DOCFILECORRUPT,
// STG_E_INSUFFICIENTMEMORY, or what readAt answers.
[[nodiscard]] HRESULT parse(uint64_t fileSize, const ReadAt& readAt, NodePtr* root);
// The same over a whole file in memory.
[[nodiscard]] HRESULT parse(const std::vector<uint8_t>& file, NodePtr* root);

// The largest stream a version 3 file can hold.
constexpr uint64_t kMaxV3StreamSize = 0x80000000ull;

// Receives a compound file in pieces: `size` bytes for offset `at`. The pieces
// arrive in file order and cover the file; the first failure ends the writing.
using Sink = std::function<HRESULT(uint64_t at, const uint8_t* data, size_t size)>;

// Writes the tree as a compound file. version 0 picks 3 unless a stream is larger
// than kMaxV3StreamSize; 3 or 4 forces that version (3 fails with
// STG_E_DOCFILETOOLARGE when a stream does not fit). Regular streams go to the
// sink straight from the tree, so the whole file is never held in memory.
[[nodiscard]] HRESULT serialize(const Node& root, int version, const Sink& sink);
// The same into a buffer holding the whole file.
[[nodiscard]] HRESULT serialize(const Node& root, int version, std::vector<uint8_t>* out);

}  // namespace cfb
}  // namespace qor
