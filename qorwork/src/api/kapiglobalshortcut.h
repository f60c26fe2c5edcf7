#pragma once
// The "globalshortcut" group of native APIs: system-wide hot keys (KGlobalShortcut).
//   globalshortcut.isRegistered  {"key"} -> {"registered": bool}, 0
//   globalshortcut.register      {"key"} -> {"key_id": the key taken}, 0; 1 with "" when not taken
//   globalshortcut.unregister    {"key"} -> 0
//   globalshortcut.unregisterAll         -> 0
// A pressed key reaches the pages as the event "GlobalShortcut.<key_id>".

#include "qorwork/src/api/kapiservice.h"

class KApiHandlerProxy;
class KGlobalShortcut;

class KApiGlobalShortcut {
public:
    // Creates every API object of the group and adds it to `proxy`; the objects call
    // `service`, the context's add-on when none is given.
    static void Register(KApiHandlerProxy* proxy, KApiService<KGlobalShortcut> service = nullptr);
};
