#pragma once
// The "sds" group of native APIs: security-document conversion (KSDS).
//   sds.convert {"name", "server", "data"} -> {"name", "data", "guid", "macaddress"} when 0;
//                                             the conversion's code otherwise
// "data" is the plain file as Base64, optionally behind a data-URL prefix ("...,"); the
// answer's "data" is the secured file as Base64. The conversion runs on the global
// thread pool, one at a time, and answers from there; the service host is the
// configured one, whatever "server" says.

#include "qorwork/src/api/kapiservice.h"

class KApiHandlerProxy;
class KSDS;

class KApiSds {
public:
    // Creates every API object of the group and adds it to `proxy`; the objects call
    // `service`, the context's add-on when none is given.
    static void Register(KApiHandlerProxy* proxy, KApiService<KSDS> service = nullptr);
};
