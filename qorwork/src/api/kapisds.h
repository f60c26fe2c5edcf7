#pragma once
// The "sds" group of native APIs.

class KApiHandlerProxy;

class KApiSds {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
