#pragma once
// KConfigs: what the client knows about its deployment: main URL, channel, login-window
// flag, certificate policy, window sizes, version, and the company's portal settings
// fetched from the service. Created and owned by KContext.
//
// Threads: Load runs once on the Qt main thread before any other thread exists; the
// portal settings are fetched on any thread (one fetch at a time) and read from any
// thread through copies.

#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QStringList>
#include <QUrl>

#include <atomic>

class KSettings;
class KNetwork;

class KConfigs : public QObject {
    Q_OBJECT
public:
    static const char kVersion[];  // "2.5.8.4"

    enum SettingsKey { OpenUrlWhitelistKey = 0, SecurityDocHostKey = 1, NimboHostKey = 2 };

    // `appFolder`: the folder searched for "qorwork.json".
    KConfigs(KSettings* settings, const QString& appFolder, QObject* parent = nullptr);

    void Load();
    static QJsonObject LoadFromFile(const QString& path);

    // The network object the portal fetch goes through; unset, the fetch fails.
    void SetNetwork(KNetwork* network) { network_ = network; }

    bool LoadPortalSettings();
    // Runs LoadPortalSettings on the global thread pool, unless one started here still
    // runs; the result is dropped.
    void LoadPortalSettingsAsync();
    // The kind's value (CachedPortalValue); starts a background fetch while the settings
    // are empty.
    QJsonValue PortalValue(int kind, bool* usedDefault = nullptr);
    // The kind's value from the settings fetched so far, else from the default file
    // (`usedDefault` set); never starts a fetch. Any thread.
    QJsonValue CachedPortalValue(int kind, bool* usedDefault = nullptr) const;
    QString ServerConfig(int kind);
    QStringList OpenUrlWhitelist();

    QString MainUrl() const { return mainUrl_; }
    QString Version() const { return version_; }
    QSize MainWindowSize() const { return mainWindowSize_; }
    QSize LoginWindowSize() const { return loginWindowSize_; }
    QString LoginUrl() const;
    bool IsLoginWindow() const { return loginWindow_; }
    bool IgnoreCertificateErrors() const { return ignoreCertificateErrors_; }
    bool IsChannel(int n) const { return channel_ == n; }
    int Channel() const { return channel_; }
    QString ProductName() const;
    QString BatchDownloadFolderName() const;

    // Whether `url` is of one of the service's origins: the main URL's (scheme, host and
    // port) or, with the same scheme, a portal host (host with an optional port).
    static bool IsServiceOrigin(const QUrl& url, const QUrl& mainUrl, const QStringList& portalHosts);
    // The same with the main URL and the portal hosts fetched so far (or the defaults);
    // starts no fetch. Any thread.
    bool IsServiceUrl(const QUrl& url) const;

    // "ferrow" 1, "malt" 2, "orla" 3, "qor" 4, anything else 0.
    static int ChannelFromName(const QString& name);
    static QString KeyOf(int kind);

private:
    QJsonObject _PortalSettings() const;

    KSettings* settings_;
    KNetwork* network_ = nullptr;
    QString appFolder_;
    QString mainUrl_;
    QSize mainWindowSize_{-1, -1};
    QString version_;
    bool loginWindow_ = false;
    QSize loginWindowSize_{-1, -1};
    int channel_ = 0;
    bool ignoreCertificateErrors_ = false;

    std::atomic<bool> asyncFetchRunning_{false};
    mutable QMutex dataLock_;  // short-held: portal settings and the cached whitelist
    QJsonObject portalSettings_;
    QStringList whitelist_;
};
