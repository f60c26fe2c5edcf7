#pragma once
// The "browserWindow" group of native APIs.

class KApiHandlerProxy;

class KApiBrowserWindow {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
