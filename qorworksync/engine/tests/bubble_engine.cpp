// The engine with a stand-in sync thread for the cross-process tests: once a session is
// known it runs one cycle that only announces itself (start bubble, then finish
// bubble) and then waits to be stopped.

#include "qorworksync/engine/registration.h"

namespace {

void announceOneCycle(SyncApplication& app) {
    while (app.sessionId().empty()) {
        if (app.waitUnlessStopped(std::chrono::milliseconds(10))) return;
    }
    AppSyncContext cycle(app);
    cycle.startSync(u"group");
    cycle.finishSync(u"group");
    app.postBubble(SyncApplication::kMsgSyncFinished);
    while (!app.waitUnlessStopped(std::chrono::hours(1))) {
    }
}

}  // namespace

int main(int argc, char** argv) { return engineMain(argc, argv, announceOneCycle); }
