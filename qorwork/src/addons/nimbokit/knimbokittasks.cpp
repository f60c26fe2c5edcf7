// The cloud task kinds.

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/addons/nimbokit/knimbodownloadcallback.h"
#include "qorwork/src/addons/nimbokit/knimbokitconvertsecuritydoctask.h"
#include "qorwork/src/addons/nimbokit/knimbokitconverttandemodoctask.h"
#include "qorwork/src/addons/nimbokit/knimbokitdownloadtask.h"
#include "qorwork/src/addons/nimbokit/knimbokituploadtandemodoctask.h"
#include "qorwork/src/addons/nimbokit/knimbokituploadtask.h"
#include "qorwork/src/addons/nimbokit/knimbouploadcallback.h"
#include "qorwork/src/addons/sds/ksds.h"
#include "qorwork/src/addons/sds/ksdsasyncconvertworker.h"
#include "qorwork/src/common/khelper.h"

namespace {

// Runs cloud transfers as state machines and keeps a JSON record of each for the pages. The base
// task owns the state, the errors and the progress, while subclasses add downloads, uploads and
// tasks that download, convert and upload in turn. Start makes fresh callback adapters when needed
// and queues the task; the adapters' signals then move the state, and slots drop signals from
// replaced adapters. Multi-step tasks emit uploadStep or errorStep so that their listener starts
// or abandons the next phase. Runs end in OnFinish, which removes temporary files before the base
// marks the task finished and retries a pending application exit.
QString stateName(int state) {
    switch (state) {
    case KNimboKitTask::kInProgress: return QStringLiteral("in_progress");
    case KNimboKitTask::kInQueue: return QStringLiteral("in_queue");
    case KNimboKitTask::kPrepare: return QStringLiteral("prepare");
    case KNimboKitTask::kComplete: return QStringLiteral("complete");
    case KNimboKitTask::kInterrupted: return QStringLiteral("interrupted");
    default: return QStringLiteral("unknown");
    }
}

// A number the page gave as a number or as decimal text; `fallback` otherwise.
qint64 numberOf(const QJsonValue& value, qint64 fallback) {
    // A fraction is cut off, so 12.7 gives 12.
    if (value.isDouble()) return static_cast<qint64>(value.toDouble());
    bool ok = false;
    const qint64 number = value.toString().toLongLong(&ok);
    // A missing value or text such as "abc" does not parse and gives the fallback. JSON text "42"
    // gives 42.
    return ok ? number : fallback;
}

// Yields an empty string for a missing key, so the Create methods can test for missing and empty
// arguments with one isEmpty().
QString text(const QJsonObject& args, const char* key) { return KNimboKitTask::ValueText(args.value(QLatin1String(key))); }

// Only a real JSON boolean counts: the text "false" or the number 0 gives the fallback.
bool flag(const QJsonObject& args, const char* key, bool fallback) {
    const QJsonValue value = args.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// A page-given name as one path component; empty when nothing usable is left.
QString singleComponent(const QString& name) {
    // Backslashes are turned into slashes first so that Windows paths split on every platform:
    // "C:\tmp\a.doc" gives "a.doc". A name that ends in a slash, such as "dir/", gives an empty
    // string.
    const QString last = QFileInfo(QString(name).replace('\\', '/')).fileName();
    // "." and ".." survive fileName() but name a folder, and ".." joined to the task's folder
    // would lead out of it.
    return last == QLatin1String(".") || last == QLatin1String("..") ? QString() : last;
}

// The download target of a conversion task: the page's "filepath", else `fname` in a fresh
// temporary folder of the task's own (one per task: a task removes its folder when it
// ends), which *ownFolder names.
QString downloadTarget(const QJsonObject& args, const char* kind, long id, const QString& fname, QString* ownFolder) {
    const QString given = text(args, "filepath");
    // *ownFolder stays empty here, which later tells OnFinish that the folder belongs to the page
    // and must not be removed.
    if (!given.isEmpty()) return given;
    *ownFolder = KHelper::TempFolder(QLatin1String(kind)) + QLatin1Char('/') +
                 QString::number(QDateTime::currentSecsSinceEpoch()) + QLatin1Char('.') + QString::number(-id);
    // For id -3 at second 1700000000 the folder ends in "/1700000000.3". The id part keeps tasks
    // created within the same second apart, so one task's cleanup cannot delete another's
    // download.
    return *ownFolder + QLatin1Char('/') + fname;
}

}  // namespace

// ---- KNimboKitTask

KNimboKitTask::KNimboKitTask(long id, int type, const QString& filePath, const QString& groupId, QObject* parent)
    : QObject(parent), id_(id), type_(type) {
    // The cast picks the double constructor, since a long matches several QJsonValue overloads
    // equally well.
    json_.insert(QStringLiteral("id"), static_cast<double>(id));
    json_.insert(QStringLiteral("type"), type);
    json_.insert(QStringLiteral("filepath"), filePath);
    json_.insert(QStringLiteral("groupid"), groupId);
    // -1 stands until the first progress signal brings a total.
    json_.insert(QStringLiteral("totalBytes"), -1);
    json_.insert(QStringLiteral("bytesReceived"), 0);
    // A new task counts as interrupted, which is not an active state, so the first Start() is
    // accepted in the same way as a restart.
    SetState(kInterrupted);
}

KNimboKitTask::~KNimboKitTask() = default;

// Brings page values to one text form: 42 and "42" both give "42", and true gives "true". Null,
// missing values, arrays and objects give an empty string. Numbers go through qint64 so that large
// ids are not written with an exponent.
QString KNimboKitTask::ValueText(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isDouble()) return QString::number(static_cast<qint64>(value.toDouble()));
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
}

QString KNimboKitTask::Text(const char* key) const { return ValueText(json_.value(QLatin1String(key))); }

// Keeps state_ and the "state" text in the JSON in step, so state changes must go through here.
void KNimboKitTask::SetState(int state) {
    // A cancel request is not a state of its own: it is stored as interrupted, with the error type
    // telling it apart from a failure.
    if (state == kCancelRequest) {
        state = kInterrupted;
        json_.insert(QStringLiteral("errortype"), QStringLiteral("USER_CANCELED"));
    }
    // Queueing begins a new run, so the errors of the previous run must not show in it. The other
    // states leave the error keys alone.
    if (state == kInQueue) {
        json_.remove(QStringLiteral("errortype"));
        json_.remove(QStringLiteral("errormsg"));
    }
    state_ = state;
    json_.insert(QStringLiteral("state"), stateName(state));
}

// "extra" is carried through unread. A missing, empty or non-object value adds no key.
void KNimboKitTask::CopyExtra(const QJsonObject& args) {
    const QJsonObject extra = args.value(QStringLiteral("extra")).toObject();
    if (!extra.isEmpty()) json_.insert(QStringLiteral("extra"), extra);
}

// Tells whether the running slot was called by an adapter still in use. A restart after a cancel
// replaces the adapters, and late signals of the old ones must not change the new run. sender() is
// only meaningful inside a slot, so this must not be used from ordinary calls.
bool KNimboKitTask::FromCurrentAdapter() const {
    QObject* from = sender();
    // The null test matters: an adapter the task never made is a null pointer too, and a null
    // sender would compare equal to it.
    return from && IsCurrentAdapter(from);
}

// Subclasses with a further download adapter extend this test; without that, FromCurrentAdapter()
// would reject the signals of their download phase.
bool KNimboKitTask::IsCurrentAdapter(QObject* from) const {
    return from == downloadCallback_.get() || from == uploadCallback_.get();
}

bool KNimboKitTask::IsActive() const { return state_ == kInProgress || state_ == kInQueue || state_ == kPrepare; }

// Refuses a task that is already queued, preparing or running. Interrupted and completed tasks may
// both start again. This only prepares the run and leaves the transfer itself to the caller.
bool KNimboKitTask::Start() {
    if (IsActive()) return false;
    // Goes through the virtual method, so each subclass sets up all the adapters its phases need.
    PrepareCallback();
    cancelled_ = false;
    finished_ = false;
    // Zero makes the first progress signal of the new run count as due at once.
    lastProgressMs_ = 0;
    SetState(kInQueue);
    return true;
}

// Works only on an active task. OnFinish() is not called here: it follows from Fail() or a success
// slot, so temporary files stay in place until then.
bool KNimboKitTask::Cancel() {
    if (!IsActive()) return false;
    // Set before the adapters are cancelled, so that a failure they report in response is already
    // treated as the result of a cancel in Fail().
    cancelled_ = true;
    if (downloadCallback_) downloadCallback_->cancel();
    if (uploadCallback_) uploadCallback_->cancel();
    json_.insert(QStringLiteral("errortype"), QStringLiteral("USER_CANCELED"));
    SetState(kInterrupted);
    return true;
}

// Sets "exists" by state: a completed task is checked on disk, an interrupted one is always false,
// and an active one is true without a look at the disk.
void KNimboKitTask::RefreshExists() {
    bool exists = true;
    if (state_ == kComplete) exists = QFileInfo::exists(Text("filepath"));
    else if (state_ == kInterrupted) exists = false;
    json_.insert(QStringLiteral("exists"), exists);
}

// The result of the removal is not used; RefreshExists() looks at the disk again, so a file that
// could not be deleted is still shown as existing.
void KNimboKitTask::RemoveFile() {
    if (state_ != kComplete) return;
    QFile::remove(Text("filepath"));
    RefreshExists();
    emit updated(id_);
}

void KNimboKitTask::onProgress(double total, double received) {
    // Progress posted before a cancel must not turn the task back to running.
    if (cancelled_ || !FromCurrentAdapter()) return;
    // This also ends the queued and preparing states, as no other signal reports the start of the
    // transfer.
    SetState(kInProgress);
    json_.insert(QStringLiteral("totalBytes"), total);
    json_.insert(QStringLiteral("bytesReceived"), received);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The JSON takes in every accepted progress signal, but listeners are told at most once per
    // interval. The last bytes may therefore go unannounced until the update that ends the run.
    if (lastProgressMs_ == 0 || now - lastProgressMs_ >= kProgressIntervalMs) {
        lastProgressMs_ = now;
        emit updated(id_);
    }
}

// Slot for adapter signals only. Code that ends a run for its own reasons calls Fail() directly,
// since the sender test does not fit there.
void KNimboKitTask::onFailed(int code, const QString& errorType, const QString& errorMessage) {
    if (FromCurrentAdapter()) Fail(code, errorType, errorMessage);
}

// Common end of a failed run, also reached after a cancel. Subclass cleanup happens in the virtual
// OnFinish(), so by the time `failed` is emitted the task's temporary files have been dealt with.
void KNimboKitTask::Fail(int code, const QString& errorType, const QString& errorMessage) {
    qInfo() << "nimbokittask::onFailed" << code << errorType << errorMessage;
    SetState(kInterrupted);
    json_.insert(QStringLiteral("errortype"), errorType);
    json_.insert(QStringLiteral("errormsg"), errorMessage);
    // After a cancel the page update is left out, but the cleanup and the `failed` signal below
    // still take place.
    if (!cancelled_) emit updated(id_);
    OnFinish();
    emit failed(id_);
}

void KNimboKitTask::OnFinish() {
    // Set before RetryExit(), so that whatever runs during the exit attempt already finds this
    // task finished.
    finished_ = true;
    KAddonsHost* host = KAddonsHost::Instance();
    if (host && host->IsExiting()) host->RetryExit();
}

// ---- KNimboKitDownloadTask

KNimboKitDownloadTask* KNimboKitDownloadTask::Create(long id, const QJsonObject& args) {
    // The target path is the one required argument; without it no task is made and the caller gets
    // null.
    const QString filePath = text(args, "filepath");
    if (filePath.isEmpty()) return nullptr;
    // A missing or unreadable id becomes "0", while a number or decimal text keeps its value: 42
    // and "42" both give "42".
    const QString groupId = QString::number(numberOf(args.value(QStringLiteral("groupid")), 0));
    auto* task = new KNimboKitDownloadTask(id, kDownload, filePath, groupId);
    task->SetValue(QStringLiteral("fileid"), QString::number(numberOf(args.value(QStringLiteral("fileid")), 0)));
    const QJsonValue history = args.value(QStringLiteral("historyfileid"));
    // Here a missing id must stay distinct from zero: no value or null gives an empty text,
    // anything else a number.
    task->SetValue(QStringLiteral("historyfileid"),
                   history.isUndefined() || history.isNull() ? QString() : QString::number(numberOf(history, 0)));
    task->CopyExtra(args);
    return task;
}

// An adapter is reused until it has been cancelled, so a restart after a plain failure keeps its
// connections and does not connect twice. A cancelled one is replaced, which also makes its late
// signals fail the sender test.
void KNimboKitDownloadTask::PrepareCallback() {
    if (downloadCallback_ && !downloadCallback_->isCancelled()) return;
    downloadCallback_ = std::make_shared<KNimboDownloadCallback>();
    connect(downloadCallback_.get(), &KNimboDownloadCallback::successed, this, &KNimboKitDownloadTask::onSuccessed);
    connect(downloadCallback_.get(), &KNimboDownloadCallback::failed, this, &KNimboKitTask::onFailed);
    connect(downloadCallback_.get(), &KNimboDownloadCallback::progress, this, &KNimboKitTask::onProgress);
}

bool KNimboKitDownloadTask::Start() {
    if (!KNimboKitTask::Start()) return false;
    // Must follow the base call, because the result depends on the new state: the queued task now
    // gives true.
    RefreshExists();
    return true;
}

bool KNimboKitDownloadTask::Cancel() {
    if (!KNimboKitTask::Cancel()) return false;
    // The state is interrupted by now, so this sets "exists" to false.
    RefreshExists();
    return true;
}

void KNimboKitDownloadTask::onSuccessed() {
    if (!FromCurrentAdapter()) return;
    SetState(kComplete);
    // Checks the disk only because the state is already complete; the update below then carries
    // the result.
    RefreshExists();
    emit updated(Id());
    OnFinish();
}

// ---- KNimboKitUploadTask

KNimboKitUploadTask::KNimboKitUploadTask(long id, int type, const QString& filePath, const QString& groupId,
                                         QObject* parent)
    : KNimboKitTask(id, type, filePath, groupId, parent) {}

// Needs a file path, a group id and a parent id, else returns null. A missing "fname" falls back
// to the name part of the path, so "/docs/a.doc" uploads as "a.doc". `sds` may be null, in which
// case no document guid is read.
KNimboKitUploadTask* KNimboKitUploadTask::Create(long id, const QJsonObject& args, KSDS* sds) {
    const QString filePath = text(args, "filepath");
    const QString groupId = text(args, "groupid");
    if (filePath.isEmpty() || groupId.isEmpty() || text(args, "parentid").isEmpty()) return nullptr;
    const QString fname = text(args, "fname");
    auto* task = new KNimboKitUploadTask(id, kUpload, filePath, groupId);
    task->FillUploadValues(args, fname.isEmpty() ? QFileInfo(filePath).fileName() : fname, true);
    task->ReadSecureGuid(sds);
    return task;
}

// Fills the keys shared by all upload kinds. "filename" may later be replaced by a converted name,
// while "originname" keeps the one given here. Name checking is on unless the page turns it off,
// and pushing is off unless it turns it on.
void KNimboKitUploadTask::FillUploadValues(const QJsonObject& args, const QString& fileName, bool withAction) {
    SetValue(QStringLiteral("filename"), fileName);
    SetValue(QStringLiteral("originname"), fileName);
    SetValue(QStringLiteral("parentid"), text(args, "parentid"));
    SetValue(QStringLiteral("checkname"), flag(args, "checkname", true));
    SetValue(QStringLiteral("parentpath"), text(args, "parentpath"));
    SetValue(QStringLiteral("im_push"), flag(args, "im_push", false));
    // The key is written even for kinds that take no action, so readers find an empty text there.
    SetValue(QStringLiteral("action"), withAction ? text(args, "action") : QString());
    CopyExtra(args);
}

// Looks only at the listed office suffixes, in either case. A read that fails or gives no guid
// leaves the key out and does not stop the upload.
void KNimboKitUploadTask::ReadSecureGuid(KSDS* sds) {
    static const QStringList kSuffixes{"doc", "docx", "qor", "qors", "xls", "xlsx",
                                       "qcs", "qcss", "ppt", "pptx", "qpx", "qpxs"};
    const QString path = Text("filepath");
    if (!sds || !kSuffixes.contains(QFileInfo(path).suffix().toLower())) return;
    QString guid;
    if (sds->ReadDocGuid(path, guid) == 0 && !guid.isEmpty()) SetValue(QStringLiteral("secureGuid"), guid);
}

// Follows the same reuse rule as the download task, with one more signal for the preparing phase.
void KNimboKitUploadTask::PrepareCallback() {
    if (uploadCallback_ && !uploadCallback_->isCancelled()) return;
    uploadCallback_ = std::make_shared<KNimboUploadCallback>();
    connect(uploadCallback_.get(), &KNimboUploadCallback::successed, this, &KNimboKitUploadTask::onSuccessed);
    connect(uploadCallback_.get(), &KNimboUploadCallback::failed, this, &KNimboKitTask::onFailed);
    connect(uploadCallback_.get(), &KNimboUploadCallback::progress, this, &KNimboKitTask::onProgress);
    connect(uploadCallback_.get(), &KNimboUploadCallback::prepare, this, &KNimboKitUploadTask::onPrepare);
}

// Only the beginning of the preparation changes the state; its end is ignored, and the next
// progress or result signal moves the task on. The cancel test keeps a signal already under way
// from making the task active again.
void KNimboKitUploadTask::onPrepare(bool preparing) {
    if (!preparing || IsCancelled() || !FromCurrentAdapter()) return;
    SetState(kPrepare);
    emit updated(Id());
}

// Copies the stored file's record into the task's JSON, so pages get it with the one update at the
// end. "groupid" and "parentid" are overwritten with the values of the stored file.
void KNimboKitUploadTask::onSuccessed(const KNimboFileInfo& file) {
    if (!FromCurrentAdapter()) return;
    SetState(kComplete);
    const auto utf8 = [](const std::string& s) { return QString::fromStdString(s); };
    const QString storedName = utf8(file.fname);
    // True when the file was stored under another base name: "plan.doc" stored as "plan(1).doc"
    // gives true. Suffixes are not compared, so "plan.doc" stored as "plan.docx" gives false.
    SetValue(QStringLiteral("exist_fname"),
             QFileInfo(Text("filename")).completeBaseName() != QFileInfo(storedName).completeBaseName());
    SetValue(QStringLiteral("fileid"), utf8(file.fileid));
    SetValue(QStringLiteral("groupid"), utf8(file.groupid));
    SetValue(QStringLiteral("parentid"), utf8(file.parentid));
    SetValue(QStringLiteral("fname"), storedName);
    // JSON numbers are doubles, so integers are exact up to 2^53.
    SetValue(QStringLiteral("fsize"), static_cast<double>(file.fsize));
    SetValue(QStringLiteral("ftype"), utf8(file.ftype));
    SetValue(QStringLiteral("ctime"), static_cast<double>(file.ctime));
    SetValue(QStringLiteral("mtime"), static_cast<double>(file.mtime));
    SetValue(QStringLiteral("fver"), static_cast<double>(file.fver));
    SetValue(QStringLiteral("fsha"), utf8(file.fsha));
    SetValue(QStringLiteral("storeid"), utf8(file.storeid));
    SetValue(QStringLiteral("deleted"), file.deleted);
    SetValue(QStringLiteral("secure_guid"), utf8(file.secure_guid));
    SetValue(QStringLiteral("creatorId"), static_cast<double>(file.creatorId));
    SetValue(QStringLiteral("creatorName"), utf8(file.creatorName));
    SetValue(QStringLiteral("creatorAvatar"), utf8(file.creatorAvatar));
    SetValue(QStringLiteral("modifierId"), static_cast<double>(file.modifierId));
    SetValue(QStringLiteral("modifierName"), utf8(file.modifierName));
    SetValue(QStringLiteral("modifierAvatar"), utf8(file.modifierAvatar));
    const nimbokit::UserAcl& acl = file.userAcl;
    SetValue(QStringLiteral("userAcl"),
             QJsonObject{{"read", acl.read}, {"new_empty", acl.new_empty}, {"upload", acl.upload},
                         {"update", acl.update}, {"rename", acl.rename}, {"move", acl.move}, {"copy", acl.copy},
                         {"share", acl.share}, {"delete_", acl.delete_}, {"download", acl.download},
                         {"secret", acl.secret}});
    QJsonArray labels;
    for (const nimbokit::FileLabel& label : file.labels) {
        labels.append(QJsonObject{{"labelid", utf8(label.labelid)}, {"name", utf8(label.name)},
                                  {"type", utf8(label.type)}, {"ctime", static_cast<double>(label.ctime)}});
    }
    SetValue(QStringLiteral("labels"), labels);
    const auto texts = [&utf8](const std::vector<std::string>& list) {
        QJsonArray array;
        for (const std::string& item : list) array.append(utf8(item));
        return array;
    };
    SetValue(QStringLiteral("file_content"), texts(file.file_content));
    SetValue(QStringLiteral("file_name"), texts(file.file_name));
    emit updated(Id());
    OnFinish();
}

// ---- KNimboKitUploadTandemoDocTask

QString KNimboKitUploadTandemoDocTask::TandemoName(const QString& fileName) {
    const QFileInfo info(fileName);
    // completeBaseName() cuts only the last suffix: "plan.v2.qcs" becomes "plan.v2.xls".
    if (info.suffix() == QLatin1String("qcs")) return info.completeBaseName() + QStringLiteral(".xls");
    if (info.suffix() == QLatin1String("qor")) return info.completeBaseName() + QStringLiteral(".doc");
    return fileName;
}

// Has the same required arguments as the plain upload, but reads no document guid and leaves
// "action" empty. The suffix change applies only to a name taken from the path; an explicit
// "fname" is used as given.
KNimboKitUploadTandemoDocTask* KNimboKitUploadTandemoDocTask::Create(long id, const QJsonObject& args) {
    const QString filePath = text(args, "filepath");
    const QString groupId = text(args, "groupid");
    if (filePath.isEmpty() || groupId.isEmpty() || text(args, "parentid").isEmpty()) return nullptr;
    const QString fname = text(args, "fname");
    auto* task = new KNimboKitUploadTandemoDocTask(id, kUploadTandemoDoc, filePath, groupId);
    task->FillUploadValues(args, fname.isEmpty() ? TandemoName(QFileInfo(filePath).fileName()) : fname, false);
    return task;
}

// ---- KNimboKitConvertTandemoDocTask

KNimboKitConvertTandemoDocTask* KNimboKitConvertTandemoDocTask::Create(long id, const QJsonObject& args) {
    // Reduced to one component because the name is joined to the temporary folder below. A name
    // with nothing usable left counts as missing.
    const QString fname = singleComponent(text(args, "fname"));
    const QString groupId = text(args, "groupid");
    const QString fileId = text(args, "fileid");
    if (fname.isEmpty() || groupId.isEmpty() || text(args, "parentid").isEmpty() || fileId.isEmpty()) return nullptr;
    QString ownFolder;
    const QString filePath = downloadTarget(args, "nimbokitdl", id, fname, &ownFolder);
    auto* task = new KNimboKitConvertTandemoDocTask(id, kConvertTandemoDoc, filePath, groupId);
    // Stays empty when the page chose the path, and OnFinish() then leaves the downloaded file
    // alone.
    task->ownTempFolder_ = ownFolder;
    task->FillUploadValues(args, fname, false);
    task->SetValue(QStringLiteral("fileid"), fileId);
    return task;
}

// The task needs two adapters: the inherited one for the upload and phaseCallback_ for the
// download before it. They are tested separately, so each is replaced only if it was cancelled.
void KNimboKitConvertTandemoDocTask::PrepareCallback() {
    KNimboKitUploadTandemoDocTask::PrepareCallback();
    if (phaseCallback_ && !phaseCallback_->isCancelled()) return;
    phaseCallback_ = std::make_shared<KNimboDownloadCallback>();
    connect(phaseCallback_.get(), &KNimboDownloadCallback::successed, this,
            &KNimboKitConvertTandemoDocTask::onDownloadSuccessed);
    connect(phaseCallback_.get(), &KNimboDownloadCallback::failed, this,
            &KNimboKitConvertTandemoDocTask::onDownloadFailed);
    connect(phaseCallback_.get(), &KNimboDownloadCallback::progress, this,
            &KNimboKitConvertTandemoDocTask::onDownloadProgress);
}

bool KNimboKitConvertTandemoDocTask::IsCurrentAdapter(QObject* from) const {
    return from == phaseCallback_.get() || KNimboKitUploadTandemoDocTask::IsCurrentAdapter(from);
}

// Cancels both phases' adapters, since the task may be in either one. Both are then replaced at
// the next Start().
bool KNimboKitConvertTandemoDocTask::Cancel() {
    if (!KNimboKitUploadTandemoDocTask::Cancel()) return false;
    if (phaseCallback_) phaseCallback_->cancel();
    return true;
}

void KNimboKitConvertTandemoDocTask::onDownloadSuccessed() {
    if (!FromCurrentAdapter()) return;
    // The task is not complete yet: the state stays as it is and OnFinish() is not run, because
    // the upload still needs the downloaded file.
    emit uploadStep(Id());
}

// Without the file there is nothing to upload, so the whole task fails. Fail() has cleaned up and
// emitted `failed` before errorStep goes out.
void KNimboKitConvertTandemoDocTask::onDownloadFailed(int code, const QString& errorType, const QString& message) {
    if (!FromCurrentAdapter()) return;
    Fail(code, errorType, message);
    emit errorStep(Id());
}

// A direct call, so sender() inside onProgress() is still the download adapter, which
// IsCurrentAdapter() of this class accepts. Both phases write the same byte counts, so they start
// over with the upload.
void KNimboKitConvertTandemoDocTask::onDownloadProgress(double total, double received) { onProgress(total, received); }

void KNimboKitConvertTandemoDocTask::OnFinish() {
    // Comes before the base call, which may set off the application's exit.
    if (!ownTempFolder_.isEmpty()) QDir(ownTempFolder_).removeRecursively();
    KNimboKitUploadTandemoDocTask::OnFinish();
}

// ---- KNimboKitUploadSecurityDocTask

KNimboKitUploadSecurityDocTask::KNimboKitUploadSecurityDocTask(long id, int type, const QString& filePath,
                                                               const QString& groupId, KSDS* sds)
    : KNimboKitUploadTask(id, type, filePath, groupId), worker_(new KSDSAsyncConvertWorker(sds, this)) {
    connect(worker_, &KSDSAsyncConvertWorker::result, this, &KNimboKitUploadSecurityDocTask::OnConvertResult);
}

// Unlike the plain upload this cannot do without `sds`, as the conversion depends on it; null is
// returned when it is missing.
KNimboKitUploadSecurityDocTask* KNimboKitUploadSecurityDocTask::Create(long id, const QJsonObject& args, KSDS* sds) {
    const QString filePath = text(args, "filepath");
    const QString groupId = text(args, "groupid");
    if (!sds || filePath.isEmpty() || groupId.isEmpty() || text(args, "parentid").isEmpty()) return nullptr;
    const QString fname = text(args, "fname");
    auto* task = new KNimboKitUploadSecurityDocTask(id, kUploadSecurityDoc, filePath, groupId, sds);
    task->FillUploadValues(args, fname.isEmpty() ? QFileInfo(filePath).fileName() : fname, true);
    task->ReadSecureGuid(sds);
    return task;
}

// Runs between Start() and the upload. It ends in uploadStep at once if a secured file is at hand;
// otherwise the worker answers later through OnConvertResult().
void KNimboKitUploadSecurityDocTask::ConversionStep() {
    if (converted_ && QFileInfo::exists(Text("filepath"))) {
        emit uploadStep(Id());
        return;
    }
    // The secured file of an earlier run is gone, as OnFinish() removes it. "filename" and
    // "filepath" still name it, so the originals must be put back or the worker would be given a
    // path that no longer exists.
    if (converted_) {
        converted_ = false;
        SetValue(QStringLiteral("filename"), originalName_);
        SetValue(QStringLiteral("filepath"), originalPath_);
    }
    worker_->Start(Text("filename"), Text("filepath"), QString());
}

void KNimboKitUploadSecurityDocTask::OnConvertResult(int code, const QString& fileName, const QString& securedPath,
                                                     const QString& docGuid) {
    // A cancel does not stop the worker from delivering its result, so the cancelled run is closed
    // here. Fail() then runs OnFinish() and emits `failed`, without a page update.
    if (IsCancelled()) {
        // The secured file of a conversion nobody waits for any more is not kept.
        if (code == 0) KSDS::RemoveWorkFolder(securedPath);
        Fail(code, QStringLiteral("cancel"), QStringLiteral("cancel on convert!"));
        return;
    }
    // The listener learns of a failed conversion through errorStep alone; neither `updated` nor
    // `failed` is emitted on this path.
    if (code != 0) {
        SetState(kInterrupted);
        SetValue(QStringLiteral("errortype"), KSDS::ErrorName(code));
        emit errorStep(Id());
        OnFinish();
        return;
    }
    // Saved before the two values are overwritten below, as ConversionStep() needs them for a
    // later run.
    originalName_ = Text("filename");
    originalPath_ = Text("filepath");
    SetValue(QStringLiteral("filename"), fileName);
    SetValue(QStringLiteral("filepath"), securedPath);
    SetValue(QStringLiteral("secureGuid"), docGuid);
    SetValue(QStringLiteral("macaddress"), KSDS::_MacAddress());
    // From here on "filepath" names the secured copy and no longer the source document; OnFinish()
    // and ConversionStep() rely on this flag to tell which it is.
    converted_ = true;
    emit uploadStep(Id());
}

void KNimboKitUploadSecurityDocTask::OnFinish() {
    // The test protects the source: without a conversion "filepath" is still the page's own file,
    // and its folder must not be removed. The flag stays set so that a restart knows to put the
    // original values back.
    if (converted_) KSDS::RemoveWorkFolder(Text("filepath"));
    KNimboKitUploadTask::OnFinish();
}

// ---- KNimboKitConvertSecurityDocTask

KNimboKitConvertSecurityDocTask* KNimboKitConvertSecurityDocTask::Create(long id, const QJsonObject& args, KSDS* sds) {
    const QString fname = singleComponent(text(args, "fname"));
    const QString groupId = text(args, "groupid");
    const QString fileId = text(args, "fileid");
    // `sds` is needed for the conversion and "fileid" for the download; the group and parent are
    // the target of the upload.
    if (!sds || fname.isEmpty() || groupId.isEmpty() || text(args, "parentid").isEmpty() || fileId.isEmpty()) {
        return nullptr;
    }
    QString ownFolder;
    const QString filePath = downloadTarget(args, "sdsdl", id, fname, &ownFolder);
    auto* task = new KNimboKitConvertSecurityDocTask(id, kConvertSecurityDoc, filePath, groupId, sds);
    task->ownTempFolder_ = ownFolder;
    // Kept apart from "filepath", which names the secured copy once the conversion is done.
    task->downloadPath_ = filePath;
    task->FillUploadValues(args, fname, true);
    task->SetValue(QStringLiteral("fileid"), fileId);
    return task;
}

// Prepares the adapters for the download and the upload; the conversion between them uses the
// worker of the base class and has no adapter.
void KNimboKitConvertSecurityDocTask::PrepareCallback() {
    KNimboKitUploadSecurityDocTask::PrepareCallback();
    if (phaseCallback_ && !phaseCallback_->isCancelled()) return;
    phaseCallback_ = std::make_shared<KNimboDownloadCallback>();
    connect(phaseCallback_.get(), &KNimboDownloadCallback::successed, this,
            &KNimboKitConvertSecurityDocTask::onDownloadSuccessed);
    connect(phaseCallback_.get(), &KNimboDownloadCallback::failed, this,
            &KNimboKitConvertSecurityDocTask::onDownloadFailed);
    connect(phaseCallback_.get(), &KNimboDownloadCallback::progress, this,
            &KNimboKitConvertSecurityDocTask::onDownloadProgress);
}

bool KNimboKitConvertSecurityDocTask::IsCurrentAdapter(QObject* from) const {
    return from == phaseCallback_.get() || KNimboKitUploadSecurityDocTask::IsCurrentAdapter(from);
}

bool KNimboKitConvertSecurityDocTask::Cancel() {
    if (!KNimboKitUploadSecurityDocTask::Cancel()) return false;
    if (phaseCallback_) phaseCallback_->cancel();
    return true;
}

void KNimboKitConvertSecurityDocTask::onDownloadSuccessed() {
    if (!FromCurrentAdapter()) return;
    // The download is followed by the conversion, and only its result leads to uploadStep. The
    // downloaded file becomes the original that is put back on a later run.
    ConversionStep();
}

// Ends the run before any conversion has begun, so no worker result is still to come for it.
void KNimboKitConvertSecurityDocTask::onDownloadFailed(int code, const QString& errorType, const QString& message) {
    if (!FromCurrentAdapter()) return;
    Fail(code, errorType, message);
    emit errorStep(Id());
}

void KNimboKitConvertSecurityDocTask::onDownloadProgress(double total, double received) { onProgress(total, received); }

// Up to two folders go: the task's own download folder here and the secured copy's work folder in
// the base class. Neither needs the other, but both must be gone before the innermost OnFinish()
// retries the exit.
void KNimboKitConvertSecurityDocTask::OnFinish() {
    if (!ownTempFolder_.isEmpty()) QDir(ownTempFolder_).removeRecursively();
    KNimboKitUploadSecurityDocTask::OnFinish();
}
