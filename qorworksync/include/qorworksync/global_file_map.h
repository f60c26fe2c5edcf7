#pragma once
// The global file map: the session id and, per synced file, its path hash, group id
// and cloud item id, published in the named shared memory "qor_sync_gfm_v1" (1 MiB)
// for the history viewer and the context-menu handler. The block holds a session id,
// so it lives in the private per-user namespace (mode 0600).
//
// Image layout, little-endian, no padding (L = session id length in bytes):
//   [0, L)            session id bytes, no terminator
//   [L, L+4)          0 (uint32)
//   L+4+20k           record k: path hash (uint32), group id (int64), item id (int64)
//   L+4+20n           0 (uint32): end of the records
// Bytes after the end marker are left as they were.
//
// Readers never take a half-written image: beside the block, the writer keeps a
// generation counter in the shared memory "qor_sync_gfm_v1_generation" (a 64-bit word),
// odd while it rewrites the image. A reader retries until it read the image between
// two equal even generations (a seqlock); neither side ever waits for the other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/named/named.h"

namespace qorsync {

struct GlobalFileMapRecord {
    uint32_t pathHash = 0;
    int64_t groupId = 0;
    int64_t itemId = 0;
};

inline bool operator==(const GlobalFileMapRecord& a, const GlobalFileMapRecord& b) {
    return a.pathHash == b.pathHash && a.groupId == b.groupId && a.itemId == b.itemId;
}

constexpr char kGlobalFileMapName[] = "qor_sync_gfm_v1";
constexpr size_t kGlobalFileMapSize = 1u << 20;
constexpr char kGlobalFileMapGenerationName[] = "qor_sync_gfm_v1_generation";
constexpr size_t kGlobalFileMapGenerationSize = 64;

// The engine's side: the authoritative table and the shared image built from it.
// REQUIRES: external synchronisation (the engine uses it from its sync thread).
class GlobalFileMap {
public:
    // Opens or creates the shared block and its generation counter. Returns 0 or the
    // errno of the named layer (then neither is open).
    [[nodiscard]] int create();
    void close();
    bool isOpen() const { return memory_.isOpen(); }

    // The session id written with the next image; only a non-empty one is written.
    // A different id makes the next add() rewrite the image.
    void setSessionId(std::string sessionId);
    const std::string& sessionId() const { return sessionId_; }

    // Adds records whose path hash is new and replaces those whose ids differ; entries
    // are never removed. When the image is out of date (the table or the session id
    // changed since it was last written) and both a view and a session id exist,
    // rewrites the image and returns its full size L + 20 * entries + 8 (even when not
    // every record fit); otherwise returns 0 and the image stays due. A session id too long to leave room for the end markers
    // is never written.
    size_t add(const std::vector<GlobalFileMapRecord>& records);

    size_t entries() const { return table_.size(); }

    // The table's image for a view of `capacity` bytes: the session id, the records
    // while L + 68 + 20k < capacity, and the end marker. Empty when the session id
    // leaves no room.
    std::vector<uint8_t> buildImage(size_t capacity) const;

private:
    struct Ids {
        int64_t groupId;
        int64_t itemId;
    };

    qor::SharedMemory memory_;
    qor::SharedMemory generation_;
    std::string sessionId_;
    std::unordered_map<uint32_t, Ids> table_;
    bool dirty_ = false;
};

// The readers' side: a parsed image.
struct GlobalFileMapImage {
    std::string sessionId;
    std::vector<GlobalFileMapRecord> records;

    // Parses an image; false when it is malformed (no session terminator inside the
    // data, or records running past its end without an end marker).
    bool parse(const uint8_t* data, size_t size);
    // The record of a path hash; null when there is none.
    const GlobalFileMapRecord* find(uint32_t pathHash) const;
};

// Reads the live image; returns 0, ENOENT when no engine published one, EINVAL for a
// malformed image, or EAGAIN when the engine kept rewriting it for every one of many
// tries (the caller may try again later).
[[nodiscard]] int readGlobalFileMap(GlobalFileMapImage* image);

}  // namespace qorsync
