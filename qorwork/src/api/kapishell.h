#pragma once
// The "shell" group of native APIs: links opened outside the client (KShell).
//   shell.openExternal {"url": text} -> 0 opened; 1 not opened (refused scheme included);
//                                       -2 when "url" is missing or not a text

#include "qorwork/src/api/kapiservice.h"

class KApiHandlerProxy;
class KShell;

class KApiShell {
public:
    // Creates every API object of the group and adds it to `proxy`; the objects call
    // `service`, the context's add-on when none is given.
    static void Register(KApiHandlerProxy* proxy, KApiService<KShell> service = nullptr);
};
