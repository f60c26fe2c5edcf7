#pragma once
// The engine's write path into the sync-state map.

#include <cstdint>
#include <string_view>

namespace qorsync {

class SyncStateManager;

// Sets the path's state byte. When the byte changed, logs it and sends the shell an
// item-changed notice for the path so the file manager redraws its overlay. Paths
// shorter (in UTF-16 units) than the data root are ignored. Returns whether the byte
// changed.
bool publishSyncState(SyncStateManager& map, std::u16string_view dataRoot,
                      std::u16string_view path, uint8_t state);

}  // namespace qorsync
