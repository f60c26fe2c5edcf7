#pragma once
// The "nimbokit" group of native APIs: the pages' cloud transfer tasks.

#include <functional>

class KApiHandlerProxy;
class KNimboKit;

class KApiNimbokit {
public:
    // Finds the cloud-task service when a page calls; null when the client has none.
    using KitResolver = std::function<KNimboKit*()>;

    // Creates every API object of the group and adds it to `proxy`; they reach the
    // client's cloud-task service.
    static void Register(KApiHandlerProxy* proxy);
    // As Register, with the service `kit` finds.
    static void RegisterWith(KApiHandlerProxy* proxy, KitResolver kit);
};
