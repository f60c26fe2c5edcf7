#pragma once
// The "settings" group of native APIs.

class KApiHandlerProxy;

class KApiSettings {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
