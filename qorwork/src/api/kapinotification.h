#pragma once
// The "notification" group of native APIs.

class KApiHandlerProxy;

class KApiNotification {
public:
    // Creates every API object of the group and adds it to `proxy`.
    static void Register(KApiHandlerProxy* proxy);
};
