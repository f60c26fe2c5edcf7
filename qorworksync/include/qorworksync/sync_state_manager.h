#pragma once
// SyncStateManager: the sync-state map, one state byte per path hash in the named
// shared memory "qorsync_sync_state_map" (1 MiB). The engine writes it; the overlay
// handler reads it. Whoever comes first creates it, filled with kStateUnknown.
// Paths whose hashes agree in the low 20 bits share one byte; the last write wins.
//
// Thread safety: get, set and clear may run on several threads at once (atomic
// single-byte accesses); open, create and close need external synchronisation.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/named/named.h"

namespace qorsync {

enum SyncState : uint8_t {
    State_OK = 0,
    State_Sync = 1,
    State_Conflict = 2,
    State_Error = 3,
    kStateNotSynced = 100,  // directly in the data root, or not in a group folder
    kStateUnknown = 0xFF,
};

// "State_OK" .. "State_Error" for 0..3, "State_Unknown" for every other value.
const char* syncStateName(uint8_t state);

class SyncStateManager {
public:
    static constexpr char kMapName[] = "qorsync_sync_state_map";
    static constexpr char kGuardName[] = "qorsync_sync_state_man_aooc";
    static constexpr size_t kMapSize = 1u << 20;
    static constexpr int kGuardTries = 20;

    // The map byte that holds a path's state.
    static uint32_t indexOf(std::u16string_view path);

    // Opens the live map, or creates it filled with kStateUnknown when none is live;
    // creation is guarded by a named mutex (up to kGuardTries tries, then unguarded).
    // Returns whether a map is held.
    bool open();
    // Opens or creates the map and fills every byte with kStateUnknown.
    bool create();
    // Fills every byte with kStateUnknown; nothing without a map.
    void clear();
    void close();
    bool isOpen() const { return memory_.isOpen(); }

    // kStateUnknown for a null path or without a map; else the path's byte.
    uint8_t get(const char16_t* path) const;
    uint8_t get(std::u16string_view path) const;
    // Writes the path's byte; false without a map or when it already holds `state`.
    bool set(std::u16string_view path, uint8_t state);

private:
    bool map();

    qor::SharedMemory memory_;
};

}  // namespace qorsync
