#pragma once
// The group event feed condensed to one change per file, in the order of each file's
// first event.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "qorworksync/include/qorworksync/cloud_records.h"

class SyncController;
class AppSyncContext;

struct ServerChange {
    int64_t fileid = 0;
    int firstAction = qorsync::kEventUnknown;  // the file's first event in the reply
    int lastAction = qorsync::kEventUnknown;   // its last one
    int64_t mtime = 0;                // of its last event
};

class ServerChangeSet {
public:
    // Folds the event into the file's change, or appends a new change.
    void add(const qorsync::GroupEvent& event);
    const std::vector<std::unique_ptr<ServerChange>>& changes() const { return changes_; }
    const ServerChange* find(int64_t fileid) const;

private:
    std::vector<std::unique_ptr<ServerChange>> changes_;
    std::map<int64_t, ServerChange*> byFileId_;
};

void analyze_changes_from_server(const std::vector<qorsync::GroupEvent>& events, ServerChangeSet& changes);
// Hands every change to the controller in the set's order; a failed change does not
// stop the loop, and one whose parent folder has no record yet is handed again after
// the others (a folder the round creates may come later). False when an item could not
// be fetched for a reason other than its absence, so that the feed is asked for the
// same changes again. `parentsMissing`, when given, tells whether a parent was still
// missing the second time.
bool apply_changes_from_server(SyncController& controller, ServerChangeSet& changes,
                               AppSyncContext* context, bool* parentsMissing = nullptr);

// The events of a reply not applied before: those after the cursor's second, and of
// that second all but the first `seenAtCursor`.
std::vector<qorsync::GroupEvent> unseenEvents(const std::vector<qorsync::GroupEvent>& events,
                                              int64_t cursor, int64_t seenAtCursor);
