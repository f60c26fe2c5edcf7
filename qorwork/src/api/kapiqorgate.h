#pragma once
// The "extensions.Qorgate" group of native APIs.

class KApiHandlerProxy;

class KApiQorgate {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
