#pragma once
// The "dialog" group of native APIs.

class KApiHandlerProxy;

class KApiDialog {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
