#pragma once
// Native API objects that call one add-on service. The service is looked up each time a
// call runs, so API objects can be registered before the add-ons exist; a call that finds
// no service answers E_API_UNKNOWN.

#include <functional>

#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/api/kapiimpl.h"

template <class Service>
using KApiService = std::function<Service*()>;

// The context's add-on that `getter` reads; null while the context has no add-ons.
template <class Service>
KApiService<Service> KHostAddon(Service* (KAddons::*getter)() const) {
    return [getter]() -> Service* {
        KApiHost* host = KApiHost::Instance();
        return host && host->Addons() ? (host->Addons()->*getter)() : nullptr;
    };
}

template <class Service>
class KApiServiceImpl : public KApiImpl {
public:
    KApiServiceImpl(const QString& name, KApiService<Service> service) : KApiImpl(name), service_(std::move(service)) {}

    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (Service* service = service_()) Run(service, args, browserId, queryId);
        else CallbackResult(browserId, queryId, E_API_UNKNOWN);
    }

protected:
    // Does the call's work with the service; answers as Call must.
    virtual void Run(Service* service, const QJsonObject& args, int browserId, qint64 queryId) = 0;

private:
    KApiService<Service> service_;
};
