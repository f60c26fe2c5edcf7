/*
 * Records a path's sync state in the manager and, when the manager accepts it, logs the change and
 * asks the shell to refresh that item.
 */
#include "qorworksync/include/qorworksync/sync_state_publisher.h"

#include "platform/shell/shell_notify.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "qorworksync/src/logger.h"

namespace qorsync {

bool publishSyncState(SyncStateManager& map, std::u16string_view dataRoot,
                      std::u16string_view path, uint8_t state) {
    // The length test comes first, so a path shorter than the root never reaches the map.
    if (path.size() < dataRoot.size() || !map.set(path, state)) return false;
    SYNC_LOG_DEBUG("Set sync state of %s to %s", qor::u8(path).c_str(), syncStateName(state));
    qor::shellNotifyItemUpdated(path);
    return true;
}

}  // namespace qorsync
