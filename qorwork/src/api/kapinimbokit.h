#pragma once
// The "nimbokit" group of native APIs.

class KApiHandlerProxy;

class KApiNimbokit {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
