#pragma once
// KDownloadManager: runs the client's browser downloads: downloads a page starts by URL,
// batch downloads of cloud files into a chosen folder, and downloads a page triggers by
// itself (a link). It decides where each file goes (the save dialog or the default
// folder), lets at most two run at a time, moves a finished file from its partial name to
// its final name, and reports every change as "DownloadUpdated" (the item's JSON) and
// "DownloadErased" ({"id"}) through DownloadEvent, which its owner raises to every page.
//
// Names from pages and from the server become one file-name component inside the chosen
// folder; a batch file's folder path never leads out of the batch folder.
//
// Threads: page requests and the engine's callbacks on the Qt main thread, queue wakes and
// batch creation on the global thread pool. Locks, when several are held, are taken in
// the order item, queue, batch, engine.

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <list>

#include "qorwork/src/addons/downloadmanager/kdownloaditem.h"
#include "qorwork/src/browser/kdownloadhandler.h"

class KConfigs;
class KNetwork;
class KSettings;

class KDownloadManager : public QObject, public KDownloadHandler::Manager {
    Q_OBJECT
public:
    // Downloads that run at once; the others wait in the queue.
    static constexpr int kMaxActive = 2;

    KDownloadManager(KConfigs* configs, KSettings* settings, KNetwork* network, QObject* parent = nullptr);
    ~KDownloadManager() override;

    // 0, with the new batch's id in *batchId; -2 for an empty folder or array. The items
    // are created on the thread pool.
    int BatchDownload(const QString& folder, const QJsonArray& files, int* batchId);
    // 0; -2 for an empty URL. `fileName` (one component) replaces the suggested name.
    int Download(const QString& url, const QString& fileName, bool saveAs);
    // 0, or 2001 for an id that is not there.
    int Cancel(int id);
    int Pause(int id);
    int Resume(int id);
    int RemoveFile(int id);
    int Open(int id);
    int Show(int id);
    // {} erases every item, {"id": n} one, {"state": s} those in that state. 0.
    int Erase(const QJsonObject& args);
    int ShowDefaultFolder();

    void OnBeforeDownload(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                          const QString& suggestedName,
                          const std::function<void(const QString& path)>& accept) override;
    void OnDownloadUpdated(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                           const std::function<void(const QString& action)>& control) override;

    // The first of `path`, "base (1).ext", "base (2).ext", ... from *counter on for which
    // neither the file nor its ".crdownload" exists; *counter moves past the one returned.
    static QString UniqueFilePath(const QString& path, int* counter);
    // The save dialog for `fileName`, starting in the last folder saved to; empty when
    // cancelled.
    QString ShowSaveDialog(const QString& fileName);
    // Shows `path` in the file manager: a file's folder, or the folder itself.
    static void RevealInExplorer(const QString& path);
    // One file-name component made of a name a page or the server gave; empty when
    // nothing usable is left.
    static QString SafeFileName(const QString& name);

    // Who starts a download by URL (Download, batch items): the main window's browser
    // unless set.
    void SetDownloadStarter(std::function<void(const QUrl&)> starter) { starter_ = std::move(starter); }

signals:
    void DownloadEvent(const QString& name, const QJsonObject& payload);

private:
    using Item = QSharedPointer<KDownloadItem>;

    void _AddBatchDownloadTasks(int batchId, const QString& folder, const QJsonArray& files);
    void _AddDownloadTask(const Item& item);
    void _WakeDownloadQueueAsync();
    void _WakeDownloadQueue();
    void _DrainQueue();
    QString _UniqueTarget(const QString& wanted);
    QString _BeforeDownloadTarget(const QUrl& url, const QString& suggestedName);
    Item _Find(int id);
    bool _OnBatchBeforeDownload(const qor::browser::DownloadItem& engine,
                                const std::function<void(const QString& path)>& accept);
    void _Emit(const Item& item);
    void _StartByUrl(const QUrl& url);
    QString _CloudHost() const;

    KConfigs* configs_;
    KSettings* settings_;
    KNetwork* network_;
    std::function<void(const QUrl&)> starter_;

    QMutex itemLock_;
    QMap<int, Item> items_;
    QMutex queueLock_;
    std::list<Item> queue_;
    QMutex batchLock_;
    std::list<QSharedPointer<KBatchDownloadItem>> batch_;
    QMutex engineLock_;
    QMap<qint64, Item> engine_;
    QMutex requestLock_;
    QMap<QString, QPair<QString, bool>> requests_;

    std::atomic<int> active_{0};
    std::atomic<int> itemCounter_{0};
    std::atomic<int> batchCounter_{0};
    QMutex wakeLock_;
    std::atomic<bool> wakePending_{false};
};
