#pragma once
// Local change routing: the watcher's queued changes condensed to one change per path,
// sorted by group folder and handed to that folder's synchroniser.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qorworksync/src/change_entry.h"
#include "qorworksync/src/sync/sync_host.h"

struct LocalChange {
    uint32_t firstAction = 0;  // 1 added, 2 removed, 3 modified, 4 renamed
    uint32_t lastAction = 0;
    std::u16string path;     // relative to the data root when first seen
    std::u16string newPath;  // current path relative to the data root
    int64_t time = 0;        // newest entry time seen
    int64_t firstTime = 0;   // time of the first entry
    uint32_t actions = 0;    // bit (1 << action) of every action condensed into it
};

// A change within this many seconds of the time the engine noted its own write of the
// path (addWatchIgnoredFile), to a file that still matches its record, is that write.
// A folder the engine made is its own when the change began as its "added" within the
// window and was only added or modified since: writing into a folder changes its time,
// and what is written into it comes as changes of its own.
constexpr int64_t kOwnWriteWindowSeconds = 4;

// Whether a rename (its old-name and new-name entries) is a move the engine made itself.
using OwnMoveTest = std::function<bool(const ChangeEntry& from, const ChangeEntry& to)>;

// Condenses the entries (queue order) into the map keyed by the current path. A
// rename carries every pending change below the renamed path (at any depth) to the
// new path; a removal marks every pending change below it removed. A move the engine
// made itself (`ownMove`) is no change: what was pending at and below its old path
// continues at the new one as if made there, and a later rename starts from there.
void analyzeLocalChanges(const std::vector<ChangeEntry>& entries,
                         std::map<std::u16string, LocalChange>& changes,
                         const OwnMoveTest& ownMove = OwnMoveTest());

// Routes the condensed changes to their group folders' local change handlers: new,
// changed, removed, renamed and moved files and folders reach the server at once.
void processLocalChanges(SyncHost& host, const std::vector<ChangeEntry>& entries,
                         AppSyncContext& context);
