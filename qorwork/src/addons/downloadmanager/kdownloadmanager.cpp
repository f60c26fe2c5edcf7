/*
 * Tracks downloads from request to end and limits how many run at once. A new item enters items_
 * and queue_; a wake on the thread pool moves it to engine_, or to batch_ if it is a batch item
 * that still needs its URL. The engine then calls OnBeforeDownload, which pairs a batch item by
 * URL or creates a new item, and OnDownloadUpdated, which frees the place at the end and wakes the
 * queue again. active_ counts the places taken: _DrainQueue raises it, and an ended, erased or
 * late-cancelled download lowers it.
 */
#include "qorwork/src/addons/downloadmanager/kdownloadmanager.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QThreadPool>

#include "platform/shell/shell_exec.h"
#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/common/kapiresult.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kpaths.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxwindowmanager.h"

KDownloadManager::KDownloadManager(KConfigs* configs, KSettings* settings, KNetwork* network, QObject* parent)
    : QObject(parent), configs_(configs), settings_(settings), network_(network) {}

KDownloadManager::~KDownloadManager() {
    // Pool tasks (batch creation, wakes) hold `this`.
    QThreadPool::globalInstance()->waitForDone(KAddonsHost::kPoolWaitMs);
}

// Backslashes become slashes first, so one search finds the last separator of either kind:
// "..\docs/a.txt" gives "a.txt". A name ending in a separator gives an empty one.
QString KDownloadManager::SafeFileName(const QString& name) {
    QString out = name;
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
    out = out.mid(out.lastIndexOf(QLatin1Char('/')) + 1);
    out.remove(QChar(0));
    // Tested after the zero characters are gone, since removing one can leave "..", which names a
    // folder.
    if (out == QLatin1String(".") || out == QLatin1String("..")) out.clear();
    return out;
}

// A caller that rejects a result calls again with the same counter and gets a later name. Only the
// last suffix is split off, so a taken "a.tar.gz" becomes "a.tar (1).gz".
QString KDownloadManager::UniqueFilePath(const QString& path, int* counter) {
    const QFileInfo info(path);
    const QString folder = info.path();
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix();
    const QString extension = suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix;
    QString full;
    do {
        QString candidate = base;
        if (*counter > 0) candidate += QStringLiteral(" (%1)").arg(*counter);
        candidate += extension;
        ++*counter;
        full = folder + QLatin1Char('/') + candidate;
    } while (QFileInfo::exists(full) || QFileInfo::exists(full + QStringLiteral(".crdownload")));
    return QDir::toNativeSeparators(full);
}

// Adds to the disk check the names of waiting and running items, whose files may not exist yet. If
// "a.txt" is free on disk but promised to a queued item, the next round continues with the same
// counter at "a (1).txt". Callers must hold none of the three list locks, as QMutex is not
// recursive by default.
QString KDownloadManager::_UniqueTarget(const QString& wanted) {
    int counter = 0;
    for (;;) {
        const QString candidate = UniqueFilePath(wanted, &counter);
        const QString partial = candidate + QStringLiteral(".crdownload");
        auto clashes = [&](const KDownloadItem& item) {
            const QString name = item.FileName();
            return name == candidate || name == partial || item.PartialPath() == candidate;
        };
        bool taken = false;
        {
            QMutexLocker queue(&queueLock_);
            QMutexLocker batch(&batchLock_);
            QMutexLocker engine(&engineLock_);
            for (const Item& item : queue_) taken = taken || clashes(*item);
            for (const auto& item : batch_) taken = taken || clashes(*item);
            for (const Item& item : engine_) taken = taken || clashes(*item);
        }
        if (!taken) return candidate;
    }
}

QString KDownloadManager::_CloudHost() const {
    const QString host = configs_ ? configs_->ServerConfig(KConfigs::NimboHostKey) : QString();
    if (host.isEmpty() || host.contains(QLatin1String("://"))) return host;
    return QStringLiteral("https://") + host;
}

int KDownloadManager::BatchDownload(const QString& folder, const QJsonArray& files, int* batchId) {
    qInfo() << "KDownloadManager::BatchDownload" << folder << files.size();
    if (folder.isEmpty() || files.isEmpty()) return -2;
    QString target = folder;
    const QString name = configs_ ? configs_->BatchDownloadFolderName() : QString();
    // With the configured name "Cloud", "/data" becomes "/data/Cloud", while "/data/Cloud/" is
    // kept because cleanPath drops the last slash before the test.
    if (!name.isEmpty() && !QDir::cleanPath(target).endsWith(name)) target += QLatin1Char('/') + name;
    const int id = ++batchCounter_;
    if (batchId) *batchId = id;
    QThreadPool::globalInstance()->start([this, id, target, files] { _AddBatchDownloadTasks(id, target, files); });
    return 0;
}

void KDownloadManager::_AddBatchDownloadTasks(int batchId, const QString& folder, const QJsonArray& files) {
    qInfo() << "KDownloadManager::_AddBatchDownloadTasks";
    const QString root = QDir::cleanPath(folder);
    for (const QJsonValue& value : files) {
        if (!value.isObject()) continue;
        const QJsonObject file = value.toObject();
        qInfo() << "KDownloadManager::_AddBatchDownloadTask" << batchId << file;
        const QString path = file.value("path").toString();
        const QString fname = SafeFileName(file.value("fname").toString());
        if (path.isEmpty() || fname.isEmpty()) continue;
        // The server's folder path stays below the batch folder.
        const QString wanted = QDir::cleanPath(root + QLatin1Char('/') + path + QLatin1Char('/') + fname);
        // cleanPath has already resolved any "..". The slash in the prefix matters: with root
        // "/data/Cloud", the path "../Cloud2" leads to "/data/Cloud2/", which begins with the bare
        // root but not with root plus slash.
        if (!wanted.startsWith(root + QLatin1Char('/'))) {
            qWarning() << "Batch file outside its folder skipped:" << path;
            continue;
        }
        auto item = QSharedPointer<KBatchDownloadItem>::create(++itemCounter_, batchId);
        // Each item is queued before the next one asks for a target, so two entries with the same
        // path and name get different files. JSON numbers are doubles, so the ids are exact up to
        // 2^53.
        item->Init(_UniqueTarget(wanted), qint64(file.value("groupid").toDouble()),
                   qint64(file.value("fileid").toDouble()));
        item->SetStarter([this](const QUrl& url) { _StartByUrl(url); });
        _AddDownloadTask(item);
    }
}

void KDownloadManager::_AddDownloadTask(const Item& item) {
    qInfo() << "KDownloadManager::_AddDownloadTask";
    {
        QMutexLocker items(&itemLock_);
        items_.insert(item->Id(), item);
        QMutexLocker queue(&queueLock_);
        queue_.push_back(item);
    }
    // Called after both locks are released, because a slot may call back into this object and need
    // them.
    _Emit(item);
    _WakeDownloadQueueAsync();
}

void KDownloadManager::_WakeDownloadQueueAsync() {
    qInfo() << "KDownloadManager::_WakeDownloadQueueAsync";
    QThreadPool::globalInstance()->start([this] { _WakeDownloadQueue(); });
}

// The order of mark and lock prevents a lost wake. The mark is set before tryLock and read after
// unlock, so a wake that fails to lock has left its mark before the holder looks. It is cleared
// before draining, so a mark set during the drain survives and causes another round.
void KDownloadManager::_WakeDownloadQueue() {
    qInfo() << "Try WakeDownloadQueue";
    // A wake that finds another one running leaves a mark; the running one drains again
    // when it sees it, so no item is left waiting with a free place.
    wakePending_ = true;
    for (;;) {
        if (!wakeLock_.tryLock()) return;
        wakePending_ = false;
        _DrainQueue();
        wakeLock_.unlock();
        if (!wakePending_) return;
    }
}

void KDownloadManager::_DrainQueue() {
    {
        QMutexLocker queue(&queueLock_);
        QMutexLocker batch(&batchLock_);
        QMutexLocker engine(&engineLock_);
        qInfo() << "DownloadQueue Status:" << "\n queue: " << queue_.size() << "\n downloading: " << engine_.size()
                << "\n BatchBeforeDownloading: " << batch_.size()
                << "\n threadCount: " << QThreadPool::globalInstance()->activeThreadCount();
    }
    // Runs under wakeLock_, and active_ is raised only in this loop, so two drains cannot fill the
    // same place.
    while (active_ < kMaxActive) {
        Item item;
        QSharedPointer<KBatchDownloadItem> batchItem;
        {
            // The item leaves queue_ and enters batch_ or engine_ under the same locks, so
            // _UniqueTarget cannot miss its name in between.
            QMutexLocker queue(&queueLock_);
            QMutexLocker batch(&batchLock_);
            QMutexLocker engine(&engineLock_);
            while (!queue_.empty() && !item) {
                item = queue_.front();
                queue_.pop_front();
                if (item->IsCancelled()) item.reset();
            }
            if (item) {
                batchItem = item.dynamicCast<KBatchDownloadItem>();
                // A batch item that has not begun has no engine download to be filed under, so it
                // waits in batch_ for the pairing by URL. A download the engine announced itself
                // already has one and goes straight to engine_.
                if (batchItem && !batchItem->Begun()) {
                    batch_.push_back(batchItem);
                } else {
                    batchItem.reset();
                    engine_.insert(item->EngineId(), item);
                }
            }
        }
        if (!item) {
            qInfo() << "No more downloadtasks";
            return;
        }
        QDir().mkpath(QFileInfo(QDir::fromNativeSeparators(item->FileName())).path());
        if (batchItem) {
            batchItem->PreStartDownload();
            _Emit(item);
            // The fetch runs with no list lock held, so callbacks on the main thread need not wait
            // for the network. On failure the item leaves batch_ without having taken a place, but
            // stays in items_, where its id can still be found.
            if (!batchItem->FetchDownloadUrl(network_, _CloudHost())) {
                {
                    QMutexLocker batch(&batchLock_);
                    batch_.remove(batchItem);
                }
                _Emit(item);
                continue;
            }
        }
        // A batch item takes its place here, before the engine has called back for it;
        // _OnBatchBeforeDownload must return the place if the item was cancelled meanwhile.
        if (item->StartDownload() == 0) {
            ++active_;
        } else {
            // It ended while it waited; it does not run.
            QMutexLocker engine(&engineLock_);
            engine_.remove(item->EngineId());
        }
    }
}

void KDownloadManager::_StartByUrl(const QUrl& url) {
    if (starter_) {
        starter_(url);
        return;
    }
    KAddonsHost* host = KAddonsHost::Instance();
    KxBrowserWindow* window = host && host->WindowManager() ? host->WindowManager()->MainWindow() : nullptr;
    qor::browser::Browser* browser = window ? window->GetBrowser() : nullptr;
    if (browser) browser->startDownload(url);
}

int KDownloadManager::Download(const QString& url, const QString& fileName, bool saveAs) {
    if (url.isEmpty()) return -2;
    {
        // Stored before the start, because _BeforeDownloadTarget looks the request up by URL when
        // the engine calls back.
        QMutexLocker lock(&requestLock_);
        requests_.insert(url, qMakePair(SafeFileName(fileName), saveAs));
    }
    _StartByUrl(QUrl(url));
    return 0;
}

QString KDownloadManager::ShowSaveDialog(const QString& fileName) {
    const QString folder = settings_ ? settings_->LastSavePath() : KPaths::DefaultDownloadPath();
    int counter = 0;
    const QString start = UniqueFilePath(folder + QLatin1Char('/') + fileName, &counter);
    const QString suffix = QFileInfo(fileName).suffix();
    QString filter;
    // Qt reads a filter's patterns from its parentheses, so a suffix containing one would break
    // the filter. "a.pdf" gives "PDF (*.pdf)".
    if (suffix.isEmpty() || suffix.contains(QLatin1Char('(')) || suffix.contains(QLatin1Char(')'))) {
        filter = tr("All files (*)");
    } else {
        filter = suffix.toUpper() + QStringLiteral(" (%1)").arg(QStringLiteral("*.") + suffix);
    }
    const QString chosen = QFileDialog::getSaveFileName(nullptr, QString(), start, filter);
    if (chosen.isEmpty()) return QString();
    if (settings_) settings_->SetLastSavePath(QFileInfo(chosen).path());
    return QDir::toNativeSeparators(chosen);
}

// saveAs starts as true, so a download that did not come through Download shows the dialog with
// the suggested name. A requested one uses its own name, unless empty, and its own saveAs. An
// empty result means the dialog was cancelled.
QString KDownloadManager::_BeforeDownloadTarget(const QUrl& url, const QString& suggestedName) {
    QString name = SafeFileName(suggestedName);
    bool saveAs = true;
    {
        // The lock ends before the dialog opens: the dialog runs an event loop, in which a page
        // may call Download and need requestLock_.
        QMutexLocker lock(&requestLock_);
        auto it = requests_.constFind(url.toString());
        if (it != requests_.constEnd()) {
            if (!it->first.isEmpty()) name = it->first;
            saveAs = it->second;
        }
    }
    if (name.isEmpty()) name = QStringLiteral("download");
    if (saveAs) return ShowSaveDialog(name);
    return _UniqueTarget(KPaths::DefaultDownloadPath() + QLatin1Char('/') + name);
}

// True means the download was handled, even for a cancelled item, where accept is not called;
// false makes the caller treat it as a new download. The match leaves batch_ at once, so a second
// download with the same URL pairs with the next such item.
bool KDownloadManager::_OnBatchBeforeDownload(const qor::browser::DownloadItem& engine,
                                              const std::function<void(const QString& path)>& accept) {
    QSharedPointer<KBatchDownloadItem> item;
    {
        QMutexLocker batch(&batchLock_);
        for (auto it = batch_.begin(); it != batch_.end(); ++it) {
            if ((*it)->Url() == engine.url().toString()) {
                item = *it;
                batch_.erase(it);
                break;
            }
        }
    }
    if (!item) return false;
    if (item->IsCancelled()) {
        // Counted as running since its start: its place is free again.
        --active_;
        _WakeDownloadQueueAsync();
        return true;
    }
    qInfo() << "BeforeDownload(Batch Item): " << item->FileName();
    // Begin comes before EngineId is used as the key, and the item is in engine_ before accept, so
    // that later updates find it there and count it as running.
    item->Begin(engine);
    {
        QMutexLocker lock(&engineLock_);
        engine_.insert(item->EngineId(), item);
    }
    accept(QDir::fromNativeSeparators(item->PartialPath()));
    return true;
}

void KDownloadManager::OnBeforeDownload(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                                        const QString& suggestedName,
                                        const std::function<void(const QString& path)>& accept) {
    if (_OnBatchBeforeDownload(item, accept)) return;
    const QString target = _BeforeDownloadTarget(item.url(), suggestedName);
    // Such a popup shows no page. It is closed when the user cancels and otherwise only hidden,
    // until OnDownloadUpdated closes it at the end of the download.
    const bool carrier = browser && browser->isPopup() && browser->url().isEmpty();
    if (target.isEmpty()) {
        qInfo() << "BeforeDownload(New Item): Cancel";
        if (carrier) browser->closeBrowser(true);
        return;
    }
    qInfo() << "BeforeDownload(New Item): " << target;
    auto entry = Item::create(++itemCounter_);
    entry->Init(item, QDir::fromNativeSeparators(target));
    // Listed before accept, so that updates find the item in items_ while it waits. accept itself
    // does not wait for a free place.
    _AddDownloadTask(entry);
    accept(QDir::fromNativeSeparators(entry->PartialPath()));
    if (carrier && browser->view() && browser->view()->window()) browser->view()->window()->hide();
}

void KDownloadManager::OnDownloadUpdated(qor::browser::Browser* browser, const qor::browser::DownloadItem& item,
                                         const std::function<void(const QString& action)>& control) {
    if (item.fullPath().isEmpty()) return;
    Item entry;
    // Decides whether this download holds a place. An item found only through items_ holds none,
    // so its end must not lower active_.
    bool running = false;
    {
        QMutexLocker engine(&engineLock_);
        entry = engine_.value(item.id());
        running = bool(entry);
    }
    if (!entry) {
        // An accepted download that still waits for its turn.
        QMutexLocker items(&itemLock_);
        for (const Item& candidate : items_) {
            if (candidate->EngineId() == qint64(item.id())) entry = candidate;
        }
    }
    if (!entry) return;
    entry->Update(item, control);
    _Emit(entry);
    if (running && (item.isComplete() || item.isCanceled())) {
        {
            QMutexLocker engine(&engineLock_);
            // With the entry gone, a repeated final update is no longer running and cannot free
            // the place twice.
            engine_.remove(item.id());
        }
        --active_;
        _WakeDownloadQueueAsync();
        if (browser && browser->isPopup() && browser->url().isEmpty()) browser->closeBrowser(true);
    }
}

KDownloadManager::Item KDownloadManager::_Find(int id) {
    QMutexLocker lock(&itemLock_);
    return items_.value(id);
}

// Changes only the item. If it is queued, it stays in queue_ until _DrainQueue discards it; if it
// runs, its place is freed when OnDownloadUpdated sees the cancelled state.
int KDownloadManager::Cancel(int id) {
    Item item = _Find(id);
    return item ? item->Cancel() : E_API_DOWNLOADS_IDNotExist;
}

int KDownloadManager::Pause(int id) {
    Item item = _Find(id);
    return item ? item->Pause() : E_API_DOWNLOADS_IDNotExist;
}

int KDownloadManager::Resume(int id) {
    Item item = _Find(id);
    return item ? item->Resume() : E_API_DOWNLOADS_IDNotExist;
}

int KDownloadManager::RemoveFile(int id) {
    Item item = _Find(id);
    return item ? item->RemoveFile() : E_API_DOWNLOADS_IDNotExist;
}

int KDownloadManager::Open(int id) {
    Item item = _Find(id);
    if (!item) return E_API_DOWNLOADS_IDNotExist;
    // The answer is the item's: a file the desktop does not open is no error of the list.
    if (item->IsComplete()) (void)qor::shellOpenFile(QDir::fromNativeSeparators(item->FileName()).toStdString());
    return 0;
}

int KDownloadManager::Show(int id) {
    Item item = _Find(id);
    if (!item) return E_API_DOWNLOADS_IDNotExist;
    RevealInExplorer(item->FileName());
    return 0;
}

int KDownloadManager::ShowDefaultFolder() {
    (void)qor::shellOpenFolder(KPaths::DefaultDownloadPath().toStdString());
    return 0;
}

void KDownloadManager::RevealInExplorer(const QString& path) {
    const QFileInfo info(QDir::fromNativeSeparators(path));
    (void)qor::shellOpenFolder((info.isDir() ? info.absoluteFilePath() : info.absolutePath()).toStdString());
}

// The conditions are joined by "or": with both keys, the item with that id goes and so do those in
// that state. A non-empty object with neither key erases nothing, so a misspelt key does not clear
// the list.
int KDownloadManager::Erase(const QJsonObject& args) {
    const bool all = args.isEmpty();
    const bool byId = args.contains("id");
    const bool byState = args.contains("state");
    if (!all && !byId && !byState) return 0;
    QList<Item> erased;
    int freed = 0;
    {
        QMutexLocker items(&itemLock_);
        QMutexLocker queue(&queueLock_);
        QMutexLocker batch(&batchLock_);
        QMutexLocker engine(&engineLock_);
        for (const Item& item : items_) {
            if (all || (byId && item->Id() == args.value("id").toInt()) ||
                (byState && item->State() == args.value("state").toString())) {
                erased << item;
            }
        }
        for (const Item& item : erased) {
            items_.remove(item->Id());
            queue_.remove(item);
            // A running download's place is freed here: its end no longer reaches the table. A
            // batch item waiting for its engine download stays in the batch list, cancelled:
            // the pairing frees its place.
            if (engine_.remove(item->EngineId()) > 0 && !item->IsComplete()) ++freed;
        }
    }
    // Cancel and the signal run after the locks are released, as slots may call back. The list
    // keeps the items alive until then.
    for (const Item& item : erased) {
        item->Cancel();
        emit DownloadEvent(QStringLiteral("DownloadErased"), QJsonObject{{"id", item->Id()}});
    }
    if (freed > 0) {
        active_ -= freed;
        _WakeDownloadQueueAsync();
    }
    return 0;
}

void KDownloadManager::_Emit(const Item& item) {
    emit DownloadEvent(QStringLiteral("DownloadUpdated"), item->Json());
}
