// qorworksync: the sync engine program, also the COM local server of
// "QorWork.SyncService".

#include <malloc.h>

#include "qorworksync/engine/registration.h"
#include "qorworksync/src/sync/sync_thread.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // A full sync of a large tree makes lists of megabytes and frees them. Fixed thresholds
    // give each such block a mapping of its own, returned to the system when it is freed,
    // and trim the heaps' free tops: left to adjust itself, glibc raises both to the largest
    // block freed so far, and the blocks of every later sync stay in the sync thread's
    // heap, the engine as large as the largest of them while it idles.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
    return engineMain(argc, argv, [](SyncApplication& app) { doSyncThread(app); });
}
