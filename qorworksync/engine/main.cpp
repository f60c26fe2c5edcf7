// qorworksync: the sync engine program, also the COM local server of
// "QorWork.SyncService".

#include <string>

#include "qorworksync/engine/registration.h"

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    switch (parseCommandLine(commandLine)) {
    case EngineCommand::Register:
        registerServer();
        break;
    case EngineCommand::Unregister:
        unregisterServer();
        break;
    case EngineCommand::Run:
        runEngine();
        break;
    }
    return 0;
}
