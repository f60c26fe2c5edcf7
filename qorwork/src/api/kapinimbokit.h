#pragma once
// The "nimbokit" group of native APIs: the pages' cloud transfer tasks.

#include <functional>

class KApiHandlerProxy;
class KDownloadManager;
class KNimboKit;

class KApiNimbokit {
public:
    // Finds the cloud-task service when a page calls; null when the client has none.
    using KitResolver = std::function<KNimboKit*()>;
    // Finds the download manager, whose save dialog picks a download's target; null when
    // the client has none.
    using ManagerResolver = std::function<KDownloadManager*()>;

    // Creates every API object of the group and adds it to `proxy`; they reach the
    // client's cloud-task service and download manager.
    static void Register(KApiHandlerProxy* proxy);
    // As Register, with the services the resolvers find when a page calls.
    static void RegisterWith(KApiHandlerProxy* proxy, KitResolver kit, ManagerResolver manager);
};
