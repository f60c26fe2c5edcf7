#include "qorwork/src/api/kapiqorgate.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiQorgate::Register(KApiHandlerProxy*) {}
