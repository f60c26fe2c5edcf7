#pragma once
// The "screenshot" group of native APIs.

class KApiHandlerProxy;

class KApiScreenshot {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
