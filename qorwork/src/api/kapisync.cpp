#include "qorwork/src/api/kapisync.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiSync::Register(KApiHandlerProxy*) {}
