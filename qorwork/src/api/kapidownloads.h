#pragma once
// The "downloads" group of native APIs: browser downloads (ids above 0) and, for ids of 0
// or less, the cloud tasks.

#include <functional>

class KApiHandlerProxy;
class KDownloadManager;
class KNimboKit;

class KApiDownloads {
public:
    using ManagerResolver = std::function<KDownloadManager*()>;
    using KitResolver = std::function<KNimboKit*()>;

    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
    // As Register, with the services the resolvers find when a page calls.
    static void RegisterWith(KApiHandlerProxy* proxy, ManagerResolver manager, KitResolver kit);
};
