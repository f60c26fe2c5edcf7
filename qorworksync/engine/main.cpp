// qorworksync: the sync engine program, also the COM local server of
// "QorWork.SyncService".

#include "qorworksync/engine/registration.h"

int main(int argc, char** argv) { return engineMain(argc, argv, nullptr); }
