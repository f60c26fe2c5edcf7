#pragma once
// The "globalshortcut" group of native APIs.

class KApiHandlerProxy;

class KApiGlobalShortcut {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
