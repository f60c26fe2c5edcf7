#include "qorwork/src/api/kapishell.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiShell::Register(KApiHandlerProxy*) {}
