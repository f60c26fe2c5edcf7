#include "qorwork/src/api/kapisystray.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiSystray::Register(KApiHandlerProxy*) {}
