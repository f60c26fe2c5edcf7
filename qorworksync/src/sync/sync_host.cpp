#include "qorworksync/src/sync/sync_host.h"

#include "platform/text/text.h"
#include "qorworksync/src/logger.h"

void SyncMemory::addRetryableDownload(int64_t groupId, int64_t itemId) {
    for (const RetryableDownload& task : retryDownloads) {
        if (task.itemId == itemId) return;
    }
    retryDownloads.push_back({groupId, itemId});
}

void AppSyncContext::startSync(std::u16string_view name) {
    SYNC_LOG_DEBUG("Start sync %s", qor::u8(name).c_str());
    if (startBubblePosted_) return;
    SYNC_LOG_DEBUG("Popup start sync bubble message");
    startBubblePosted_ = true;
    host_.postBubble(SyncHost::kMsgSyncStarted);
}

void AppSyncContext::finishSync(std::u16string_view name) {
    SYNC_LOG_DEBUG("Finish sync %s", qor::u8(name).c_str());
}
