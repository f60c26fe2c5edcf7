/*
 * Sync settings travel between the pages and the sync-engine client as JSON text. Two small
 * factories build the API functions from KSyncService method pointers, one for methods that take
 * text and one for methods that fill it. Registration is then a table of names and methods, and
 * the service getter is asked at each call.
 */
#include "qorwork/src/api/kapisync.h"

#include <QJsonDocument>

#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"
#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/api/kapihost.h"

namespace {

using Set = long (KSyncService::*)(const QString& json);
using Get = long (KSyncService::*)(QString& json);

// A "set" API: the argument object as JSON text, answered back on success.
KApiFunction::Answer setter(const KApiSync::ServiceGetter& service, Set set) {
    // The answer repeats the page's arguments, not state read back from the engine. With {"path":
    // "/a"} and code 0 the page gets {"path": "/a"}; with another code the result is left as it
    // was.
    return KApiFunction::With<KSyncService>(service, E_API_SYNC_ServiceNotAvailable,
                                            [set](KSyncService& sync, const QJsonObject& args, QJsonObject* result) {
                                                const long code =
                                                    (sync.*set)(QString::fromUtf8(QJsonDocument(args).toJson()));
                                                if (code == 0) *result = args;
                                                // The engine's own code goes to the page, narrowed
                                                // from long to int.
                                                return int(code);
                                            });
}

// A "get" API: the engine's JSON object.
KApiFunction::Answer getter(const KApiSync::ServiceGetter& service, Get get) {
    // The method fills a local text, which is parsed here so that the page receives an object and
    // not a string of JSON.
    return KApiFunction::With<KSyncService>(service, E_API_SYNC_ServiceNotAvailable,
                                            [get](KSyncService& sync, const QJsonObject&, QJsonObject* result) {
                                                QString text;
                                                const long code = (sync.*get)(text);
                                                const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
                                                // Both conditions matter: an error code discards
                                                // whatever text was filled in, and success with an
                                                // array or broken JSON leaves the result untouched
                                                // while still answering 0.
                                                if (code == 0 && doc.isObject()) *result = doc.object();
                                                return int(code);
                                            });
}

}  // namespace

void KApiSync::Register(KApiHandlerProxy* proxy) {
    // Evaluated when a page calls, so the add-ons may be created after registration; a null answer
    // leads to the service-not-available code.
    Register(proxy, [] {
        const KApiHost* host = KApiHost::Instance();
        return host && host->Addons() ? host->Addons()->SyncService() : nullptr;
    });
}

void KApiSync::Register(KApiHandlerProxy* proxy, ServiceGetter service) {
    // Setters and getters differ in whether the method takes a const QString& or a QString&, so
    // pairing a method with the wrong factory does not compile.
    KApiFunction::Add(proxy, "sync.addSyncGroup", setter(service, &KSyncService::AddSyncGroup));
    KApiFunction::Add(proxy, "sync.removeSyncGroup", setter(service, &KSyncService::RemoveSyncGroup));
    KApiFunction::Add(proxy, "sync.setSync", setter(service, &KSyncService::SetSync));
    KApiFunction::Add(proxy, "sync.setSyncLocation", setter(service, &KSyncService::SetSyncLocation));
    KApiFunction::Add(proxy, "sync.getSync", getter(service, &KSyncService::GetSync));
    KApiFunction::Add(proxy, "sync.getSyncGroups", getter(service, &KSyncService::GetSyncGroups));
    KApiFunction::Add(proxy, "sync.getSyncLocation", getter(service, &KSyncService::GetSyncLocation));
}
