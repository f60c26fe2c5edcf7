#pragma once
// The services of the application's add-ons, found when a page calls.

#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/api/kapihost.h"

// The add-on that `getter` reads; null while the application has no add-ons.
template <class Service>
KApiService<Service> KHostAddon(Service* (KAddons::*getter)() const) {
    return [getter]() -> Service* {
        KApiHost* host = KApiHost::Instance();
        return host && host->Addons() ? (host->Addons()->*getter)() : nullptr;
    };
}
