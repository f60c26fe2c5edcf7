/*
 * Sends the client's HTTP requests and watches whether the server can be reached. Each request
 * method takes the calling thread's manager from _Manager and passes its reply through _Track, so
 * that onAbort reaches it. ApiGet and ApiPost also add the session cookie, which means waiting for
 * the browser engine's cookie store. The probe runs on a timer: checkNetwork asks monitor_ what to
 * do and sends a HEAD request, then _OnProbeFinished or the abort branch gives the result to
 * _ProbeDone, which emits online or offline.
 */
#include "qorwork/src/context/knetwork.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QThread>
#include <QThreadStorage>

#include <mutex>

#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcookies.h"
#include "qorwork/src/context/ksettings.h"

namespace {

// Marks requests whose certificate errors are never ignored.
constexpr auto kStrictTlsAttribute = QNetworkRequest::User;


// Managers of threads other than the Qt main thread, deleted when their thread ends.
QThreadStorage<QNetworkAccessManager*> gThreadManagers;

}  // namespace

// call_once makes a second caller wait until the first has finished, so both see the final `ok`.
// An unset or empty variable counts as success and leaves the default configuration untouched.
bool KNetwork::InstallCaBundle() {
    static std::once_flag once;
    static bool ok = true;
    std::call_once(once, [] {
        QString bundle = qEnvironmentVariable("QOR_CA_BUNDLE");
        if (bundle.isEmpty()) return;
        QList<QSslCertificate> extra = QSslCertificate::fromPath(bundle, QSsl::Pem);
        if (extra.isEmpty()) {
            qWarning() << "QOR_CA_BUNDLE holds no certificate:" << bundle;
            ok = false;
            return;
        }
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // setCaCertificates replaces the whole list, so the present certificates are passed along
        // with the extra ones.
        config.setCaCertificates(config.caCertificates() + extra);
        QSslConfiguration::setDefaultConfiguration(config);
    });
    return ok;
}

KNetwork::KNetwork(KConfigs* configs, KSettings* settings, KCookies* cookies, const QString& cachePath,
                   QObject* parent)
    : QObject(parent), configs_(configs), settings_(settings), cookies_(cookies),
      manager_(new QNetworkAccessManager(this)) {
    // Runs before any request goes out through manager_, so that its connections start from the
    // extended default configuration.
    InstallCaBundle();
    auto* cache = new QNetworkDiskCache(manager_);
    cache->setCacheDirectory(cachePath);
    manager_->setCache(cache);
    if (QCoreApplication::arguments().contains(QStringLiteral("--ignore-certificate-errors"))) {
        connect(manager_, &QNetworkAccessManager::sslErrors, this, &KNetwork::ignoreSslErrors);
    }
    clock_.start();
    probeTimer_.setInterval(int(KProbeMonitor::kIntervalMs));
    // Only channel 3 probes from the start; otherwise the timer stays idle until
    // StartCheckNetwork.
    if (configs_ && configs_->IsChannel(3)) {
        connect(&probeTimer_, &QTimer::timeout, this, &KNetwork::checkNetwork);
        probeTimer_.start();
    }
}

KNetwork::~KNetwork() {
    if (probeReply_) {
        // abort() emits finished at once, so the connection is cut first to keep _OnProbeFinished
        // from running during destruction.
        probeReply_->disconnect(this);
        probeReply_->abort();
    }
}

bool KNetwork::_Debug() const { return settings_ && settings_->EnableDebug(); }

// A QNetworkAccessManager may be used only in the thread it lives in. The owning thread gets
// manager_; another thread gets one made at its first request and kept in gThreadManagers.
QNetworkAccessManager* KNetwork::_Manager() {
    if (QThread::currentThread() == thread()) return manager_;
    if (!gThreadManagers.hasLocalData()) {
        auto* manager = new QNetworkAccessManager;
        if (QCoreApplication::arguments().contains(QStringLiteral("--ignore-certificate-errors"))) {
            // The errors can be ignored only while the signal is being delivered. This object
            // lives in another thread, so a queued call would come after the handshake had already
            // failed.
            connect(manager, &QNetworkAccessManager::sslErrors, this, &KNetwork::ignoreSslErrors,
                    Qt::DirectConnection);
        }
        gThreadManagers.setLocalData(manager);
    }
    return gThreadManagers.localData();
}

// Ties the reply to onAbort. Qt drops the connection when the reply is deleted, so the caller may
// delete it at any time.
QNetworkReply* KNetwork::_Track(QNetworkReply* reply) {
    // Queued to the reply's own thread when it is not this object's.
    connect(this, &KNetwork::onAbort, reply, &QNetworkReply::abort);
    return reply;
}

// GetSid can block for up to KCookies::kWaitMs, and longer when other threads are queued for the
// store, so ApiGet and ApiPost can hold up their caller before anything is sent. Without a session
// the cookie still goes out, with an empty value. Cookies already set on the request are kept.
void KNetwork::_SetSessionCookie(QNetworkRequest& request) {
    QString sid = cookies_ ? cookies_->GetSid() : QString();
    QList<QNetworkCookie> list = request.header(QNetworkRequest::CookieHeader).value<QList<QNetworkCookie>>();
    list.append(QNetworkCookie(QByteArrayLiteral("qor_sid"), sid.toUtf8()));
    request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(list));
}

QNetworkReply* KNetwork::ApiGet(const QUrl& url) {
    if (_Debug()) qInfo() << "[ApiGet]" << url.toString();
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(kTransferTimeoutMs);
    _SetSessionCookie(request);
    QNetworkReply* reply = _Manager()->get(request);
    // Called before the handshake, this makes the reply ignore whatever certificate errors come.
    // It covers the configuration's switch; the command line's switch works through the sslErrors
    // signal instead.
    if (configs_ && configs_->IgnoreCertificateErrors()) reply->ignoreSslErrors();
    return _Track(reply);
}

QNetworkReply* KNetwork::ApiPost(const QUrl& url, const QJsonObject& body) {
    if (_Debug()) qInfo() << "[ApiPost]" << url.toString();
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=UTF-8"));
    request.setTransferTimeout(kTransferTimeoutMs);
    _SetSessionCookie(request);
    QNetworkReply* reply = _Manager()->post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
    if (configs_ && configs_->IgnoreCertificateErrors()) reply->ignoreSslErrors();
    return _Track(reply);
}

QNetworkReply* KNetwork::Get(const QNetworkRequest& request, bool preferCache) {
    if (_Debug()) qInfo() << "[Get]" << request.url().toString();
    QNetworkRequest copy(request);
    copy.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                      preferCache ? QNetworkRequest::PreferCache : QNetworkRequest::AlwaysNetwork);
    // Follows redirects, but not from https to http.
    copy.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return _Track(_Manager()->get(copy));
}

// The three attributes work together: the bytes come from the network and not from the disk cache,
// a redirect is handed back as the reply, and the mark makes ignoreSslErrors leave this reply
// alone.
QNetworkReply* KNetwork::GetStrict(const QNetworkRequest& request) {
    if (_Debug()) qInfo() << "[GetStrict]" << request.url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
    QNetworkRequest copy(request);
    copy.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    copy.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    copy.setAttribute(kStrictTlsAttribute, true);
    return _Track(_Manager()->get(copy));
}

QNetworkReply* KNetwork::Head(const QNetworkRequest& request) {
    if (_Debug()) qInfo() << "[Head]" << request.url().toString();
    return _Track(_Manager()->head(request));
}

QNetworkReply* KNetwork::Post(const QNetworkRequest& request, const QByteArray& bytes) {
    if (_Debug()) qInfo() << "[Post]" << request.url().toString();
    return _Track(_Manager()->post(request, bytes));
}

void KNetwork::StartCheckNetwork() {
    if (probeTimer_.isActive()) return;
    qInfo() << "check network timer start!";
    probeTimer_.start();
}

// A probe already under way is not aborted; its result is still counted and may still emit online
// or offline.
void KNetwork::StopCheckNetwork() {
    if (!probeTimer_.isActive()) return;
    qInfo() << "check network timer stop!";
    probeTimer_.stop();
}

void KNetwork::ignoreSslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
    qWarning() << "ignoreSslErrors:" << reply << errors;
    if (!reply) {
        qCritical() << "ignoreSslErrors : reply pointer error!";
        return;
    }
    // Returning without a call to ignoreSslErrors lets the handshake fail. The warning above is
    // logged for such a reply too.
    if (reply->request().attribute(kStrictTlsAttribute).toBool()) return;
    reply->ignoreSslErrors();
}

// With a tick every 3000 ms and a limit of 10000 ms, a hanging probe is left alone at about 3000,
// 6000 and 9000 ms of age and aborted at about 12000. Five such probes in a row, roughly a minute,
// lead to offline.
void KNetwork::checkNetwork() {
    switch (monitor_.Tick(clock_.elapsed())) {
    case KProbeMonitor::TickAction::KeepWaiting:
        return;
    case KProbeMonitor::TickAction::AbortProbe:
        if (probeReply_) {
            QNetworkReply* stale = probeReply_;
            // Cleared and disconnected before abort(), whose immediate finished signal would
            // otherwise call back into this object. The failure is reported once, by _ProbeDone
            // below.
            probeReply_ = nullptr;
            stale->disconnect(this);
            stale->abort();
            stale->deleteLater();
        }
        qWarning() << "check network error [" << monitor_.Failures() + 1 << "] : "
                   << QNetworkReply::OperationCanceledError;
        _ProbeDone(false);
        // Leaves only the switch: the next probe is sent in the same tick that aborted the old
        // one.
        break;
    case KProbeMonitor::TickAction::SendProbe:
        break;
    }
    if (probeReply_ && _Debug()) qCritical() << "check net reply pointer not nullptr!";
    static const QNetworkRequest request(QUrl(configs_ ? configs_->MainUrl() : QString()));
    // Head tracks the probe like any other reply, so onAbort ends it as well, and that counts as a
    // failed probe.
    QNetworkReply* reply = Head(request);
    if (configs_ && configs_->IgnoreCertificateErrors()) reply->ignoreSslErrors();
    probeReply_ = reply;
    monitor_.ProbeSent(clock_.elapsed());
    connect(reply, &QNetworkReply::finished, this, &KNetwork::_OnProbeFinished);
}

void KNetwork::_OnProbeFinished() {
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    // Takes a result only from the current probe, so that one probe cannot be counted twice.
    if (!reply || reply != probeReply_) return;
    probeReply_ = nullptr;
    // Qt also reports HTTP statuses of 400 and above as errors, so a server that answers 500
    // counts as unreachable here.
    bool ok = reply->error() == QNetworkReply::NoError;
    if (!ok) {
        // The failure is added to the count only in _ProbeDone, hence the + 1.
        qWarning() << "check network error [" << monitor_.Failures() + 1 << "] : " << reply->error();
    }
    reply->deleteLater();
    _ProbeDone(ok);
}

void KNetwork::_ProbeDone(bool ok) {
    // retryWanted_ is asked after failed probes too, but its answer matters only on success while
    // already online.
    switch (monitor_.ProbeFinished(ok, retryWanted_ && retryWanted_())) {
    case KProbeMonitor::Change::WentOnline:
    case KProbeMonitor::Change::StillOnline:
        emit online();
        break;
    case KProbeMonitor::Change::WentOffline:
        emit offline();
        break;
    case KProbeMonitor::Change::None:
        break;
    }
}
