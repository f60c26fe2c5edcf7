#include "qorwork/src/api/kapidownloads.h"

#include <QJsonArray>

#include "qorwork/src/addons/downloadmanager/kdownloadmanager.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/nimbokit/knimbokit.h"
#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/api/kapiimpl.h"

namespace {

// One API of the group: `work` runs with the services found at call time and gives the
// code; it may add keys to the result.
class KApiDownloadsCall : public KApiImpl {
public:
    using Work = std::function<int(KDownloadManager*, KNimboKit*, const QJsonObject&, QJsonObject*)>;
    KApiDownloadsCall(const QString& name, KApiDownloads::ManagerResolver manager, KApiDownloads::KitResolver kit,
                      Work work)
        : KApiImpl(name), manager_(std::move(manager)), kit_(std::move(kit)), work_(std::move(work)) {}

    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        QJsonObject result;
        const int code = work_(manager_ ? manager_() : nullptr, kit_ ? kit_() : nullptr, args, &result);
        CallbackResult(browserId, queryId, code, result);
    }

private:
    KApiDownloads::ManagerResolver manager_;
    KApiDownloads::KitResolver kit_;
    Work work_;
};

int idOf(const QJsonObject& args) { return args.value(QStringLiteral("id")).toInt(0); }

// An operation on one download: the browser download with an id above 0, else the cloud task.
using ById = int (KDownloadManager::*)(int);
using KitById = long (KNimboKit::*)(long);

KApiDownloadsCall::Work byId(ById browser, KitById cloud) {
    return [browser, cloud](KDownloadManager* manager, KNimboKit* kit, const QJsonObject& args, QJsonObject*) {
        const int id = idOf(args);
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
    auto add = [&](const char* name, KApiDownloadsCall::Work work) {
        proxy->Register(new KApiDownloadsCall(QString::fromLatin1(name), manager, kit, std::move(work)));
    };
    add("downloads.batchDownload", [](KDownloadManager* m, KNimboKit*, const QJsonObject& args, QJsonObject* result) {
        if (!m) return int(E_API_UNKNOWN);
        int batchId = 0;
        const int code = m->BatchDownload(args.value("download_path").toString(), args.value("tasks").toArray(), &batchId);
        if (code == 0) result->insert("batch_id", batchId);
        return code;
    });
    add("downloads.cancel", [](KDownloadManager* m, KNimboKit* k, const QJsonObject& args, QJsonObject*) {
        if (idOf(args) > 0) return m ? m->Cancel(idOf(args)) : int(E_API_DOWNLOADS_IDNotExist);
        return k ? int(k->Cancel(args)) : int(E_API_NIMBOKIT_InitFailed);
    });
    add("downloads.download", [](KDownloadManager* m, KNimboKit*, const QJsonObject& args, QJsonObject*) {
        if (!m) return int(E_API_UNKNOWN);
        return m->Download(args.value("url").toString(), args.value("filename").toString(),
                           args.value("saveAs").toBool(true));
    });
    add("downloads.erase", [](KDownloadManager* m, KNimboKit* k, const QJsonObject& args, QJsonObject*) {
        const int code = m ? m->Erase(args) : 0;
        if (k) {
            QJsonObject copy = args;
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
    add("downloads.search", [](KDownloadManager*, KNimboKit*, const QJsonObject&, QJsonObject*) {
        return int(E_API_NOTIMPL);
    });
    add("downloads.showDefaultFolder", [](KDownloadManager* m, KNimboKit*, const QJsonObject&, QJsonObject*) {
        return m ? m->ShowDefaultFolder() : int(E_API_UNKNOWN);
    });
}
