#pragma once
// Reconciliation: from what the server holds, what the group folder holds and what the
// folder database recorded at the last sync, the list of actions that brings both
// sides in step. A pure function: no I/O, tested with tables.
//
// Rules that keep user data:
//   - A local copy is "unchanged" when its last-write time equals the record's
//     localSyncedDate and the record is not waiting for an upload. Only unchanged
//     copies are replaced, moved or deleted for a server-side change.
//   - A local copy that changed while the server's changed too is kept under a
//     conflict name before the server's version comes down.
//   - A server item is deleted only for a record whose local copy is gone while the
//     server item is still the recorded version.
//   - Records match server items by `id`, never by `fileid`.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qorworksync/include/qorworksync/cloud_records.h"
#include "qorworksync/src/db/synced_file.h"
#include "qorworksync/src/sync/discovery.h"

enum class SyncActionKind {
    MoveLocal,          // the server moved or renamed an item: move the unchanged local copy
    MoveAsideLocal,     // a local item stands where the server has one of the other kind
    MakeLocalFolder,    // a server folder is missing locally
    RecordFolder,       // a folder exists on both sides without a record
    Download,           // the server's file replaces a missing or unchanged local copy
    CompareOrKeepBoth,  // both sides hold a file the record does not vouch for: equal bytes
                        // are recorded; otherwise the local one moves to a conflict name
                        // and the server's comes down
    MakeServerFolder,   // a local folder is missing on the server
    MoveServer,         // a synced item the user moved or renamed unseen (no record at its new
                        // path, its old one empty, its bytes and time those recorded): the
                        // server item follows it
    ReplaceServer,      // the user replaced a synced item by one of the other kind while the
                        // server's stayed as recorded: the old item goes, the new one goes up
    UploadNew,          // a local file is missing on the server
    UploadOver,         // a local copy changed, the server's did not: upload a new version
    DeleteLocal,        // the server deleted the item of an unchanged local copy
    RemoveLocalFolder,  // the server deleted a folder holding nothing the user changed
    DeleteServer,       // the user deleted an unchanged synced copy
    ForgetRecord,       // the record's item is gone on both sides, or superseded
    InStep,             // nothing to do: both sides hold the recorded version
};

const char* syncActionName(SyncActionKind kind);

struct SyncAction {
    SyncActionKind kind;
    bool folder = false;
    // Download, delete or move: the last-write time the local file must still have (it
    // was an unchanged copy when the sides were compared); 0 for a download into a path
    // that was free and must still be.
    bool checkUnchanged = false;
    std::string path;      // relative path the action works on (the target of a move)
    std::string fromPath;  // MoveLocal, MoveServer: the path before the move
    const ListedItem* item = nullptr;  // the server item, when the action has one
    int64_t recordId = qorsync::kMissingId;    // the record the action updates or removes
    uint64_t unchangedTime = 0;
    // InStep, MoveServer, ReplaceServer: the record as the sides were compared
    const ComparedRecord* record = nullptr;
};

struct ReconcileInput {
    std::vector<const ListedItem*> server;  // with their paths below
    // Parallel to server, parents before children: views of text the caller keeps.
    std::vector<std::string_view> serverPaths;
    std::vector<LocalNode> local;
    std::vector<std::string> blockedLocal;  // local paths nothing may be written to
    std::vector<ComparedRecord> records;
    // Server folders holding items that are never synchronised (online documents,
    // names no file may have): deleting the folder on the server would take those too.
    std::vector<std::string> serverKeptFolders;
    // When set, an InStep action it returns false for is left out of the result: a sync
    // of a large tree in step holds no action per item it leaves as it is.
    std::function<bool(const SyncAction&)> keepInStep;
};

// Actions in the order they are to be carried out: local moves, local folders and
// downloads (parents first), server folders, moves, replacements and uploads (parents
// first), local deletions (children first), server deletions, forgotten records.
std::vector<SyncAction> reconcile(const ReconcileInput& input);
