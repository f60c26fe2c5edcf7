#include "qorwork/src/api/kapiscreenshot.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiScreenshot::Register(KApiHandlerProxy*) {}
