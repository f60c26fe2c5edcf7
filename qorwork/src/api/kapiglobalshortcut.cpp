#include "qorwork/src/api/kapiglobalshortcut.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiGlobalShortcut::Register(KApiHandlerProxy*) {}
