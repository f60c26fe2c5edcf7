#pragma once
// The "screenshot" group of native APIs: the screenshot service (KScreenshot).
//   screenshot.getEnable                  -> {"enable": bool}, 0
//   screenshot.setEnable {"enable": bool} -> {"enable": the value set}, 0; -2 without "enable"
//   screenshot.shot {"hideCurWin": bool}  -> {"ok": bool}, 0, once the dialog ends; at once
//                                            with false when no screenshot starts

#include "qorwork/src/api/kapiservice.h"

class KApiHandlerProxy;
class KScreenshot;

class KApiScreenshot {
public:
    // Creates every API object of the group and adds it to `proxy`; the objects call
    // `service`, the context's add-on when none is given.
    static void Register(KApiHandlerProxy* proxy, KApiService<KScreenshot> service = nullptr);
};
