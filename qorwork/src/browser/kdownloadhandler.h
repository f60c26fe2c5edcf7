#pragma once
// KDownloadHandler: hands the engine's download callbacks to the download manager. Without
// a manager a download does not start (the engine cancels what nobody accepts).

#include "platform/browser/browser_host.h"

class KDownloadHandler : public qor::browser::DownloadHandler {
public:
    // What the add-ons' download manager offers the handler.
    class Manager {
    public:
        virtual ~Manager() = default;
        virtual void OnBeforeDownload(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                                      const QString& suggestedName,
                                      const std::function<void(const QString& path)>& accept) = 0;
        virtual void OnDownloadUpdated(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                                       const std::function<void(const QString& action)>& control) = 0;
    };

    // The process's download manager, or null; set by its owner on the Qt main thread.
    static void SetManager(Manager* manager);
    static Manager* GetManager();

    void onBeforeDownload(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                          const QString& suggestedName, const std::function<void(const QString& path)>& accept) override;
    void onDownloadUpdated(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                           const std::function<void(const QString& action)>& control) override;
};
