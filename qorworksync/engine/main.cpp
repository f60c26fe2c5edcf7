// qorworksync: the sync engine program, also the COM local server of
// "QorWork.SyncService".

#include "qorworksync/engine/registration.h"
#include "qorworksync/src/sync/sync_thread.h"

int main(int argc, char** argv) {
    return engineMain(argc, argv, [](SyncApplication& app) { doSyncThread(app); });
}
