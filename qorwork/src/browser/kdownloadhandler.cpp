/*
 * Forwards download callbacks to one process-wide manager held in an atomic pointer. The pointer
 * does not own the manager, so the owner has to clear it before the manager is destroyed.
 */
#include "qorwork/src/browser/kdownloadhandler.h"

#include <atomic>

namespace {

std::atomic<KDownloadHandler::Manager*> gManager{nullptr};

}  // namespace

void KDownloadHandler::SetManager(Manager* manager) { gManager = manager; }

KDownloadHandler::Manager* KDownloadHandler::GetManager() { return gManager; }

void KDownloadHandler::onBeforeDownload(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                                        const QString& suggestedName,
                                        const std::function<void(const QString& path)>& accept) {
    // The pointer is read once into a local, so the null test and the call use the same value even
    // if SetManager runs in between.
    if (Manager* manager = gManager) manager->OnBeforeDownload(browser, item, suggestedName, accept);
}

void KDownloadHandler::onDownloadUpdated(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                                         const std::function<void(const QString& action)>& control) {
    if (Manager* manager = gManager) manager->OnDownloadUpdated(browser, item, control);
}
