#include "qorwork/src/api/kapinotification.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiNotification::Register(KApiHandlerProxy*) {}
