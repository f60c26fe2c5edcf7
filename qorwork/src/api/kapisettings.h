#pragma once
// The "settings" group of native APIs.

#include <functional>

class KApiHandlerProxy;
class KSyncService;

class KApiSettings {
public:
    using SyncServiceGetter = std::function<KSyncService*()>;

    // Creates every API object of the group and adds it to `proxy`; the sync folder the
    // computer-folder entry bookmarks comes from the context's sync-engine client.
    static void Register(KApiHandlerProxy* proxy);
    // The same, with the sync folder asked of the client `syncService` answers (null: none).
    static void Register(KApiHandlerProxy* proxy, SyncServiceGetter syncService);
};
