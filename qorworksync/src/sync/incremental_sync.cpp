// The incremental sync: the group's event feed applied through the server change
// handlers.

#include "qorworksync/src/sync/incremental_sync.h"

#include <algorithm>

#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/sync/sync_controller.h"

using namespace qorsync;

namespace {

using Id = long long;

bool isOnlineDocument(const std::string& name) {
    auto endsWith = [&](const char* suffix) {
        const size_t n = std::char_traits<char>::length(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    return endsWith(".qdoc") || endsWith(".qxls");
}

}  // namespace

void ServerChangeSet::add(const GroupEvent& event) {
    const auto found = byFileId_.find(event.fileid);
    if (found != byFileId_.end()) {
        found->second->lastAction = event.action;
        found->second->mtime = event.mtime;
        return;
    }
    changes_.push_back(std::make_unique<ServerChange>(ServerChange{event.fileid, event.action, event.action, event.mtime}));
    byFileId_[event.fileid] = changes_.back().get();
}

const ServerChange* ServerChangeSet::find(int64_t fileid) const {
    const auto found = byFileId_.find(fileid);
    return found == byFileId_.end() ? nullptr : found->second;
}

void analyze_changes_from_server(const std::vector<GroupEvent>& events, ServerChangeSet& changes) {
    SYNC_LOG_INFO("Analyzing %d changes from server", static_cast<int>(events.size()));
    for (const GroupEvent& event : events) {
        changes.add(event);
        SYNC_LOG_INFO("Changes from server: %lld %s", static_cast<Id>(event.fileid), eventActionName(event.action));
    }
}

bool apply_changes_from_server(SyncController& controller, ServerChangeSet& changes, AppSyncContext* context,
                               bool* parentsMissing) {
    bool fetched = true;
    auto apply = [&](const ServerChange& change) {
        bool fetchFailed = false;
        const int rc = controller.doSyncFileDown(change.firstAction, change.lastAction, change.fileid, change.mtime,
                                                 context, &fetchFailed);
        fetched = fetched && !fetchFailed;
        if (context) context->finishSync(controller.folder());
        return rc;
    };
    // Changes into a folder that a later change of the round brings: applied again after it.
    std::vector<const ServerChange*> waiting;
    for (const auto& change : changes.changes()) {
        SYNC_LOG_INFO("Changes from server: %lld %s %s", static_cast<Id>(change->fileid),
                      eventActionName(change->firstAction), eventActionName(change->lastAction));
        if (apply(*change) == kSyncParentFolderMissing) waiting.push_back(change.get());
    }
    if (parentsMissing) *parentsMissing = false;
    for (const ServerChange* change : waiting) {
        if (apply(*change) == kSyncParentFolderMissing && parentsMissing) *parentsMissing = true;
    }
    return fetched;
}

std::vector<GroupEvent> unseenEvents(const std::vector<GroupEvent>& events, int64_t cursor, int64_t seenAtCursor) {
    std::vector<GroupEvent> out;
    int64_t atCursor = 0;
    for (const GroupEvent& event : events) {
        if (event.mtime < cursor) continue;
        if (event.mtime == cursor && atCursor++ < seenAtCursor) continue;
        out.push_back(event);
    }
    return out;
}

int SyncController::sync_down_incremental(AppSyncContext* context, bool computeStates) {
    SyncMemory& memory = host_.memory();
    const int64_t cursor = memory.groupCursors[groupId_];
    const int64_t seen = memory.groupCursorSeen[groupId_];
    // Asked from the cursor's own second: changes made later in that second carry it too.
    GroupEvents reply;
    const int rc = host_.cloud().getGroupEvents(sid(), groupId_, 0, cursor, reply);
    if (rc != kSyncOk) {
        SYNC_LOG_ERROR("Failed to get events of group %lld: %s", static_cast<Id>(groupId_),
                       errorMessageUtf8(rc).c_str());
        memory.groupErrors[groupId_].insert(rc);
        // More changes than one reply may hold would be refused again every round: the
        // comparison of a full sync takes them all, and moves the cursor past them.
        if (rc == kSyncReplyRefused) memory.fullSyncWanted.insert(groupId_);
        return rc;
    }
    const std::vector<GroupEvent> events = unseenEvents(reply.events, cursor, seen);
    if (events.empty()) {
        if (computeStates) doComputeSyncStates(nullptr, nullptr, true);
        return kSyncOk;
    }
    SYNC_LOG_INFO("sync_down_incremental begin");
    doComputeSyncStates(nullptr, nullptr, false);
    ServerChangeSet changes;
    analyze_changes_from_server(events, changes);
    bool parentsMissing = false;
    const bool fetched = apply_changes_from_server(*this, changes, context, &parentsMissing);
    // An item whose folder no record holds is placed by the comparison of a full sync.
    if (parentsMissing) undone_ = true;
    doComputeSyncStates(nullptr, nullptr, true);
    SYNC_LOG_INFO("sync_down_incremental finish");
    // An edit the handlers could not carry up, or a copy they could not replace or
    // remove, is not in the feed again: the comparison of a full sync finishes it.
    if (undone_) memory.fullSyncWanted.insert(groupId_);

    if (!fetched) {
        // The handlers take a change twice without harm: the next round asks again.
        SYNC_LOG_INFO("Changes of group %lld will be asked for again", static_cast<Id>(groupId_));
        return kSyncOk;
    }
    int64_t newCursor = cursor;
    for (const GroupEvent& event : events) newCursor = std::max(newCursor, event.mtime);
    // Never past the service's own clock: a change stamped ahead of it (a faulty clock)
    // would hide every later change; it is taken again until the clock passes it.
    if (reply.utime > 0) newCursor = std::min(newCursor, std::max(cursor, reply.utime));
    int64_t atNewCursor = newCursor == cursor ? seen : 0;
    for (const GroupEvent& event : events) atNewCursor += event.mtime == newCursor ? 1 : 0;
    memory.groupCursors[groupId_] = newCursor;
    memory.groupCursorSeen[groupId_] = atNewCursor;
    return kSyncOk;
}

int SyncController::doSyncFileDown(int firstAction, int lastAction, int64_t fileid, int64_t mtime,
                                   AppSyncContext* context, bool* fetchFailed) {
    (void)mtime;
    if (lastAction == kEventDelete) return handleServerDelete(fileid, context);
    if (lastAction == kEventUnknown) return kSyncOk;
    CloudFile item;
    const int rc = host_.cloud().getFileInfo(sid(), groupId_, fileid, item);
    if (rc == kSyncFileNotFound) return rc;  // gone since: its deletion is a change of its own
    if (rc != kSyncOk || item.id == kMissingId) {
        // No answer about the item (an error status, no connection, a reply without it):
        // the change is asked for again.
        if (fetchFailed) *fetchFailed = true;
        return rc != kSyncOk ? rc : kSyncInvalidJson;
    }
    if (isOnlineDocument(item.fname)) {
        SYNC_LOG_INFO("File %s ignored", item.fname.c_str());
        return kSyncOk;
    }
    SyncedFile record;
    if (journal(db_.files().findById(item.id, &record)) != kSyncOk) return kSyncSqliteError;
    if (record.id == kMissingId || lastAction == kEventCreate) {
        // Created since the last look (and maybe renamed, moved or updated since): it
        // arrives with its current name and parent.
        return handleServerCreate(item, context);
    }
    if (context) context->startSync(std::u16string());
    if (lastAction == kEventRecover || (lastAction == kEventRename && firstAction == kEventRecover)) {
        return handleServerRecover(item);
    }
    // The item as the service has it now, whatever events brought it there: new bytes
    // are brought in step at the item's place (an unchanged copy moves there first);
    // otherwise only its place changed.
    if (item.ftype != "folder" && item.fsha != record.fsha) return handleServerUpdate(item);
    if (item.parentid != record.parentId) return handleServerMove(item);
    if (item.fname != record.fname) return handleServerRename(item);
    return kSyncOk;
}
