#pragma once
// KDownloadItem: one browser download that the download manager tracks, with its public
// state as the JSON object the pages receive in "DownloadUpdated". KBatchDownloadItem: a
// cloud file of a batch download, which first exchanges its group and file ids for a
// download URL at the cloud host.
//
// The engine accepts a download the moment it asks (it cannot wait for a queue), so an
// item that has to queue is held: its engine download is paused on its first update and
// resumed by StartDownload.
//
// Threads: the engine's calls (Init, Update) and the page's requests come on the Qt main
// thread, StartDownload and the batch exchange on a pool thread; the state is guarded by
// the item's own lock and engine controls always run on the Qt main thread.

#include <QElapsedTimer>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <functional>

#include "platform/browser/browser_host.h"

class KNetwork;

class KDownloadItem {
public:
    using Control = std::function<void(const QString& action)>;

    explicit KDownloadItem(int id);
    virtual ~KDownloadItem() = default;
    KDownloadItem(const KDownloadItem&) = delete;
    KDownloadItem& operator=(const KDownloadItem&) = delete;

    // An engine download accepted into PartialPath of `target`; held until StartDownload.
    void Init(const qor::browser::DownloadItem& engine, const QString& target);
    // 0 when the download now runs; 1 when it has already ended (finished or cancelled
    // while it waited), so it does not count as running.
    virtual int StartDownload();
    virtual int Cancel();
    // Takes the engine's state; a finished download is renamed from its partial name to
    // "filename" (replacing a file there), a cancelled one loses its partial file.
    void Update(const qor::browser::DownloadItem& engine, const Control& control);
    int Pause();
    int Resume();
    int RemoveFile();

    int Id() const { return id_; }
    qint64 EngineId() const;
    QJsonObject Json() const;
    QString FileName() const;
    QString PartialPath() const { return FileName() + QStringLiteral(".crdownload"); }
    QString State() const;
    bool IsComplete() const { return State() == QLatin1String("complete"); }
    bool IsInProgress() const { return State() == QLatin1String("in_progress"); }
    bool IsCancelled() const;

protected:
    // Runs `action` on the engine download from the Qt main thread.
    void _Control(const QString& action);
    void _SetStateLocked(const QString& state);

    const int id_;
    mutable QMutex lock_;
    QJsonObject json_;
    qint64 engineId_ = -1;
    QString error_;
    bool removedFile_ = false;
    bool held_ = false;
    bool engineEnded_ = false;
    Control control_;
    QElapsedTimer speedClock_;
    qint64 speedBytes_ = 0;
};

class KBatchDownloadItem : public KDownloadItem {
public:
    KBatchDownloadItem(int id, int batchId);

    void Init(const QString& target, qint64 groupId, qint64 fileId);
    void PreStartDownload();
    // Exchanges the ids for a download URL at `cloudHost` (ApiGet, blocking;
    // not on the Qt main thread). False with "state" "interrupted" and "error" set.
    bool FetchDownloadUrl(KNetwork* network, const QString& cloudHost);
    // Asks `startDownload` (the main window's browser) for "url"; the engine's request
    // comes back to the manager, which pairs it with this item by URL.
    int StartDownload() override;
    // The engine download of "url" begins: take its id and state, without a hold.
    void Begin(const qor::browser::DownloadItem& engine);
    bool Begun() const;
    QString Url() const;

    void SetStarter(std::function<void(const QUrl&)> startDownload) { starter_ = std::move(startDownload); }

private:
    bool _ExchangeDownloadUrl(KNetwork* network, const QString& cloudHost, QString* url);

    const int batchId_;
    qint64 groupId_ = 0;
    qint64 fileId_ = 0;
    std::function<void(const QUrl&)> starter_;
};
