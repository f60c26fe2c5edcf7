/*
 * Queues failed downloads for a later try and posts the start bubble at most once per context.
 */
#include "qorworksync/src/sync/sync_host.h"

#include "platform/clock/clock.h"
#include "platform/text/text.h"
#include "qorworksync/src/logger.h"

int RetryableTask::run(SyncController&) { return 0; }

void SyncMemory::addRetryableDownload(int64_t groupId, int64_t itemId) {
    for (const auto& task : retryTasks) {
        // Matches by item and task type alone, so a repeated failure keeps the first task with its
        // times and group.
        if (task->fileId == itemId && dynamic_cast<const RetryableTask_Download*>(task.get())) return;
    }
    auto task = std::make_unique<RetryableTask_Download>();
    task->createdTime = qor::unixSecondsNow();
    task->lastRunTime = task->createdTime;
    task->groupId = groupId;
    task->fileId = itemId;
    retryTasks.push_back(std::move(task));
}

void AppSyncContext::startSync(std::u16string_view name) {
    SYNC_LOG_DEBUG("Start sync %s", qor::u8(name).c_str());
    if (startBubblePosted_) return;
    SYNC_LOG_DEBUG("Popup start sync bubble message");
    // Later read by postFinish through startBubblePosted, so a cycle that announced no start
    // announces no finish.
    startBubblePosted_ = true;
    host_.postBubble(SyncHost::kMsgSyncStarted);
}

void AppSyncContext::finishSync(std::u16string_view name) {
    SYNC_LOG_DEBUG("Finish sync %s", qor::u8(name).c_str());
}
