#pragma once
// The "sync" group of native APIs.

class KApiHandlerProxy;

class KApiSync {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
