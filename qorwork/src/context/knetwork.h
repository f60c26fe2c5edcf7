#pragma once
// KNetwork: the client's HTTP access for its own REST calls. One network access manager
// with a disk cache on the Qt main thread; calls from other threads get a manager of
// their own thread (no disk cache) with the same headers, session cookie and certificate
// policy. Every reply handed out belongs to the caller and is aborted by onAbort.
// For channel 3 a connectivity probe reports going offline and coming back online.
//
// Trust: the certificates of the PEM file named by env QOR_CA_BUNDLE are added to Qt's
// default TLS configuration (never replacing the system's) when the first KNetwork is
// made. Certificate errors are ignored only when the configuration or the command line
// asks for it.

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <functional>

#include "qorwork/src/context/kprobemonitor.h"

class KConfigs;
class KCookies;
class KSettings;
class QNetworkAccessManager;
class QNetworkReply;

class KNetwork : public QObject {
    Q_OBJECT
public:
    // A request that sends nothing for this long fails with OperationCanceledError.
    static constexpr int kTransferTimeoutMs = 30000;

    KNetwork(KConfigs* configs, KSettings* settings, KCookies* cookies, const QString& cachePath,
             QObject* parent = nullptr);
    ~KNetwork() override;

    QNetworkReply* ApiGet(const QUrl& url);
    QNetworkReply* ApiPost(const QUrl& url, const QJsonObject& body);
    QNetworkReply* Get(const QNetworkRequest& request, bool preferCache);
    // A plain GET for bytes that will run: certificate errors are never ignored, whatever
    // the configuration or the command line says, and redirects are not followed.
    QNetworkReply* GetStrict(const QNetworkRequest& request);
    QNetworkReply* Head(const QNetworkRequest& request);
    QNetworkReply* Post(const QNetworkRequest& request, const QByteArray& bytes);

    void StartCheckNetwork();
    void StopCheckNetwork();
    bool IsCheckingNetwork() const { return probeTimer_.isActive(); }
    const KProbeMonitor& ProbeMonitor() const { return monitor_; }
    // Asked at the end of each probe: true when the main window's first page failed to
    // load, so that a success reports `online` again. Unset: never.
    void SetRetryWanted(std::function<bool()> retryWanted) { retryWanted_ = std::move(retryWanted); }

    // Adds the QOR_CA_BUNDLE certificates to Qt's default TLS configuration; once per
    // process (later calls do nothing). False when the variable names a file without
    // certificates.
    static bool InstallCaBundle();

signals:
    void onAbort();
    void online();
    void offline();

public slots:
    void ignoreSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    void checkNetwork();

private:
    QNetworkAccessManager* _Manager();
    QNetworkReply* _Track(QNetworkReply* reply);
    void _SetSessionCookie(QNetworkRequest& request);
    bool _Debug() const;
    void _OnProbeFinished();
    void _ProbeDone(bool ok);

    KConfigs* configs_;
    KSettings* settings_;
    KCookies* cookies_;
    QNetworkAccessManager* manager_;
    QTimer probeTimer_;
    QElapsedTimer clock_;
    KProbeMonitor monitor_;
    QPointer<QNetworkReply> probeReply_;
    std::function<bool()> retryWanted_;
};
