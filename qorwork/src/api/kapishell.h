#pragma once
// The "shell" group of native APIs.

class KApiHandlerProxy;

class KApiShell {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
