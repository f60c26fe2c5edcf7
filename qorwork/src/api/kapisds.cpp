#include "qorwork/src/api/kapisds.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiSds::Register(KApiHandlerProxy*) {}
