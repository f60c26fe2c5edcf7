#pragma once
// The sync thread's body: waits for a session, learns the user, brings the group
// folders under the data root in line with the configured groups, syncs every group,
// applies the settled local changes and sleeps for the interval; every wait ends at
// once when the host asks the thread to stop.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qorworksync/src/sync/sync_host.h"

// One group folder known in a cycle.
struct GroupFolder {
    std::u16string name;  // the folder's last component
    std::u16string path;  // full path; empty while the group has no local folder
    int64_t groupId = 0;
    std::string serverName;    // the group's name from the server, entities decoded
    std::u16string wantedName;  // the name the folder must have
    bool sync = false;         // configured and known to the server
    bool needsFullSync = false;
    bool renamed = false;
};

// Runs until the host asks it to stop.
void doSyncThread(SyncHost& host);

// The group folders of this cycle: kSyncInvalidSid without a session, 0 with none
// configured, kSyncHttpError when no configured group's record could be fetched, else 0.
// Creates the folder of a new group with its database bound to the group (an empty
// folder already there with no group's database is taken) and renames one whose group
// was renamed on the server. Only folders whose database exists are probed for their
// group; a name from the server that cannot be one folder name gets no folder.
[[nodiscard]] int syncGroupList(SyncHost& host, std::vector<GroupFolder>& out);

// A full sync of every group (thread start, new session or data root). The group
// list's result: the groups it missed are synced fully by the cycle.
int startSyncAll(SyncHost& host);

// "&amp;" -> "&", then "&#37;" -> "%".
std::string decodeGroupName(std::string name);
