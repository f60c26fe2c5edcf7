// qorwork: the desktop client.

#include "qorwork/src/app/kstartup.h"

int main(int argc, char** argv) { return KStartup::Run(argc, argv); }
