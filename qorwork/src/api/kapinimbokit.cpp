#include "qorwork/src/api/kapinimbokit.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiNimbokit::Register(KApiHandlerProxy*) {}
