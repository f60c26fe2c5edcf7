#pragma once
// The "sync" group of native APIs: the page's sync settings, handed to the sync-engine
// client. A "set" API passes its argument object as JSON text and answers it back on
// success; a "get" API answers the engine's JSON object. Without a sync-engine client
// every API answers E_API_SYNC_ServiceNotAvailable.

#include <functional>

class KApiHandlerProxy;
class KSyncService;

class KApiSync {
public:
    using ServiceGetter = std::function<KSyncService*()>;

    // Creates every API object of the group and adds it to `proxy`; they use the
    // context's sync-engine client.
    static void Register(KApiHandlerProxy* proxy);
    // The same, served by the client `service` answers (null: none).
    static void Register(KApiHandlerProxy* proxy, ServiceGetter service);
};
