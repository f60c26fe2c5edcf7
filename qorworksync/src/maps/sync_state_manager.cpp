/*
 * Keeps path states as single bytes in a named shared memory block, so that threads and processes
 * holding it see each other's updates. open attaches to an existing block or creates and fills
 * one; get and set then hash the path to a byte and access it atomically.
 */
#include "qorworksync/include/qorworksync/sync_state_manager.h"

#include "qorworksync/include/qorworksync/path_hash.h"

namespace qorsync {

const char* syncStateName(uint8_t state) {
    switch (state) {
        case State_OK: return "State_OK";
        case State_Sync: return "State_Sync";
        case State_Conflict: return "State_Conflict";
        case State_Error: return "State_Error";
        default: return "State_Unknown";
    }
}

// Paths whose hashes agree in the low 20 bits share a byte.
uint32_t SyncStateManager::indexOf(std::u16string_view path) { return pathHash(path) & 0xFFFFFu; }

// The guard stays in scope across the attach or create below. While another holder has it, the
// loop closes and retries; after kGuardTries attempts it goes on regardless, so opening is delayed
// but not refused.
bool SyncStateManager::open() {
    qor::NamedMutex guard;
    for (int attempt = 0; attempt < kGuardTries; ++attempt) {
        bool existed = false;
        if (guard.create(std::string_view(kGuardName), &existed) != 0) break;
        if (!existed) break;
        guard.close();
    }
    if (memory_.openExisting(std::string_view(kMapName), kMapSize) != 0) create();
    return isOpen();
}

bool SyncStateManager::create() {
    if (!map()) return false;
    clear();
    return true;
}

bool SyncStateManager::map() {
    if (memory_.create(std::string_view(kMapName), kMapSize) != 0) {
        memory_.close();
        return false;
    }
    return true;
}

void SyncStateManager::clear() {
    if (!isOpen()) return;
    // Byte by byte and atomic, as get and set on other threads may run meanwhile.
    uint8_t* bytes = memory_.bytes();
    for (size_t i = 0; i < kMapSize; ++i) __atomic_store_n(bytes + i, kStateUnknown, __ATOMIC_RELAXED);
}

void SyncStateManager::close() { memory_.close(); }

uint8_t SyncStateManager::get(const char16_t* path) const {
    if (path == nullptr) return kStateUnknown;
    return get(std::u16string_view(path));
}

uint8_t SyncStateManager::get(std::u16string_view path) const {
    if (!isOpen()) return kStateUnknown;
    // Other threads and processes write the bytes concurrently: atomic byte accesses.
    return __atomic_load_n(memory_.bytes() + indexOf(path), __ATOMIC_RELAXED);
}

// Returns false both when closed and when the byte already held this state.
bool SyncStateManager::set(std::u16string_view path, uint8_t state) {
    if (!isOpen()) return false;
    return __atomic_exchange_n(memory_.bytes() + indexOf(path), state, __ATOMIC_RELAXED) != state;
}

}  // namespace qorsync
