/*
 * Routes the page's download calls to either the browser's download manager or the cloud-task
 * service. RegisterWith wraps each piece of work so that both services are resolved when the call
 * arrives, and either may then be null. The sign of "id" picks the side for calls about one
 * download, through byId or the same test in cancel. Starting downloads and opening the default
 * folder need the manager alone, while erase goes to both.
 */
#include "qorwork/src/api/kapidownloads.h"

#include <QJsonArray>

#include "qorwork/src/addons/downloadmanager/kdownloadmanager.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/nimbokit/knimbokit.h"
#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/api/kapihost.h"

namespace {

// The work of one API of the group, with the services found at call time; it gives the
// code and may add keys to the result.
using Work = std::function<int(KDownloadManager*, KNimboKit*, const QJsonObject&, QJsonObject*)>;

// A missing, non-numeric or fractional "id" reads as 0, so even the string "5" goes to the cloud
// side.
int idOf(const QJsonObject& args) { return args.value(QStringLiteral("id")).toInt(0); }

// An operation on one download: the browser download with an id above 0, else the cloud task.
using ById = int (KDownloadManager::*)(int);
using KitById = long (KNimboKit::*)(long);

// The two method pointers are copied into the returned function, which outlives this call and
// serves each later one.
Work byId(ById browser, KitById cloud) {
    return [browser, cloud](KDownloadManager* manager, KNimboKit* kit, const QJsonObject& args, QJsonObject*) {
        const int id = idOf(args);
        // An id of 7 goes to the manager and -7 to the cloud service, sign unchanged. A missing
        // service gets its own side's error code; there is no fallback to the other side.
        if (id > 0) return manager ? (manager->*browser)(id) : int(E_API_DOWNLOADS_IDNotExist);
        return kit ? int((kit->*cloud)(id)) : int(E_API_NIMBOKIT_InitFailed);
    };
}

}  // namespace

void KApiDownloads::Register(KApiHandlerProxy* proxy) {
    RegisterWith(
        proxy,
        [] {
            KApiHost* host = KApiHost::Instance();
            return host && host->Addons() ? host->Addons()->DownloadManager() : nullptr;
        },
        [] {
            KApiHost* host = KApiHost::Instance();
            return host && host->Addons() ? host->Addons()->NimboKit() : nullptr;
        });
}

void KApiDownloads::RegisterWith(KApiHandlerProxy* proxy, ManagerResolver manager, KitResolver kit) {
    auto add = [&](const char* name, Work work) {
        // The resolvers are captured by copy because the registered function lives on after
        // RegisterWith returns; the outer lambda can use references as it runs only within it.
        KApiFunction::Add(proxy, name,
                          [manager, kit, work = std::move(work)](const QJsonObject& args, int, QJsonObject* result) {
                              return work(manager ? manager() : nullptr, kit ? kit() : nullptr, args, result);
                          });
    };
    add("downloads.batchDownload", [](KDownloadManager* m, KNimboKit*, const QJsonObject& args, QJsonObject* result) {
        if (!m) return int(E_API_UNKNOWN);
        int batchId = 0;
        const int code =
            m->BatchDownload(args.value("download_path").toString(), args.value("tasks").toArray(), &batchId);
        // The batch id is given only with code 0; on failure the page sees the code alone.
        if (code == 0) result->insert("batch_id", batchId);
        return code;
    });
    // Written out rather than built with byId because the cloud service's Cancel takes the whole
    // argument object, not an id.
    add("downloads.cancel", [](KDownloadManager* m, KNimboKit* k, const QJsonObject& args, QJsonObject*) {
        if (idOf(args) > 0) return m ? m->Cancel(idOf(args)) : int(E_API_DOWNLOADS_IDNotExist);
        return k ? int(k->Cancel(args)) : int(E_API_NIMBOKIT_InitFailed);
    });
    add("downloads.download", [](KDownloadManager* m, KNimboKit*, const QJsonObject& args, QJsonObject*) {
        if (!m) return int(E_API_UNKNOWN);
        // "saveAs" counts as true unless it is a real JSON false; the string "false" still gives
        // true.
        return m->Download(args.value("url").toString(), args.value("filename").toString(),
                           args.value("saveAs").toBool(true));
    });
    add("downloads.erase", [](KDownloadManager* m, KNimboKit* k, const QJsonObject& args, QJsonObject*) {
        // Both services are asked whatever the arguments say. The answer carries the manager's
        // code, or 0 without a manager; the cloud service's result is not passed on.
        const int code = m ? m->Erase(args) : 0;
        if (k) {
            QJsonObject copy = args;
            // Insert replaces a "type" the page gave, and the copy keeps that change away from the
            // original arguments.
            copy.insert("type", 0);
            k->Erase(copy);
        }
        return code;
    });
    add("downloads.open", byId(&KDownloadManager::Open, &KNimboKit::Open));
    add("downloads.pause", byId(&KDownloadManager::Pause, &KNimboKit::Pause));
    add("downloads.removeFile", byId(&KDownloadManager::RemoveFile, &KNimboKit::RemoveFile));
    add("downloads.resume", byId(&KDownloadManager::Resume, &KNimboKit::Resume));
    add("downloads.show", byId(&KDownloadManager::Show, &KNimboKit::Show));
    add("downloads.search",
        [](KDownloadManager*, KNimboKit*, const QJsonObject&, QJsonObject*) { return int(E_API_NOTIMPL); });
    add("downloads.showDefaultFolder", [](KDownloadManager* m, KNimboKit*, const QJsonObject&, QJsonObject*) {
        return m ? m->ShowDefaultFolder() : int(E_API_UNKNOWN);
    });
}
