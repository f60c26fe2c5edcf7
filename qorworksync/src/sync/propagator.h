#pragma once
// Propagator: carries out, in their order, the actions that reconciliation decided for
// one group folder: local folders, moves and deletions, transfers, server deletions and
// record writes. It decides nothing of its own; a step whose path is no longer as the
// decision saw it fails, and the next sync decides again.

#include <cstdint>
#include <string>
#include <vector>

#include "qorworksync/src/sync/discovery.h"
#include "qorworksync/src/sync/reconcile.h"
#include "qorworksync/src/sync/sync_controller.h"

class Propagator {
public:
    explicit Propagator(SyncController& controller) : c_(controller) {}

    // Every action, the others going on after a failure; the first failure is the
    // result. What a failure leaves that only a full sync finishes is marked on the
    // controller (leftWorkUndone).
    [[nodiscard]] int propagate(FullSyncSnapshot& snapshot, const std::vector<SyncAction>& actions,
                                AppSyncContext* context);

private:
    [[nodiscard]] int carryOut(FullSyncSnapshot& snapshot, const SyncAction& action, AppSyncContext* context);
    [[nodiscard]] int makeLocalFolder(const SyncAction& action);
    [[nodiscard]] int moveLocal(const SyncAction& action);
    [[nodiscard]] int makeServerFolder(FullSyncSnapshot& snapshot, const SyncAction& action);
    // The action's record in full, as the database holds it now: kLeftForNextRound when it
    // is gone or no longer the one the sides were compared with.
    [[nodiscard]] int recordAsCompared(const SyncAction& action, SyncedFile* row);
    // The server item follows the user's unseen move; its records follow the server.
    [[nodiscard]] int moveServer(FullSyncSnapshot& snapshot, const SyncAction& action);
    // The server's unchanged item of the other kind goes, then the user's item goes up.
    [[nodiscard]] int replaceServer(FullSyncSnapshot& snapshot, const SyncAction& action);
    // Equal bytes are recorded; otherwise the local file moves to a conflict name and the
    // server's file comes down.
    [[nodiscard]] int compareOrKeepBoth(const SyncAction& action);
    [[nodiscard]] int keepBoth(const qorsync::CloudFile& item, const std::u16string& path);
    [[nodiscard]] int deleteLocal(const SyncAction& action);
    [[nodiscard]] int deleteServer(FullSyncSnapshot& snapshot, const SyncAction& action);
    [[nodiscard]] int uploadOver(const SyncAction& action);
    // Whether an item read now is still the listed one: same place and name, and for a
    // file the same version.
    static bool sameAsListed(const ListedItem& listed, const qorsync::CloudFile& now);
    // The server read again before a destructive step: 0 when the item (for a folder, with
    // everything below it) is as listed; kSyncFileNotFound when it is gone; the read's
    // failure; or, when it changed, a result that leaves the step to the next round.
    [[nodiscard]] int serverItemAsListed(const ListedItem& listed);
    // The listed item as the server has it now: 0 with *now; kSyncFileNotFound when it is
    // gone or marked deleted; otherwise the read's failure.
    [[nodiscard]] int readAgain(const ListedItem& listed, qorsync::CloudFile* now);
    [[nodiscard]] int serverSubtreeAsListed(const FullSyncSnapshot& snapshot, const ListedItem& folder);
    int leftForNextRound();
    [[nodiscard]] int uploadNew(FullSyncSnapshot& snapshot, const SyncAction& action);
    // The server id of a relative folder path in the snapshot (0 for the root), or
    // kMissingId.
    int64_t serverFolderId(const FullSyncSnapshot& snapshot, const std::string& relativeFolder) const;

    SyncController& c_;  // the group's controller: its host, database, transfers and record writes
};

// An in-step item whose record no longer names it as the server does (renamed or moved
// with its copy): its record is rewritten.
bool recordOutdated(const SyncAction& action);
