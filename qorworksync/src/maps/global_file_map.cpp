#include "qorworksync/include/qorworksync/global_file_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qorsync {

namespace {

constexpr size_t kRecordSize = 20;
// Room the writer keeps after record k (the record itself, the end marker and slack).
constexpr size_t kRecordReserve = 68;

void putLe(uint8_t* out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLe(const uint8_t* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

// The generation word of the seqlock; GCC's atomic built-ins work on the word in place
// in memory shared between processes.
uint64_t* generationWord(const qor::SharedMemory& block) { return static_cast<uint64_t*>(block.data()); }

// Tries per read before giving up while the writer keeps rewriting.
constexpr int kReadTries = 20000;

}  // namespace

int GlobalFileMap::create() {
    int rc = memory_.create(std::string_view(kGlobalFileMapName), kGlobalFileMapSize);
    if (rc == 0) {
        rc = generation_.create(std::string_view(kGlobalFileMapGenerationName), kGlobalFileMapGenerationSize);
    }
    if (rc != 0) close();
    return rc;
}

void GlobalFileMap::close() {
    memory_.close();
    generation_.close();
}

void GlobalFileMap::setSessionId(std::string sessionId) {
    if (sessionId == sessionId_) return;
    sessionId_ = std::move(sessionId);
    dirty_ = true;
}

size_t GlobalFileMap::add(const std::vector<GlobalFileMapRecord>& records) {
    for (const GlobalFileMapRecord& record : records) {
        auto [it, inserted] = table_.try_emplace(record.pathHash, Ids{record.groupId, record.itemId});
        if (inserted) {
            dirty_ = true;
        } else if (it->second.groupId != record.groupId || it->second.itemId != record.itemId) {
            it->second = Ids{record.groupId, record.itemId};
            dirty_ = true;
        }
    }
    if (!dirty_ || !isOpen() || sessionId_.empty()) return 0;

    const std::vector<uint8_t> image = buildImage(memory_.size());
    if (image.empty()) return 0;
    // Odd while the image changes. An odd word left by a writer that died mid-copy is
    // stepped over to the next odd value, so readers still see the change.
    uint64_t* word = generationWord(generation_);
    const uint64_t before = __atomic_load_n(word, __ATOMIC_RELAXED);
    const uint64_t writing = before + ((before & 1) ? 2 : 1);
    __atomic_store_n(word, writing, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    std::memcpy(memory_.data(), image.data(), image.size());
    __atomic_store_n(word, writing + 1, __ATOMIC_RELEASE);
    dirty_ = false;
    return sessionId_.size() + kRecordSize * table_.size() + 8;
}

std::vector<uint8_t> GlobalFileMap::buildImage(size_t capacity) const {
    const size_t length = sessionId_.size();
    if (length + 8 > capacity) return {};
    const size_t fullSize = length + kRecordSize * table_.size() + 8;
    std::vector<uint8_t> image(std::min(fullSize, capacity));
    uint8_t* out = image.data();
    std::memcpy(out, sessionId_.data(), length);
    size_t offset = length;
    putLe(out + offset, 0, 4);
    offset += 4;
    size_t k = 0;
    for (const auto& [hash, ids] : table_) {
        if (length + kRecordReserve + kRecordSize * k >= capacity) break;
        putLe(out + offset, hash, 4);
        putLe(out + offset + 4, static_cast<uint64_t>(ids.groupId), 8);
        putLe(out + offset + 12, static_cast<uint64_t>(ids.itemId), 8);
        offset += kRecordSize;
        ++k;
    }
    putLe(out + offset, 0, 4);
    image.resize(offset + 4);
    return image;
}

bool GlobalFileMapImage::parse(const uint8_t* data, size_t size) {
    const void* terminator = std::memchr(data, 0, size);
    if (terminator == nullptr) return false;
    const size_t length = static_cast<const uint8_t*>(terminator) - data;
    size_t offset = length + 4;
    std::vector<GlobalFileMapRecord> parsed;
    for (;;) {
        if (offset + 4 > size) return false;
        const uint32_t hash = static_cast<uint32_t>(getLe(data + offset, 4));
        if (hash == 0) break;
        if (offset + kRecordSize > size) return false;
        parsed.push_back({hash, static_cast<int64_t>(getLe(data + offset + 4, 8)),
                          static_cast<int64_t>(getLe(data + offset + 12, 8))});
        offset += kRecordSize;
    }
    sessionId.assign(reinterpret_cast<const char*>(data), length);
    records = std::move(parsed);
    return true;
}

const GlobalFileMapRecord* GlobalFileMapImage::find(uint32_t hash) const {
    for (const GlobalFileMapRecord& record : records) {
        if (record.pathHash == hash) return &record;
    }
    return nullptr;
}

int readGlobalFileMap(GlobalFileMapImage* image) {
    qor::SharedMemory memory;
    const int rc = memory.openExisting(std::string_view(kGlobalFileMapName), kGlobalFileMapSize);
    if (rc != 0) return rc;
    qor::SharedMemory generation;
    if (generation.openExisting(std::string_view(kGlobalFileMapGenerationName), kGlobalFileMapGenerationSize) != 0) {
        // The engine holds both while it runs: without the counter nobody writes.
        return image->parse(memory.bytes(), memory.size()) ? 0 : EINVAL;
    }
    const uint64_t* word = generationWord(generation);
    for (int tries = 0; tries < kReadTries; ++tries) {
        const uint64_t before = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if ((before & 1) == 0) {
            // Parsing a block that changes underneath is safe (every read is bounded),
            // and its result counts only when no write began or ended meanwhile.
            GlobalFileMapImage read;
            const bool parsed = read.parse(memory.bytes(), memory.size());
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(word, __ATOMIC_RELAXED) == before) {
                if (!parsed) return EINVAL;
                *image = std::move(read);
                return 0;
            }
        }
        std::this_thread::yield();
    }
    return EAGAIN;
}

}  // namespace qorsync
