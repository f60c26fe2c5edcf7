#pragma once
// The "notification" group of native APIs: desktop notification bubbles (KNotification).
//   notification.show  {"id", "tag", "title", "body", "icon"} -> 0
//   notification.close {"id"}                                 -> 0
// What happens to a bubble reaches the pages as the event "NotificationEvent".

#include "qorwork/src/api/kapiservice.h"

class KApiHandlerProxy;
class KNotification;

class KApiNotification {
public:
    // Creates every API object of the group and adds it to `proxy`; the objects call
    // `service`, the context's add-on when none is given.
    static void Register(KApiHandlerProxy* proxy, KApiService<KNotification> service = nullptr);
};
