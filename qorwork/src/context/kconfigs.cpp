/*
 * Builds the client's configuration in two stages: Load merges the embedded JSON with an optional
 * local file, and LoadPortalSettings later fetches a JSON object from below the main URL. The
 * fetch therefore needs Load and SetNetwork to have run. Readers copy the fetched object under
 * dataLock_ and fall back to an embedded default file for keys it lacks. The whitelist and the
 * service-origin check are built on these values.
 */
#include "qorwork/src/context/kconfigs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonArray>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTextStream>
#include <QUrl>
#include <QThreadPool>

#include "qorwork/src/context/knetwork.h"
#include "qorwork/src/context/ksettings.h"

// The client's resources sit in a static library; this keeps them linked and registered.
static void initQorworkResources() { Q_INIT_RESOURCE(qorwork); }
// Runs during static initialisation, before main, so the embedded files are readable from the
// first start-up step. Q_INIT_RESOURCE must not be used inside a namespace, hence the function's
// place outside the one below.
Q_CONSTRUCTOR_FUNCTION(initQorworkResources)

namespace {

// Held for a whole request, so a second caller waits and then finds the settings filled. It is
// separate from dataLock_ so that readers are not blocked during the network wait.
QMutex gPortalFetchLock;

QString builtInMainUrl() {
    return KConfigs::LoadFromFile(QStringLiteral(":/package.json")).value(QStringLiteral("main")).toString();
}

}  // namespace

const char KConfigs::kVersion[] = "2.5.8.4";

KConfigs::KConfigs(KSettings* settings, const QString& appFolder, QObject* parent)
    : QObject(parent), settings_(settings), appFolder_(appFolder) {}

// A file that is missing, unreadable, malformed or not a JSON object at its top level gives an
// empty object, so callers need no error path and their lookups yield defaults.
QJsonObject KConfigs::LoadFromFile(const QString& path) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) return QJsonObject();
    QString text = QString::fromUtf8(file.readAll());
    qDebug() << "KConfigs:" << text;
    QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

void KConfigs::Load() {
    QJsonObject override;
    // The file beside the program counts only in debug mode; otherwise the embedded values stand
    // alone.
    if (settings_ && settings_->EnableDebug()) override = LoadFromFile(appFolder_ + QStringLiteral("/qorwork.json"));
    QJsonObject merged = LoadFromFile(QStringLiteral(":/package.json"));
    // Merges by top-level key: an override replaces the whole embedded value, nested objects
    // included.
    for (auto it = override.begin(); it != override.end(); ++it) merged.insert(it.key(), it.value());

    QJsonValue main = merged.value(QStringLiteral("main"));
    // An override whose "main" is not a string has already replaced the embedded one in the merge,
    // so that one is read again from its file.
    mainUrl_ = main.isString() ? main.toString() : builtInMainUrl();
    loginWindow_ = merged.value(QStringLiteral("loginwindow")).toBool(false);
    version_ = QString::fromLatin1(kVersion);
    mainWindowSize_ = QSize(960, 600);
    loginWindowSize_ = QSize(420, 400);
    // A missing or non-string channel reads as an empty name and gives 0.
    channel_ = ChannelFromName(merged.value(QStringLiteral("channel")).toString());
    ignoreCertificateErrors_ = merged.value(QStringLiteral("ignorecertificateerrors")).toBool(false);
    qInfo() << "ignore certificate errors : " << ignoreCertificateErrors_;
}

int KConfigs::ChannelFromName(const QString& name) {
    static const struct {
        const char* name;
        int channel;
    } table[] = {{"ferrow", 1}, {"malt", 2}, {"orla", 3}, {"qor", 4}};
    for (const auto& entry : table) {
        if (name == QLatin1String(entry.name)) return entry.channel;
    }
    return 0;
}

QString KConfigs::KeyOf(int kind) {
    switch (kind) {
    case OpenUrlWhitelistKey: return QStringLiteral("pc_openurl_whitelist_pattern");
    case SecurityDocHostKey: return QStringLiteral("securitydoc_host");
    case NimboHostKey: return QStringLiteral("nimbo_host");
    default: return QString();
    }
}

// Both arguments are filled in one pass, so a sequence such as %2F in the main URL is not mistaken
// for a placeholder.
QString KConfigs::LoginUrl() const { return QStringLiteral("%1/%2").arg(mainUrl_, QStringLiteral("cts")); }

QString KConfigs::ProductName() const { return tr("QorWork", "Product Name"); }

QString KConfigs::BatchDownloadFolderName() const {
    return QStringLiteral("%1%2").arg(ProductName(), tr("Drive", "Batch download default folder name"));
}

QJsonObject KConfigs::_PortalSettings() const {
    QMutexLocker lock(&dataLock_);
    return portalSettings_;
}

// Blocks until the settings are there or the request has ended. A reply of {} returns true but
// leaves the settings empty, so the next call fetches again.
bool KConfigs::LoadPortalSettings() {
    QMutexLocker fetch(&gPortalFetchLock);
    if (!_PortalSettings().isEmpty()) return true;
    if (mainUrl_.isEmpty()) return false;
    KNetwork* network = network_;
    if (!network) return false;

    QUrl url(mainUrl_ + QStringLiteral("/portal/v1/companies/settings"));
    QNetworkReply* reply = network->ApiGet(url);
    // A reply that has already finished emits no further signal, and the loop would never quit.
    if (!reply->isFinished()) {
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    qInfo() << url.toString() << " status: " << reply->error();
    bool result = false;
    if (reply->error() != QNetworkReply::NoError) {
        qInfo() << "LoadPortalSettings error";
    } else {
        QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        if (doc.isObject()) {
            QMutexLocker lock(&dataLock_);
            portalSettings_ = doc.object();
            result = true;
        } else {
            qWarning() << "LoadPortalSettings: Invalid json data format";
        }
    }
    delete reply;
    return result;
}

void KConfigs::LoadPortalSettingsAsync() {
    // Callers that find the settings empty come often (every popup decision); while one
    // background fetch runs, another would only wait for it and find its outcome.
    if (asyncFetchRunning_.exchange(true)) return;
    // The task works on this object, which must stay alive until the task has ended.
    QThreadPool::globalInstance()->start([this] {
        LoadPortalSettings();
        asyncFetchRunning_ = false;
    });
}

// Does not wait for the fetch it starts, so early calls are answered from the default file.
QJsonValue KConfigs::PortalValue(int kind, bool* usedDefault) {
    if (_PortalSettings().isEmpty()) LoadPortalSettingsAsync();
    return CachedPortalValue(kind, usedDefault);
}

QJsonValue KConfigs::CachedPortalValue(int kind, bool* usedDefault) const {
    // Working on one copy keeps the lookup and the read consistent even if a fetch stores new
    // settings in between.
    const QJsonObject settings = _PortalSettings();
    QString key = KeyOf(kind);
    if (settings.contains(key)) {
        if (usedDefault) *usedDefault = false;
        return settings.value(key);
    }
    if (usedDefault) *usedDefault = true;
    return LoadFromFile(QStringLiteral(":/default_portal_settings.json")).value(key);
}

// Unlike PortalValue, waits for the fetch and gives an empty string when it fails. After a
// success, a key the service left out still comes from the default file.
QString KConfigs::ServerConfig(int kind) {
    if (!LoadPortalSettings()) {
        qWarning() << "LoadServerConfig Failed";
        return QString();
    }
    return PortalValue(kind).toString();
}

namespace {

// Fills in the scheme's default port, so an https URL without a port equals one with :443.
int effectivePort(const QUrl& url) {
    QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

}  // namespace

// Hosts are compared whole, so a subdomain of a service host does not match. With the portal host
// "docs:8443", an https URL on docs matches at port 8443 but not at 443.
bool KConfigs::IsServiceOrigin(const QUrl& url, const QUrl& mainUrl, const QStringList& portalHosts) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return false;
    QString host = url.host().toLower();
    int port = effectivePort(url);
    if (mainUrl.isValid() && scheme == mainUrl.scheme().toLower() && host == mainUrl.host().toLower() &&
        port == effectivePort(mainUrl)) {
        return true;
    }
    for (const QString& value : portalHosts) {
        QString trimmed = value.trimmed();
        if (trimmed.isEmpty() || trimmed.contains(QLatin1Char('/'))) continue;
        // A portal value carries no scheme, so it borrows that of the URL under test, which also
        // decides its default port.
        QUrl portal(QStringLiteral("%1://%2").arg(scheme, trimmed));
        if (!portal.isValid() || portal.host().isEmpty()) continue;
        if (host == portal.host().toLower() && port == effectivePort(portal)) return true;
    }
    return false;
}

bool KConfigs::IsServiceUrl(const QUrl& url) const {
    const QStringList hosts{CachedPortalValue(NimboHostKey).toString(), CachedPortalValue(SecurityDocHostKey).toString()};
    return IsServiceOrigin(url, QUrl(MainUrl()), hosts);
}

QStringList KConfigs::OpenUrlWhitelist() {
    {
        QMutexLocker lock(&dataLock_);
        if (!whitelist_.isEmpty()) return whitelist_;
    }
    bool usedDefault = true;
    QJsonValue value = PortalValue(OpenUrlWhitelistKey, &usedDefault);
    QStringList list;
    if (value.isArray()) {
        // The host becomes part of a regular expression: its dots and other signs must
        // match only themselves.
        QString host = QRegularExpression::escape(QUrl(mainUrl_).host());
        for (const QJsonValue& item : value.toArray()) {
            if (!item.isString()) continue;
            QString pattern = item.toString();
            pattern.replace(QStringLiteral("%nimbo_host%"), host, Qt::CaseSensitive);
            if (!pattern.isEmpty()) list << pattern;
        }
    }
    // A list from the default file is not kept, so the company's own list takes over once it has
    // been fetched. An empty list counts as not cached and is rebuilt at each call.
    if (!usedDefault) {
        QMutexLocker lock(&dataLock_);
        whitelist_ = list;
    }
    return list;
}
