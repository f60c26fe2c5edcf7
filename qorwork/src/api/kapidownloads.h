#pragma once
// The "downloads" group of native APIs.

class KApiHandlerProxy;

class KApiDownloads {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
