#include "qorwork/src/api/kapidialog.h"

#include "qorwork/src/api/kapihandlerproxy.h"

void KApiDialog::Register(KApiHandlerProxy*) {}
