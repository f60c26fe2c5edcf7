/*
 * Looks for a newer package on the portal, downloads it and starts it as the installer. A check
 * runs on a pool thread under checkMutex_, keeps the portal's answer in latestInfo_ behind
 * infoLock_, and passes the work on through signals whose slots run in this object's thread. The
 * download is written to PackagePath() and accepted when its MD5 equals the one the portal gave; a
 * later automatic check then finds it there and offers to install it. Heartbeats go out beside the
 * download, and an answer to one can cancel it.
 */
#include "qorwork/src/addons/autoupdater/kautoupdater.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QApplication>
#include <QBoxLayout>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QThreadPool>
#include <QUrlQuery>

#include <string>

#include "platform/folders/folders.h"
#include "platform/shell/shell_exec.h"
#include "qorwork/src/addons/autoupdater/kcustomupdatemsgbox.h"
#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcookies.h"
#include "qorwork/src/context/knetwork.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kxwindowmanager.h"

namespace {

// Lower-case hex MD5 of a file; empty when it cannot be read.
QString fileMd5(const QString& path) {
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file)) return QString();
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace

KAutoUpdater::KAutoUpdater(KConfigs* configs, KSettings* settings, KNetwork* network, KCookies* cookies,
                           QObject* parent)
    : QObject(parent), configs_(configs), settings_(settings), network_(network), cookies_(cookies) {
    // These signals lead back to slots of the same object. Emitted from a pool thread, they are
    // queued to the thread the object lives in, which owns the timer and the download.
    connect(this, &KAutoUpdater::DownloadLatest, this, &KAutoUpdater::OnDownloadLatest);
    connect(this, &KAutoUpdater::InstallUpdate, this, &KAutoUpdater::OnInstallUpdate);
    connect(this, &KAutoUpdater::sigStartSendHeartbeat, this, &KAutoUpdater::onStartSendHeartbeat);
    connect(&heartbeatTimer_, &QTimer::timeout, this, &KAutoUpdater::OnHeartbeatTimer);
}

KAutoUpdater::~KAutoUpdater() {
    for (QNetworkReply* reply : {packageReply_.data(), heartbeatReply_.data()}) {
        if (!reply) continue;
        // Disconnected before the abort, because abort() emits finished and would call a slot of
        // an object that is being destroyed.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    delete packageFile_;
}

QString KAutoUpdater::StatusName(int status) {
    // The order must follow the status values, which index this table directly.
    static const char* const names[] = {"checking",   "checkingError", "newVersion",    "noNewVersion",
                                        "downloading", "downloaded",   "downloadError", "downloadCancel"};
    return status >= 0 && status < 8 ? QString::fromLatin1(names[status]) : QStringLiteral("unknown");
}

// Compares part by part as numbers, so 1.10 is newer than 1.9. When the shared parts are equal the
// longer version is newer: 1.2.0 counts as newer than 1.2. A part that is not a number counts as
// 0.
bool KAutoUpdater::IsNewerVersion(const QString& current, const QString& latest) {
    const QStringList cur = current.split(QLatin1Char('.'));
    const QStringList lat = latest.split(QLatin1Char('.'));
    const int shared = std::min(cur.size(), lat.size());
    for (int i = 0; i < shared; ++i) {
        const qlonglong a = cur[i].toLongLong();
        const qlonglong b = lat[i].toLongLong();
        if (b > a) return true;
        if (b < a) return false;
    }
    return lat.size() > cur.size();
}

// Empty when the folder cannot be determined, so callers test for that before they use the path.
QString KAutoUpdater::PackagePath() {
    std::string folder;
    if (qor::namespaceFolder(folder) != 0) return QString();
    return QString::fromStdString(folder) + QStringLiteral("/qorwork_updater.exe");
}

void KAutoUpdater::CheckUpdateAsync() {
    // The check waits for the network, so it runs on a pool thread and the caller returns at once.
    QThreadPool::globalInstance()->start([this] { CheckUpdateSync(false); });
}

void KAutoUpdater::ManualCheckUpdateAsync() {
    QThreadPool::globalInstance()->start([this] { CheckUpdateSync(true); });
}

bool KAutoUpdater::CheckUpdateSync(bool manual) {
    // Held for the whole check, so a manual and an automatic check run one after the other.
    QMutexLocker lock(&checkMutex_);
    _ReportStatus(Checking);
    // A manual check ignores the stored time. An automatic one waits until that time has passed: a
    // stored 1000 still blocks at second 1000 and no longer at 1001.
    if (!manual && settings_->AutoUpdateNextCheck() >= QDateTime::currentSecsSinceEpoch()) {
        _ReportStatus(NoNewVersion);
        return false;
    }
    if (!_FetchLatestVersionInfo(manual)) {
        _ReportStatus(CheckingError);
        _SetNextCheckTime(NextCheck::Again);
        return false;
    }
    if (!_HasNewVersion()) {
        _ReportStatus(NoNewVersion);
        _SetNextCheckTime(NextCheck::Later);
        const QString package = PackagePath();
        // With nothing newer on offer, a package left from an earlier download is of no more use.
        if (!package.isEmpty() && QFileInfo::exists(package)) QFile::remove(package);
        return false;
    }
    const QJsonObject info = _LatestInfo();
    QJsonObject json{{"curVersion", configs_->Version()},
                     {"newVersion", info.value("version")},
                     {"desc", info.value("desc")},
                     {"size", info.value("size")}};
    _ReportStatus(NewVersion, json);
    if (_PackageDownloaded()) {
        // Queued to the object's thread, since the heartbeat may start the timer, and a QTimer can
        // only be started from its own thread.
        QMetaObject::invokeMethod(this, [this] { _SendHeartbeat(1); }, Qt::QueuedConnection);
        _ReportStatus(Downloaded, json);
        qInfo() << "Already Download";
        // An automatic check goes on to ask the user; a manual one stops at the Downloaded status.
        if (!manual) emit InstallUpdate(true);
    } else {
        // The portal gives seconds and the timer takes milliseconds: 60 becomes 60000.
        emit sigStartSendHeartbeat(heartbeatIntervalSec_ * 1000);
        _ReportStatus(Downloading, {{"bytesReceived", 0}, {"bytesTotal", info.value("size")}});
        emit DownloadLatest();
        _SetNextCheckTime(NextCheck::Again);
    }
    return true;
}

QString KAutoUpdater::_CloudHost() const {
    const QString host = configs_->ServerConfig(KConfigs::NimboHostKey);
    // A configured host that names its scheme is used as it is; a bare one gets https. An empty
    // host stays empty, which callers take as a reason to give up.
    if (host.isEmpty() || host.contains(QLatin1String("://"))) return host;
    return QStringLiteral("https://") + host;
}

bool KAutoUpdater::_FetchLatestVersionInfo(bool manual) {
    qInfo() << "Fetch latest version info...";
    if (!cookies_ || cookies_->GetSid().isEmpty()) return false;
    const QString host = _CloudHost();
    if (host.isEmpty()) return false;
    QUrl url(host + QStringLiteral("/portal/v1/package/lastest2"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("type"), QStringLiteral("qorwork_windows"));
    query.addQueryItem(QStringLiteral("version"), configs_->Version());
    query.addQueryItem(QStringLiteral("manual"), manual ? QStringLiteral("1") : QStringLiteral("0"));
    // The MD5 of the package already on disk, or an empty value when there is none.
    query.addQueryItem(QStringLiteral("md5"), fileMd5(PackagePath()));
    url.setQuery(query);

    QNetworkReply* reply = network_->ApiGet(url);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The local loop makes this thread wait for the reply. If the reply has already finished, its
    // signal is past and the loop would never be told to quit.
    if (!reply->isFinished()) loop.exec();
    qInfo() << url.toString() << " status: " << reply->error();
    bool ok = false;
    if (reply->error() == QNetworkReply::NoError) {
        const QByteArray body = reply->readAll();
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        if (doc.isObject() && doc.object().value("result").toString() == QLatin1String("ok")) {
            const QJsonObject info = doc.object();
            {
                // Locked for the assignment alone; readers take a copy through _LatestInfo.
                QMutexLocker infoLock(&infoLock_);
                latestInfo_ = info;
            }
            heartbeatIntervalSec_ = info.value("heartbeat_interval_sec").toInt(60);
            forceUpgrade_ = info.value("force_upgrade").toBool(false);
            // Only code 0 offers an update, so an answer without a code counts as no new version.
            code_ = info.value("code").toInt(6);
            nextTrySec_ = qint64(info.value("next_try_sec").toDouble(86400));
            qInfo() << "Fetch Success";
            ok = true;
        } else {
            qWarning() << "Failed to get version info:" << body;
            _SetNextCheckTime(NextCheck::Again);
        }
    }
    delete reply;
    return ok;
}

QJsonObject KAutoUpdater::_LatestInfo() const {
    QMutexLocker lock(&infoLock_);
    return latestInfo_;
}

// Both sides must agree: the portal's code has to be 0, and its version has to be higher by the
// comparison made here.
bool KAutoUpdater::_HasNewVersion() const {
    if (code_ != 0) return false;
    const QString latest = _LatestInfo().value("version").toString();
    const QString current = configs_->Version();
    qInfo() << "version: " << current << " latest: " << latest;
    return IsNewerVersion(current, latest);
}

bool KAutoUpdater::_PackageDownloaded() const {
    const QString md5 = _LatestInfo().value("md5").toString();
    // fileMd5 gives an empty string for a file it cannot read. Without the first test, an answer
    // without an MD5 would match a missing package.
    return !md5.isEmpty() && md5 == fileMd5(PackagePath());
}

// Requires https on both sides and the same host and port as the portal, with no user name or
// password in the URL. A missing port counts as 443, so a URL with ":443" matches a host
// configured without a port.
bool KAutoUpdater::_IsTrustedPackageUrl(const QUrl& url) const {
    const QUrl host(_CloudHost());
    return url.isValid() && url.scheme() == QLatin1String("https") && host.scheme() == QLatin1String("https") &&
           url.host().compare(host.host(), Qt::CaseInsensitive) == 0 && url.port(443) == host.port(443) &&
           url.userInfo().isEmpty();
}

void KAutoUpdater::OnDownloadLatest() { _DownloadLatestVersion(); }

// Returns false when another call holds the lock. True does not mean that a download began: one
// may be running already, which a set packageReply_ shows, or the URL may be empty or refused.
bool KAutoUpdater::_DownloadLatestVersion() {
    if (!downloadMutex_.tryLock()) return false;
    if (!packageReply_) {
        const QUrl url(_LatestInfo().value("url").toString());
        // User info and query are left out of the log, as they can carry credentials.
        qInfo() << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
        if (!url.isEmpty() && !_IsTrustedPackageUrl(url)) {
            qWarning() << "Package refused: it does not come over https from the service's host";
            _ReportStatus(DownloadError);
            _SetNextCheckTime(NextCheck::Again);
        } else if (!url.isEmpty()) {
            QNetworkReply* reply = network_->GetStrict(QNetworkRequest(url));
            packageReply_ = reply;
            connect(reply, &QNetworkReply::downloadProgress, this, &KAutoUpdater::UpdateProgress);
            connect(reply, &QNetworkReply::finished, this, &KAutoUpdater::OnFinished);
        }
    }
    downloadMutex_.unlock();
    return true;
}

void KAutoUpdater::UpdateProgress(qint64 received, qint64 total) {
    QNetworkReply* reply = packageReply_;
    if (!reply || !reply->isOpen()) return;
    // The file is opened at the first progress signal, which empties any older package at that
    // path.
    if (!packageFile_) {
        const QString path = PackagePath();
        packageFile_ = new QFile(path);
        if (path.isEmpty() || !packageFile_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            qWarning() << "Cannot write the package file" << path;
            reply->abort();
            // abort() may already have led to OnFinished through the finished signal; this call
            // then finds packageReply_ null and returns. The unopened packageFile_ is left in
            // place, as OnFinished recognises the failure by it.
            OnFinished();
            return;
        }
    }
    // readAll empties the reply's buffer, so the package goes to disk in pieces and is not
    // collected in memory.
    packageFile_->write(reply->readAll());
    _ReportStatus(Downloading, {{"bytesReceived", received}, {"bytesTotal", total}});
}

void KAutoUpdater::OnFinished() {
    // Both the reply's end and a failed file open lead here; only the first one counts.
    QNetworkReply* reply = packageReply_;
    if (!reply) return;
    // Cleared before anything else, so that a second call returns early and the heartbeat timer
    // sees that no download is running.
    packageReply_ = nullptr;
    reply->disconnect(this);
    _SendHeartbeat(1);
    bool written = false;
    const bool fileFailed = packageFile_ && !packageFile_->isOpen();
    if (packageFile_) {
        if (packageFile_->isOpen() && reply->error() == QNetworkReply::NoError) {
            // Fetches the bytes that came after the last progress signal. `written` stays false
            // when no file was ever opened, and such a download cannot end as Downloaded.
            written = packageFile_->write(reply->readAll()) >= 0 && packageFile_->flush();
        }
        // Closed before _PackageDownloaded reads the file back to compute its MD5.
        packageFile_->close();
        delete packageFile_;
        packageFile_ = nullptr;
    }
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    int status;
    // Tested first, because a file that would not open also aborts the reply and would otherwise
    // be reported as a cancel.
    if (fileFailed) {
        status = DownloadError;
    } else if (reply->error() == QNetworkReply::OperationCanceledError) {
        status = DownloadCancel;
    } else if (reply->error() != QNetworkReply::NoError) {
        status = DownloadError;
    } else if (httpStatus != 200) {
        // Redirects are not followed: a package must come from the URL the portal named.
        status = DownloadError;
    } else {
        status = written && _PackageDownloaded() ? Downloaded : DownloadError;
    }
    if (reply->error() != QNetworkReply::NoError) qWarning() << "Download error:" << reply->error();
    _ReportStatus(status);
    reply->deleteLater();
    qInfo() << "Download Finished";
    // Makes the next automatic check due at once; that check finds the finished package and asks
    // about installing it.
    _SetNextCheckTime(NextCheck::Again);
}

void KAutoUpdater::CancelUpdate() {
    // The abort ends in OnFinished, which reports DownloadCancel and cleans up.
    if (packageReply_) packageReply_->abort();
}

void KAutoUpdater::onStartSendHeartbeat(int intervalMs) {
    // A timer that is already running keeps its interval.
    if (!heartbeatTimer_.isActive()) heartbeatTimer_.start(intervalMs);
}

void KAutoUpdater::OnHeartbeatTimer() {
    if (packageReply_) {
        _SendHeartbeat(0);
    } else {
        // Stopped before the send, because _SendHeartbeat starts the timer again when an earlier
        // heartbeat is still unanswered.
        heartbeatTimer_.stop();
        _SendHeartbeat(1);
    }
}

void KAutoUpdater::_SendHeartbeat(int op) {
    // One heartbeat is in flight at a time. `op` is not kept for later: the timer fires a second
    // from now, and OnHeartbeatTimer picks the value anew by whether a download is running.
    if (heartbeatReply_) {
        heartbeatTimer_.start(1000);
        return;
    }
    const QString host = _CloudHost();
    if (host.isEmpty()) return;
    QNetworkReply* reply =
        network_->ApiPost(QUrl(host + QStringLiteral("/portal/v1/package/heartbeat")), {{"heartbeat_op", op}});
    heartbeatReply_ = reply;
    connect(reply, &QNetworkReply::finished, this, &KAutoUpdater::OnHeartbeatFinished);
}

void KAutoUpdater::OnHeartbeatFinished() {
    QNetworkReply* reply = heartbeatReply_;
    if (!reply) return;
    heartbeatReply_ = nullptr;
    if (reply->error() == QNetworkReply::NoError) {
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        const QJsonObject answer = doc.object();
        // The download is stopped when the answer has op 0 and an ok other than 1. A missing op
        // reads as -1 and changes nothing, while a missing ok reads as 0 and stops it.
        if (doc.isObject() && answer.value("op").toInt(-1) == 0 && answer.value("ok").toInt() != 1) {
            heartbeatTimer_.stop();
            CancelUpdate();
        }
    }
    reply->deleteLater();
}

void KAutoUpdater::_SetNextCheckTime(NextCheck when) {
    qInfo() << QStringLiteral("Set next check time: %1").arg(when == NextCheck::Again ? "Again" : "Later");
    // Again stores 0, which is always in the past. Later adds the portal's delay to the present
    // time; 86400 seconds, used when the answer names none, is one day.
    qint64 next = when == NextCheck::Again ? 0 : QDateTime::currentSecsSinceEpoch() + nextTrySec_;
    // A forced update that is ready to install overrides Later, so putting it off does not delay
    // the next check.
    if (forceUpgrade_ && _HasNewVersion() && _PackageDownloaded()) next = 0;
    settings_->SetAutoUpdateNextCheck(next);
    KAddonsHost* host = KAddonsHost::Instance();
    QObject* mainWindow = host && host->WindowManager() ? host->WindowManager()->MainWindow() : nullptr;
    // Queued and called by name, as this method also runs on the pool thread of a check and must
    // not call into the window from there.
    if (mainWindow) QMetaObject::invokeMethod(mainWindow, "onCheckUpdateNextTime", Qt::QueuedConnection);
}

void KAutoUpdater::OnInstallUpdate(bool ask) {
    // Declining the dialog puts the next automatic check off by the portal's delay, unless the
    // update is forced.
    if (installing_ || (ask && !_ShowInstallDialog())) {
        _SetNextCheckTime(NextCheck::Later);
        installing_ = false;
        return;
    }
    installing_ = true;
    Update();
}

namespace {

// Widens `dialog` to what a window manager's title bar needs for its title: the text and
// room for the icon and buttons beside it. Qt's message box leaves 50 pixels for those,
// and title bars cut a title that does not fit.
void fitTitle(QDialog& dialog) {
    const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
    // Room for the icon and buttons is taken as eight font heights, so with a height of 16 the
    // title gets 128 pixels more than its text.
    const int width = metrics.horizontalAdvance(dialog.windowTitle()) + 8 * metrics.height();
    auto* spacer = new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        // An empty row of height 0 across all columns raises the minimum width and leaves the
        // other rows where they are.
        grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
    } else if (auto* box = qobject_cast<QBoxLayout*>(dialog.layout())) {
        box->addItem(spacer);
    } else {
        // No layout took the spacer over, so it has to be deleted here.
        delete spacer;
    }
}

}  // namespace

// `install` receives the button that means yes, owned by the returned dialog, or null for a forced
// update, where the caller goes by the dialog's result instead.
std::unique_ptr<QDialog> KAutoUpdater::CreateInstallDialog(const KConfigs* configs, const QString& desc, bool force,
                                                           QAbstractButton** install) {
    const QString title = QStringLiteral("%1 - %2").arg(configs->ProductName(), tr("Update"));
    const QString text = tr("The new version is ready to upgrade") + QLatin1Char('\n') + desc;
    *install = nullptr;
    std::unique_ptr<QDialog> dialog;
    if (force) {
        auto box = std::make_unique<KCustomUpdateMsgBox>();
        box->setWindowTitle(title);
        box->setText(text);
        dialog = std::move(box);
    } else {
        auto box = std::make_unique<QMessageBox>();
        box->setWindowTitle(title);
        // The description comes from the portal, so any markup in it is shown as text.
        box->setTextFormat(Qt::PlainText);
        box->setText(text);
        *install = box->addButton(tr("Install"), QMessageBox::YesRole);
        box->addButton(tr("Later"), QMessageBox::NoRole);
        dialog = std::move(box);
    }
    fitTitle(*dialog);
    return dialog;
}

bool KAutoUpdater::_ShowInstallDialog() {
    // exec() runs an event loop of its own, so another install request can arrive while the dialog
    // is open; it counts as declined.
    if (installDialog_) return false;
    QAbstractButton* install = nullptr;
    const std::unique_ptr<QDialog> dialog =
        CreateInstallDialog(configs_, _LatestInfo().value("desc").toString(), forceUpgrade_, &install);
    installDialog_ = dialog.get();
    const int result = dialog->exec();
    installDialog_ = nullptr;
    if (!install) return result == QDialog::Accepted;
    // With custom buttons the result of exec() does not tell which was pressed, so the button
    // itself is compared; closing the box counts as no. The cast holds because `install` is set
    // only for a QMessageBox.
    return static_cast<QMessageBox*>(dialog.get())->clickedButton() == install;
}

// Computes the package's MD5 once more just before the start, because the file may have changed or
// gone since the check that led to the dialog.
void KAutoUpdater::Update() {
    qInfo() << "Install new version";
    const QString package = PackagePath();
    // The folder is the user's own (mode 0700), so the bytes checked here are the bytes
    // that start.
    if (!package.isEmpty() && QFile::setPermissions(package, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
        _PackageDownloaded()) {
        int error = 0;
        // Detached, so the installer keeps running after this program has ended.
        if (qor::startDetachedProcess(package.toStdString(), {"/S"}, &error) < 0) {
            qWarning() << "Cannot start the package, errno" << error;
        }
        return;
    }
    // The package is missing or no longer matches. A manual check ignores the stored time, so it
    // can download the package again straight away.
    QThreadPool::globalInstance()->start([this] { CheckUpdateSync(true); });
}

void KAutoUpdater::_ReportStatus(int status, const QJsonObject& payload) {
    QJsonObject event = payload;
    // Inserted last, so the status name replaces any "status" entry in the payload.
    event.insert(QStringLiteral("status"), StatusName(status));
    emit CheckUpdateStatus(event);
}
