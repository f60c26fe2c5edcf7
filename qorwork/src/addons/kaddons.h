#pragma once
// KAddons: the one holder of the client's services. Created once by KContext and deleted
// with it; services are created in declaration order and deleted in the reverse one.
// Getters hand out the service without its ownership, the same pointer for the
// container's whole life. Qt main thread.

#include <memory>

class KAutoUpdater;
class KConfigs;
class KCookies;
class KDownloadManager;
class KExtensions;
class KGlobalShortcut;
class KNetwork;
class KNimboKit;
class KNotification;
class KSDS;
class KScreenshot;
class KSettings;
class KShell;
class KSyncService;

class KAddons {
public:
    // The download manager and the updater work with the context's configuration,
    // settings, network (and cookies); their events reach every page.
    KAddons(KConfigs* configs, KSettings* settings, KNetwork* network, KCookies* cookies);
    ~KAddons();
    KAddons(const KAddons&) = delete;
    KAddons& operator=(const KAddons&) = delete;

    KSyncService* SyncService() const { return syncService_.get(); }
    KScreenshot* Screenshot() const { return screenshot_.get(); }
    KSDS* SDS() const { return sds_.get(); }
    KDownloadManager* DownloadManager() const { return downloadManager_.get(); }
    KGlobalShortcut* GlobalShortcut() const { return globalShortcut_.get(); }
    KAutoUpdater* AutoUpdater() const { return autoUpdater_.get(); }
    KNotification* Notification() const { return notification_.get(); }
    KShell* Shell() const { return shell_.get(); }
    KExtensions* Extensions() const { return extensions_.get(); }
    KNimboKit* NimboKit() const { return nimboKit_.get(); }

private:
    std::unique_ptr<KSyncService> syncService_;
    std::unique_ptr<KScreenshot> screenshot_;
    std::unique_ptr<KSDS> sds_;
    std::unique_ptr<KDownloadManager> downloadManager_;
    std::unique_ptr<KGlobalShortcut> globalShortcut_;
    std::unique_ptr<KAutoUpdater> autoUpdater_;
    std::unique_ptr<KNotification> notification_;
    std::unique_ptr<KShell> shell_;
    std::unique_ptr<KExtensions> extensions_;
    std::unique_ptr<KNimboKit> nimboKit_;
};
