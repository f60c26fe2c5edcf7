#include "qorwork/src/api/kapisettings.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiSettings::Register(KApiHandlerProxy*) {}
