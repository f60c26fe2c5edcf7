#pragma once
// The "extensions.Qorgate" group of native APIs: the login hooks. Each hands its whole
// argument object, as indented JSON text, to the hook of its name and answers the hook's
// result with what the hook left in the text parsed as a JSON object ({} when it is not
// one); KLoginHook::kHookMissing without the library, the hook or a login-hook caller.

#include <functional>

class KApiHandlerProxy;
class KLoginHook;

class KApiQorgate {
public:
    using HookGetter = std::function<KLoginHook*()>;

    // Creates every API object of the group and adds it to `proxy`; they use the
    // context's login-hook caller.
    static void Register(KApiHandlerProxy* proxy);
    // The same, served by the caller `hook` answers (null: none).
    static void Register(KApiHandlerProxy* proxy, HookGetter hook);
};
