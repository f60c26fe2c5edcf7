#pragma once
// Where the page-query bridge meets the browsers: the router settings shared by the page
// side and the browser side, and the browser-side router with both query handlers.

#include <memory>

#include "platform/browser/message_router.h"

class KQueryBridge {
public:
    // Query function "nimboQuery", cancel function "nimboQueryCancel".
    static qor::browser::MessageRouterConfig RouterConfig();

    // A browser-side router holding the invoke and the listener handler (each when given).
    // The browser handler keeps one and calls onAfterCreated, onBeforeBrowse (main frame,
    // new document), onRenderProcessTerminated and onBeforeClose for each browser.
    static std::shared_ptr<qor::browser::BrowserMessageRouter> CreateBrowserRouter(
        std::shared_ptr<qor::browser::QueryHandler> invoke, std::shared_ptr<qor::browser::QueryHandler> listener = {});
};
