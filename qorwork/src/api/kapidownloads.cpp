#include "qorwork/src/api/kapidownloads.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiDownloads::Register(KApiHandlerProxy*) {}
