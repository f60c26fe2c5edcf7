#pragma once
// KApiFunction: the one way a native API is declared: its dotted name and the function that
// does a call's work, added to the proxy by its group's Register in the order the group
// lists its APIs. Add takes work that answers at once (the code, and the API's keys in the
// result); AddLater takes work that answers through the API object itself, now or later,
// from any thread, exactly once (or never, where the API says so). Services are found when
// a page calls (KApiService), so APIs can be registered before the services exist.

#include <QJsonObject>
#include <QString>

#include <functional>

#include "qorwork/src/api/kapiimpl.h"

class KApiHandlerProxy;

// Finds a service when a page calls; null when the client has none.
template <class Service>
using KApiService = std::function<Service*()>;

class KApiFunction : public KApiImpl {
public:
    // Answers the call (browserId, queryId) through `api`.
    using Work = std::function<void(KApiImpl& api, const QJsonObject& args, int browserId, qint64 queryId)>;
    // The call's code; keys for the answer go into `result`.
    using Answer = std::function<int(const QJsonObject& args, int browserId, QJsonObject* result)>;

    KApiFunction(const QString& name, Work work);

    void Call(const QString& name, const QJsonObject& args, int browserId, qint64 queryId) override;

    static void Add(KApiHandlerProxy* proxy, const char* name, Answer answer);
    static void AddLater(KApiHandlerProxy* proxy, const char* name, Work work);

    // Work with the service `service` finds; without one the call answers `missing`.
    template <class Service>
    static Answer With(KApiService<Service> service, int missing,
                       std::function<int(Service& service, const QJsonObject& args, QJsonObject* result)> work) {
        return [service = std::move(service), missing, work = std::move(work)](const QJsonObject& args, int,
                                                                               QJsonObject* result) {
            Service* found = service ? service() : nullptr;
            return found ? work(*found, args, result) : missing;
        };
    }

private:
    const Work work_;
};
