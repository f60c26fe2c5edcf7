#pragma once
// KAutoUpdater: keeps the client up to date. A check asks the portal for the latest
// package, compares versions, and downloads the package into the user's private
// namespace folder while sending heartbeats that let the portal stop the download; a
// downloaded package is installed by starting it detached with "/S". Every status change
// is emitted as CheckUpdateStatus (the owner raises it as the page event of that name).
//
// Code that will run is handled strictly: the package comes only over https from the
// service's own cloud host, with certificates verified whatever the debug settings say and
// without following redirects, and its MD5 is checked again right before it starts.
//
// Threads: checks run on the global thread pool (one at a time); the download, the
// heartbeats and the install dialogs live on the Qt main thread.

#include <QFile>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>

class KConfigs;
class KCookies;
class KNetwork;
class KSettings;
class QAbstractButton;
class QDialog;
class QNetworkReply;
class QWidget;

class KAutoUpdater : public QObject {
    Q_OBJECT
public:
    enum Status {
        Checking = 0,
        CheckingError = 1,
        NewVersion = 2,
        NoNewVersion = 3,
        Downloading = 4,
        Downloaded = 5,
        DownloadError = 6,
        DownloadCancel = 7,
    };

    KAutoUpdater(KConfigs* configs, KSettings* settings, KNetwork* network, KCookies* cookies,
                 QObject* parent = nullptr);
    ~KAutoUpdater() override;

    void CheckUpdateAsync();
    void ManualCheckUpdateAsync();
    // True when a newer version exists. Blocks until the portal answered; not on the Qt
    // main thread.
    bool CheckUpdateSync(bool manual);
    void Update();
    void CancelUpdate();

    // "checking" ... "downloadCancel"; "unknown" for any other number.
    static QString StatusName(int status);
    // True when `latest` is a newer dotted version than `current` (parts compare as
    // integers; with equal shared parts the longer one is newer).
    static bool IsNewerVersion(const QString& current, const QString& latest);
    // Where the package is kept: a file of the user's private namespace folder; empty when
    // that folder is not usable.
    static QString PackagePath();
    // The install dialog, not shown yet: "<product> - Update" over the ready text and
    // `desc`; with `force` the dialog whose only button installs (accepted means install),
    // else a message box whose `install` button means install. Wide enough for its title
    // beside a window manager's buttons.
    static std::unique_ptr<QDialog> CreateInstallDialog(const KConfigs* configs, const QString& desc, bool force,
                                                        QAbstractButton** install);

signals:
    void DownloadLatest();
    void InstallUpdate(bool ask);
    void sigStartSendHeartbeat(int intervalMs);
    // The payload of the page event "CheckUpdateStatus" (always holds "status").
    void CheckUpdateStatus(const QJsonObject& payload);

public slots:
    void UpdateProgress(qint64 received, qint64 total);
    void OnFinished();
    void OnDownloadLatest();
    void OnInstallUpdate(bool ask);
    void OnHeartbeatFinished();
    void OnHeartbeatTimer();
    void onStartSendHeartbeat(int intervalMs);

private:
    enum class NextCheck { Again, Later };

    bool _FetchLatestVersionInfo(bool manual);
    bool _HasNewVersion() const;
    bool _PackageDownloaded() const;
    bool _DownloadLatestVersion();
    void _SendHeartbeat(int op);
    void _SetNextCheckTime(NextCheck when);
    bool _ShowInstallDialog();
    void _ReportStatus(int status, const QJsonObject& payload = QJsonObject());
    QJsonObject _LatestInfo() const;
    QString _CloudHost() const;
    bool _IsTrustedPackageUrl(const QUrl& url) const;

    KConfigs* configs_;
    KSettings* settings_;
    KNetwork* network_;
    KCookies* cookies_;

    mutable QMutex infoLock_;
    QJsonObject latestInfo_;
    std::atomic<int> heartbeatIntervalSec_{60};
    std::atomic<bool> forceUpgrade_{false};
    std::atomic<int> code_{6};
    std::atomic<qint64> nextTrySec_{86400};

    QMutex checkMutex_;
    QMutex downloadMutex_;

    QPointer<QNetworkReply> packageReply_;
    QPointer<QNetworkReply> heartbeatReply_;
    QFile* packageFile_ = nullptr;
    QTimer heartbeatTimer_;
    QPointer<QWidget> installDialog_;
    bool installing_ = false;
};
