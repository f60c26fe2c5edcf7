/*
 * Builds a browser's message router, naming the JavaScript functions pages call and attaching the
 * context's query handlers.
 */
#include "qorwork/src/api/kquerybridge.h"

#include "qorwork/src/api/kinvokequeryhandler.h"
#include "qorwork/src/api/klistenerqueryhandler.h"
#include "qorwork/src/context/kcontext.h"

qor::browser::MessageRouterConfig KQueryBridge::RouterConfig() {
    qor::browser::MessageRouterConfig config;
    config.jsQueryFunction = QStringLiteral("nimboQuery");
    config.jsCancelFunction = QStringLiteral("nimboQueryCancel");
    return config;
}

std::shared_ptr<qor::browser::BrowserMessageRouter> KQueryBridge::CreateBrowserRouter(KContext* context) {
    auto router = qor::browser::BrowserMessageRouter::create(RouterConfig());
    // A null context, or one whose handlers do not exist yet, still yields a router, just without
    // those handlers.
    if (context) {
        if (auto invoke = context->InvokeHandler()) router->addHandler(invoke);
        if (auto listener = context->ListenerHandler()) router->addHandler(listener);
    }
    return router;
}
