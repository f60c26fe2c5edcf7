#pragma once
// The "session" group of native APIs.

class KApiHandlerProxy;

class KApiSession {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
