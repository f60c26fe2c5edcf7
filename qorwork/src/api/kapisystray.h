#pragma once
// The "systray" group of native APIs.

class KApiHandlerProxy;

class KApiSystray {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
