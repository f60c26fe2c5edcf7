/*
 * Builds the query router for the browser side from the same settings the renderer side uses. Both
 * sides must take their function names from RouterConfig, or page calls would not reach the
 * handlers.
 */
#include "qorwork/src/browser/kquerybridge.h"

qor::browser::MessageRouterConfig KQueryBridge::RouterConfig() {
    qor::browser::MessageRouterConfig config;
    config.jsQueryFunction = QStringLiteral("nimboQuery");
    config.jsCancelFunction = QStringLiteral("nimboQueryCancel");
    return config;
}

std::shared_ptr<qor::browser::BrowserMessageRouter> KQueryBridge::CreateBrowserRouter(
    std::shared_ptr<qor::browser::QueryHandler> invoke, std::shared_ptr<qor::browser::QueryHandler> listener) {
    auto router = qor::browser::BrowserMessageRouter::create(RouterConfig());
    if (invoke) router->addHandler(std::move(invoke));
    if (listener) router->addHandler(std::move(listener));
    return router;
}
