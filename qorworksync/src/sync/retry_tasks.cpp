// Retry tasks: downloads that failed, taken up again after their group's folder synced.

#include <algorithm>

#include "platform/clock/clock.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/sync/sync_controller.h"
#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

int RetryableTask_Download::run(SyncController& controller) { return retryDownload(controller, fileId); }

// The result decides the task's fate in handleRetryableTasks: kSyncOk takes it off the queue, even
// when nothing was downloaded because the item is gone or already in step; another code leaves it
// for a later round.
int retryDownload(SyncController& controller, int64_t fileId) {
    CloudFile item;
    const std::string sid = controller.host().syncSettings().sessionId;
    const int rc = controller.host().cloud().getFileInfo(sid, controller.groupId(), fileId, item);
    if (rc == kSyncFileNotFound) {
        SYNC_LOG_INFO("Retry of %lld ends: the item is gone", static_cast<long long>(fileId));
        return kSyncOk;
    }
    if (rc != kSyncOk) return rc;
    if (item.id == kMissingId) return kSyncInvalidJson;  // no answer about the item: tried again later
    if (item.deleted || item.ftype == "folder" || !isValidServerName(item.fname) ||
        isNeverSyncedName(item.fname)) {
        SYNC_LOG_INFO("Retry of %lld ends: the item is no file to sync", static_cast<long long>(fileId));
        return kSyncOk;
    }
    SyncedFile record;
    if (controller.journal(controller.db().files().findById(fileId, &record)) != kSyncOk) return kSyncSqliteError;
    // A record that is still partial or pending goes on to reconcileItem even when its fsha equals
    // the item's, since a recorded version alone does not prove that the copy arrived.
    if (record.id != kMissingId &&
        (record.localSyncedStatus == kSyncedComplete || record.localSyncedStatus == kSyncedConflict) &&
        record.fsha == item.fsha) {
        return kSyncOk;
    }
    std::string folder;
    if (item.parentid != 0) {
        SyncedFile parent;
        if (controller.journal(controller.db().files().findById(item.parentid, &parent)) != kSyncOk) return kSyncSqliteError;
        // Without the parent's record the file has no local place, so the task stays queued until
        // a later round finds the parent recorded.
        if (parent.id == kMissingId) return kSyncParentFolderMissing;
        folder = parent.localPath;
    }
    // The full sync's decision for this one item: a missing or unchanged copy is replaced,
    // a file of the user's there is kept beside the server's.
    return controller.reconcileItem(item, joinRelative(folder, item.fname), record.id != kMissingId ? &record : nullptr);
}

void SyncController::handleRetryableTasks() {
    // The pointers are collected first because a run may change the queue; erasing just the
    // finished task leaves the others in this list valid.
    std::vector<RetryableTask*> due;
    for (const auto& task : host_.memory().retryTasks) due.push_back(task.get());
    for (RetryableTask* task : due) {
        if (host_.stopRequested()) return;
        if (task->groupId != groupId_) continue;
        // A clock set back makes this negative: last run at 1000, now 900 gives -100, and the task
        // is passed over until the clock has caught up.
        const int64_t waited = qor::unixSecondsNow() - task->lastRunTime;
        if (waited < 0 || waited < RetryableTask::kRetryIntervalSeconds) continue;
        const int rc = task->run(*this);
        // Stamped after the run, whatever its result, so the pause counts from the end of an
        // attempt however long it took.
        task->lastRunTime = qor::unixSecondsNow();
        if (rc != kSyncOk) continue;
        SYNC_LOG_INFO("Retryable task succeeded: %lld", static_cast<long long>(task->fileId));
        auto& queue = host_.memory().retryTasks;
        const auto it = std::find_if(queue.begin(), queue.end(), [task](const auto& t) { return t.get() == task; });
        if (it != queue.end()) queue.erase(it);
    }
}
