#include "qorwork/src/api/kapisession.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiSession::Register(KApiHandlerProxy*) {}
