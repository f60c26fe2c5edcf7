#include "qorwork/src/api/kapibrowserwindow.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiBrowserWindow::Register(KApiHandlerProxy*) {}
