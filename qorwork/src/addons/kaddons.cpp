/*
 * Creates the client's add-ons, connects two of them to the page events and destroys them in
 * reverse order. Download and update events go through the KAddonsHost instance and are dropped
 * when there is none.
 */
#include "qorwork/src/addons/kaddons.h"

#include <QJsonObject>

#include "qorwork/src/addons/autoupdater/kautoupdater.h"
#include "qorwork/src/addons/downloadmanager/kdownloadmanager.h"
#include "qorwork/src/addons/extensions/kextensions.h"
#include "qorwork/src/addons/globalshortcut/kglobalshortcut.h"
#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/addons/nimbokit/knimbokit.h"
#include "qorwork/src/addons/notification/knotification.h"
#include "qorwork/src/addons/screenshot/kscreenshot.h"
#include "qorwork/src/addons/sds/ksds.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"
#include "qorwork/src/browser/kdownloadhandler.h"
#include "qorwork/src/common/kshell.h"

KAddons::KAddons(KConfigs* configs, KSettings* settings, KNetwork* network, KCookies* cookies) {
    syncService_ = std::make_unique<KSyncService>();
    screenshot_ = std::make_unique<KScreenshot>();
    sds_ = std::make_unique<KSDS>();
    downloadManager_ = std::make_unique<KDownloadManager>(configs, settings, network);
    // With the manager as context object, an event emitted on a pool thread is queued to the
    // manager's own thread, and the connection ends with the manager.
    QObject::connect(downloadManager_.get(), &KDownloadManager::DownloadEvent, downloadManager_.get(),
                     [](const QString& name, const QJsonObject& payload) {
                         if (KAddonsHost* host = KAddonsHost::Instance()) host->EmitEvent(name, -1, &payload);
                     });
    // Set after the connection, so the engine's callbacks reach a manager whose events are already
    // forwarded.
    KDownloadHandler::SetManager(downloadManager_.get());
    globalShortcut_ = std::make_unique<KGlobalShortcut>();
    autoUpdater_ = std::make_unique<KAutoUpdater>(configs, settings, network, cookies);
    // Checks report from the thread pool: the event leaves from the Qt main thread.
    QObject::connect(autoUpdater_.get(), &KAutoUpdater::CheckUpdateStatus, autoUpdater_.get(),
                     [](const QJsonObject& payload) {
                         if (KAddonsHost* host = KAddonsHost::Instance()) {
                             host->EmitEvent(QStringLiteral("CheckUpdateStatus"), -1, &payload);
                         }
                     });
    notification_ = std::make_unique<KNotification>();
    shell_ = std::make_unique<KShell>();
    extensions_ = std::make_unique<KExtensions>();
    nimboKit_ = std::make_unique<KNimboKit>();
}

// The explicit resets fix the order whatever the order of the member declarations, so an add-on
// goes before those created earlier.
KAddons::~KAddons() {
    nimboKit_.reset();
    extensions_.reset();
    shell_.reset();
    notification_.reset();
    autoUpdater_.reset();
    globalShortcut_.reset();
    // Cleared first, so that the handler does not keep a pointer to a destroyed manager. The reset
    // that follows may block while the manager's destructor waits for the thread pool.
    KDownloadHandler::SetManager(nullptr);
    downloadManager_.reset();
    sds_.reset();
    screenshot_.reset();
    syncService_.reset();
}
