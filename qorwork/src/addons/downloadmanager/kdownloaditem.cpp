/*
 * Keeps the page-visible JSON of a download in step with the engine, under one lock per item. For
 * an ordinary download, Init records the engine's figures and sets the hold, Update turns each
 * engine report into a state, and StartDownload lifts the hold. A batch item starts from the other
 * end: Init stores ids, FetchDownloadUrl gets the URL, StartDownload asks the browser for it, and
 * Begin attaches the engine download that results. The lock is not recursive, so callbacks and
 * locking getters are called outside it.
 */
#include "qorwork/src/addons/downloadmanager/kdownloaditem.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>

#include "qorwork/src/context/knetwork.h"

KDownloadItem::KDownloadItem(int id) : id_(id) {
    json_.insert("id", id);
    json_.insert("incognito", false);
    json_.insert("danger", "safe");
    json_.insert("exists", true);
    json_.insert("paused", false);
    json_.insert("canResume", false);
}

qint64 KDownloadItem::EngineId() const {
    QMutexLocker lock(&lock_);
    return engineId_;
}

QJsonObject KDownloadItem::Json() const {
    QMutexLocker lock(&lock_);
    return json_;
}

QString KDownloadItem::FileName() const {
    QMutexLocker lock(&lock_);
    return json_.value("filename").toString();
}

QString KDownloadItem::State() const {
    QMutexLocker lock(&lock_);
    return json_.value("state").toString();
}

bool KDownloadItem::IsCancelled() const {
    QMutexLocker lock(&lock_);
    return error_ == QLatin1String("USER_CANCELED");
}

// The caller holds the lock. A recorded error wins over the state passed in, so after Cancel a
// late engine report of "in_progress" still shows as "interrupted". canResume comes last because
// it reads the state just stored.
void KDownloadItem::_SetStateLocked(const QString& state) {
    json_.insert("state", error_.isEmpty() ? state : QStringLiteral("interrupted"));
    if (!error_.isEmpty()) json_.insert("error", error_);
    json_.insert("canResume", json_.value("paused").toBool() && json_.value("state") == QLatin1String("in_progress"));
}

namespace {

// Copies the engine's figures into `json` ("url" is left to the caller).
void takeProgress(QJsonObject& json, const qor::browser::DownloadItem& engine, QElapsedTimer& clock,
                  qint64& lastBytes) {
    const qint64 received = engine.receivedBytes();
    // With a total below 1 the bytes received so far stand in for it; the percentage division is
    // skipped while that is still 0.
    const qint64 total = engine.totalBytes() >= 1 ? engine.totalBytes() : received;
    json.insert("referrer", engine.url().toString());
    json.insert("mime", engine.mimeType());
    json.insert("bytesReceived", received);
    json.insert("totalBytes", total);
    json.insert("fileSize", total);
    json.insert("percentComplete", total > 0 ? int(received * 100 / total) : 0);
    // Speed is averaged over windows of at least 500 ms, which also keeps the divisor above zero:
    // 300000 bytes gained in 600 ms give 300000 * 1000 / 600 = 500000 bytes per second. The first
    // call just sets the baseline, and calls inside a window keep the last speed.
    if (!clock.isValid()) {
        clock.start();
        lastBytes = received;
    } else if (clock.elapsed() >= 500) {
        json.insert("currentSpeed", (received - lastBytes) * 1000 / clock.restart());
        lastBytes = received;
    }
    if (!json.contains("currentSpeed")) json.insert("currentSpeed", 0);
}

QString engineState(const qor::browser::DownloadItem& engine) {
    if (engine.isInProgress()) return QStringLiteral("in_progress");
    if (engine.isComplete()) return QStringLiteral("complete");
    if (engine.isCanceled()) return QStringLiteral("interrupted");
    return QStringLiteral("in_queue");
}

}  // namespace

void KDownloadItem::Init(const qor::browser::DownloadItem& engine, const QString& target) {
    QMutexLocker lock(&lock_);
    engineId_ = engine.id();
    json_.insert("url", engine.url().toString());
    json_.insert("startTime", QDateTime::currentDateTime().toString(Qt::ISODate));
    takeProgress(json_, engine, speedClock_, speedBytes_);
    json_.insert("filename", QDir::toNativeSeparators(target));
    json_.insert("state", "in_queue");
    held_ = true;
}

void KDownloadItem::_Control(const QString& action) {
    Control control;
    {
        QMutexLocker lock(&lock_);
        control = control_;
    }
    if (!control) return;
    // Queued to the application object's thread, so it also works from a pool thread. The lambda
    // owns copies of the control and the action and does not touch the item, which may be gone by
    // then.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [control, action] { control(action); },
                              Qt::QueuedConnection);
}

int KDownloadItem::StartDownload() {
    qInfo() << "StartDownload: " << id_ << " " << FileName();
    bool paused;
    {
        QMutexLocker lock(&lock_);
        held_ = false;
        if (engineEnded_) return 1;
        paused = json_.value("paused").toBool();
    }
    // An item paused by request while it was held loses the hold but stays paused; a later Resume
    // then reaches the engine.
    if (!paused) _Control(QStringLiteral("resume"));
    return 0;
}

void KDownloadItem::Update(const qor::browser::DownloadItem& engine, const Control& control) {
    QString finishedPartial;
    QString target;
    bool holdNow = false;
    bool dropPartial = false;
    {
        QMutexLocker lock(&lock_);
        if (engineId_ < 0) engineId_ = engine.id();
        if (!control_) control_ = control;
        takeProgress(json_, engine, speedClock_, speedBytes_);
        QString state = engineState(engine);
        if (held_ && state == QLatin1String("in_progress")) {
            state = QStringLiteral("in_queue");
            holdNow = true;
        }
        _SetStateLocked(state);
        if (engine.isComplete() || engine.isCanceled()) engineEnded_ = true;
        target = json_.value("filename").toString();
        if (engine.isComplete()) finishedPartial = engine.fullPath();
        dropPartial = engine.isCanceled();
    }
    // Called after the lock is released, since a control that came back into this item would
    // deadlock. It is sent on each update that still finds the held engine running.
    if (holdNow && control) control(QStringLiteral("pause"));
    // QFile::rename does not overwrite, so the old target goes first. The path comparison matters:
    // were both names the same, that removal would delete the finished file itself.
    if (!finishedPartial.isEmpty() && QFileInfo::exists(finishedPartial) &&
        QDir::cleanPath(finishedPartial) != QDir::cleanPath(target)) {
        QFile::remove(target);
        if (!QFile::rename(finishedPartial, target)) {
            qWarning() << "Cannot rename the finished download to" << target;
            QMutexLocker lock(&lock_);
            error_ = QStringLiteral("FILE_FAILED");
            _SetStateLocked(QStringLiteral("interrupted"));
        }
    }
    if (dropPartial) QFile::remove(engine.fullPath());
}

int KDownloadItem::Cancel() {
    _Control(QStringLiteral("cancel"));
    QMutexLocker lock(&lock_);
    // Set without waiting for the engine, so the item reads as cancelled at once.
    error_ = QStringLiteral("USER_CANCELED");
    _SetStateLocked(QStringLiteral("interrupted"));
    return 0;
}

int KDownloadItem::Pause() {
    bool running;
    {
        QMutexLocker lock(&lock_);
        json_.insert("paused", true);
        // Passing the current state back in refreshes canResume for the new flag.
        _SetStateLocked(json_.value("state").toString());
        running = !held_;
    }
    if (running) _Control(QStringLiteral("pause"));
    return 0;
}

int KDownloadItem::Resume() {
    bool running;
    {
        QMutexLocker lock(&lock_);
        json_.insert("paused", false);
        _SetStateLocked(json_.value("state").toString());
        running = !held_;
    }
    // A held item stays held: only its turn in the queue starts it.
    if (running) _Control(QStringLiteral("resume"));
    return 0;
}

int KDownloadItem::RemoveFile() {
    QMutexLocker lock(&lock_);
    if (json_.value("state") != QLatin1String("complete") || removedFile_) return 0;
    const QString path = json_.value("filename").toString();
    // A file that is already missing counts as removed; if removal fails with the file still
    // there, the flag stays false and a later call tries again.
    removedFile_ = QFile::remove(path) || !QFileInfo::exists(path);
    return 0;
}

KBatchDownloadItem::KBatchDownloadItem(int id, int batchId) : KDownloadItem(id), batchId_(batchId) {
    json_.insert("batch_id", batchId);
}

// No hold is set, as there is no engine download yet; the engine id stays -1 until Begin, which is
// what Begun tests.
void KBatchDownloadItem::Init(const QString& target, qint64 groupId, qint64 fileId) {
    QMutexLocker lock(&lock_);
    groupId_ = groupId;
    fileId_ = fileId;
    json_.insert("filename", QDir::toNativeSeparators(target));
    json_.insert("state", "in_queue");
}

void KBatchDownloadItem::PreStartDownload() {
    qInfo() << "Batch Item Pre Start";
    QMutexLocker lock(&lock_);
    json_.insert("state", "in_progress");
    // Placeholder sizes, shown until Begin puts in the engine's figures through takeProgress.
    json_.insert("totalBytes", 1024);
    json_.insert("fileSize", 1024);
    json_.insert("bytesReceived", 0);
    json_.insert("currentSpeed", 0);
    json_.insert("percentComplete", 0);
    json_.insert("startTime", QDateTime::currentDateTime().toString(Qt::ISODate));
}

bool KBatchDownloadItem::FetchDownloadUrl(KNetwork* network, const QString& cloudHost) {
    qInfo() << "Batch Item Fetch Download Url";
    QString url;
    // Runs before the lock is taken, because it locks by itself and also waits for the network.
    const bool ok = _ExchangeDownloadUrl(network, cloudHost, &url);
    QMutexLocker lock(&lock_);
    if (ok) {
        json_.insert("url", url);
    } else {
        _SetStateLocked(QStringLiteral("interrupted"));
    }
    return ok;
}

bool KBatchDownloadItem::_ExchangeDownloadUrl(KNetwork* network, const QString& cloudHost, QString* url) {
    auto fail = [this](const QString& error) {
        QMutexLocker lock(&lock_);
        error_ = error;
        return false;
    };
    if (cloudHost.isEmpty() || !network) return fail(QStringLiteral("SERVER_FAILED"));
    qint64 group, file;
    {
        QMutexLocker lock(&lock_);
        group = groupId_;
        file = fileId_;
    }
    const QString path = QStringLiteral("/api/v3/groups/%1/files/%2/download").arg(group).arg(file);
    QNetworkReply* reply = network->ApiGet(QUrl(cloudHost + path));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not signal again, and the loop would then never quit.
    if (!reply->isFinished()) loop.exec();
    const QByteArray body = reply->readAll();
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QNetworkReply::NetworkError error = reply->error();
    delete reply;
    // The body is checked before the network error, since an error reply may carry its reason as
    // JSON in "result"; a body that is not a JSON object becomes SERVER_FAILED.
    if (!doc.isObject()) {
        qWarning() << "Invalid Json Data: " << body;
        return fail(QStringLiteral("SERVER_FAILED"));
    }
    if (error != QNetworkReply::NoError) {
        qWarning() << "Error Respone: " << path << error << body;
        return fail(doc.object().value("result").toString());
    }
    // A refusal can come with status 200: without a URL the answer is a failure.
    *url = doc.object().value("fileinfo").toObject().value("url").toString();
    if (url->isEmpty()) {
        const QString result = doc.object().value("result").toString();
        qWarning() << "Error Respone: " << path << result;
        return fail(result.isEmpty() ? QStringLiteral("SERVER_FAILED") : result);
    }
    qInfo() << "Success: download url received";
    return true;
}

int KBatchDownloadItem::StartDownload() {
    qInfo() << "BatchDownloadItem StartDownload: " << id_ << " " << FileName();
    // FetchDownloadUrl must have succeeded before this, or the URL is empty.
    const QUrl url(Url());
    if (starter_) {
        auto start = starter_;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [start, url] { start(url); }, Qt::QueuedConnection);
    }
    return 0;
}

void KBatchDownloadItem::Begin(const qor::browser::DownloadItem& engine) {
    QMutexLocker lock(&lock_);
    engineId_ = engine.id();
    held_ = false;
    // The item's "url" stays as it was fetched, since takeProgress leaves it alone and the manager
    // pairs the engine download with this item by it.
    takeProgress(json_, engine, speedClock_, speedBytes_);
}

bool KBatchDownloadItem::Begun() const { return EngineId() >= 0; }

QString KBatchDownloadItem::Url() const {
    QMutexLocker lock(&lock_);
    return json_.value("url").toString();
}
