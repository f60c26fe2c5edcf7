/*
 * Turns page requests into cloud tasks, starts their transfers and reports their changes as
 * events. An Add call builds the task, puts it in tasks_, connects its signals and starts it
 * through the module; the task's updated signal then leads to onUpdated, which sends the task's
 * whole JSON. Filter calls take matching ids from _Select and look each one up again. A task
 * erased while its transfer still runs moves to erasedRunning_ until that transfer ends. Add and
 * filter calls answer kInitFailed while userId_ is empty, as it is until the SDK session is
 * confirmed.
 */
#include "qorwork/src/addons/nimbokit/knimbokittaskmanager.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include "platform/shell/shell_exec.h"
#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/addons/nimbokit/knimbodownloadcallback.h"
#include "qorwork/src/addons/nimbokit/knimbokitconvertsecuritydoctask.h"
#include "qorwork/src/addons/nimbokit/knimbokitconverttandemodoctask.h"
#include "qorwork/src/addons/nimbokit/knimbokitdownloadtask.h"
#include "qorwork/src/addons/nimbokit/knimbokituploadtandemodoctask.h"
#include "qorwork/src/addons/nimbokit/knimbokituploadtask.h"
#include "qorwork/src/addons/sds/ksds.h"
#include "qorwork/src/context/kcookies.h"

namespace {

// One lock guards both task tables. It is not recursive: code running under it must not reach
// _Find, _Select or onFailed on the same thread, since they lock it again and would block for
// good. Tasks are therefore copied out under the lock, and events are sent after it is released.
QMutex& tablesMutex() {
    static QMutex mutex;
    return mutex;
}

QString jsonText(const QJsonObject& json) { return QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)); }

// Opens a file or folder with the desktop's handler; never runs it.
bool openWithDesktop(const QString& path) {
    // The path is an argument of its own, as UTF-8. The result is false when xdg-open is not found
    // or the start does not give a positive value.
    const std::string opener = qor::findProgram("xdg-open");
    return !opener.empty() && qor::startDetachedProcess(opener, {path.toStdString()}) > 0;
}

// A page-given relative folder path as components below the chosen folder: empty, "." and
// ".." parts are dropped, so the result never leaves that folder.
QString relativeInside(const QString& path) {
    QStringList kept;
    for (const QString& part : QString(path).replace('\\', '/').split('/', Qt::SkipEmptyParts)) {
        // ".." is dropped, not resolved: "../a\b/./c" gives "a/b/c", and "a/../b" gives "a/b".
        if (part != QLatin1String(".") && part != QLatin1String("..")) kept << part;
    }
    return kept.join('/');
}

// `path` with " (n)" before its suffix, n counting up, until the lower-cased result is not
// in `taken` and neither it nor its ".crdownload" file exists.
QString uniqueTarget(const QString& path, const QSet<QString>& taken) {
    const QFileInfo info(path);
    // Only the last suffix is set apart: for "/d/a.tar.gz" the stem is "/d/a.tar" and the first
    // alternative is "/d/a.tar (1).gz". A name without a suffix gets the number at its end.
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QString stem = path.left(path.size() - suffix.size());
    QString candidate = path;
    // The unchanged path is tested first, so a free target keeps its name. Callers must put
    // lower-case paths in `taken`; "A.txt" and "a.txt" of one batch then get different names.
    for (int n = 1; taken.contains(candidate.toLower()) || QFileInfo::exists(candidate) ||
                    QFileInfo::exists(candidate + QStringLiteral(".crdownload"));
         ++n) {
        candidate = stem + QStringLiteral(" (%1)").arg(n) + suffix;
    }
    return candidate;
}

}  // namespace

// A conversion service given by the environment is borrowed and must stay alive while tasks use
// it; otherwise the manager makes and owns one. Either way sds_ is what the task makers receive.
KNimboKitTaskManager::KNimboKitTaskManager(const KNimboKitEnvironment& environment, QObject* parent)
    : QObject(parent),
      module_(new KNimboKitModule(environment, this)),
      ownSds_(environment.sds ? nullptr : new KSDS()),
      sds_(environment.sds ? environment.sds : ownSds_.get()) {
    connect(module_, &KNimboKitModule::initResult, this, &KNimboKitTaskManager::onInitResult);
}

KNimboKitTaskManager::~KNimboKitTaskManager() = default;

// The shared pointer keeps the task alive for the caller even if it is erased from the table
// meanwhile. An unknown id gives null.
KNimboKitTaskManager::TaskPtr KNimboKitTaskManager::_Find(long id) {
    QMutexLocker lock(&tablesMutex());
    return tasks_.value(id);
}

void KNimboKitTaskManager::_Emit(const QString& name, const QJsonObject& data) {
    // Local listeners get the event before the pages do. Without a host the signal is all that
    // happens.
    emit eventRaised(name, data);
    if (KAddonsHost* host = KAddonsHost::Instance()) host->EmitEvent(name, -1, &data);
}

QString KNimboKitTaskManager::_GetEventNameByType(int type, bool erased) {
    if (type == KNimboKitTask::kDownload) return erased ? QStringLiteral("DownloadErased") : QStringLiteral("DownloadUpdated");
    // Conversions end in an upload, so they report as uploads: types 1 to 5 share the upload
    // events, and erasing a task of type 5 raises "UploadErased".
    if (type >= KNimboKitTask::kUpload && type <= KNimboKitTask::kConvertTandemoDoc) {
        return erased ? QStringLiteral("UploadErased") : QStringLiteral("UploadUpdated");
    }
    qWarning() << "_GetEventNameByType: Not Support Task Type:" << type;
    return QString();
}

// The common path of all single-task Add calls: `make` checks the arguments and returns null when
// a required one is missing. kOk means that the task was accepted, not that its transfer
// succeeded.
long KNimboKitTaskManager::_AddTask(const char* operation, const QJsonObject& args, Maker make, long* id) {
    qInfo().noquote() << QString::fromLatin1(operation) + QLatin1Char(':') << jsonText(args);
    if (userId_.isEmpty()) return kInitFailed;
    // Ids count downwards. One is used up even when the maker then refuses the arguments, so no
    // later task gets it.
    const long taskId = --counter_;
    TaskPtr task(make(taskId, args, sds_));
    if (!task) return kParamMissing;
    {
        QMutexLocker lock(&tablesMutex());
        // The task must be in the table before it starts: the start calls onUpdated, which looks
        // it up by id and would find nothing to report.
        tasks_.insert(taskId, task);
    }
    // Connected before the start, because a step signal can be raised during _StartTask itself and
    // would otherwise be lost.
    connect(task.data(), &KNimboKitTask::failed, this, &KNimboKitTaskManager::onFailed);
    connect(task.data(), &KNimboKitTask::updated, this, &KNimboKitTaskManager::onUpdated);
    // The convert task derives from the upload task, so this one cast covers both security
    // document types. The next block does the same for both collaborative document types.
    if (auto* secured = qobject_cast<KNimboKitUploadSecurityDocTask*>(task.data())) {
        connect(secured, &KNimboKitUploadSecurityDocTask::uploadStep, this, &KNimboKitTaskManager::onUploadStep);
        connect(secured, &KNimboKitUploadSecurityDocTask::errorStep, this, &KNimboKitTaskManager::onErrorStep);
    }
    if (auto* tandemo = qobject_cast<KNimboKitUploadTandemoDocTask*>(task.data())) {
        connect(tandemo, &KNimboKitUploadTandemoDocTask::uploadStep, this, &KNimboKitTaskManager::onTandemoDocUploadStep);
        connect(tandemo, &KNimboKitUploadTandemoDocTask::errorStep, this, &KNimboKitTaskManager::onErrorStep);
    }
    _StartTask(task);
    // Set after the start, so the task's first event goes out before the caller has the id.
    if (id) *id = taskId;
    return kOk;
}

// Used for new tasks and for restarts alike, so a restarted task begins again with its first step.
// A conversion downloads its source once more.
void KNimboKitTaskManager::_StartTask(const TaskPtr& task) {
    // False for a task already queued or running; returning here keeps a second transfer from
    // being started for it.
    if (!task->Start()) return;
    // Reports the new state before the transfer is handed over, so the pages see it ahead of
    // progress from this start.
    onUpdated(task->Id());
    switch (task->Type()) {
    case KNimboKitTask::kDownload: module_->Download(task.data()); break;
    case KNimboKitTask::kUpload: module_->Upload(task.data()); break;
    case KNimboKitTask::kUploadSecurityDoc:
        // Nothing is sent yet: the upload begins when the task raises uploadStep, which leads to
        // onUploadStep.
        static_cast<KNimboKitUploadSecurityDocTask*>(task.data())->ConversionStep();
        break;
    case KNimboKitTask::kConvertSecurityDoc: {
        auto* convert = static_cast<KNimboKitConvertSecurityDocTask*>(task.data());
        // The download has its own target and its own adapter, so its end is not taken for the end
        // of the upload that follows.
        module_->DownloadFile(task->Text("fileid"), convert->DownloadPath(), task->Text("groupid"),
                              convert->PhaseCallback());
        break;
    }
    case KNimboKitTask::kConvertTandemoDoc: {
        auto* convert = static_cast<KNimboKitConvertTandemoDocTask*>(task.data());
        module_->DownloadFile(task->Text("fileid"), task->Text("filepath"), task->Text("groupid"),
                              convert->PhaseCallback());
        break;
    }
    case KNimboKitTask::kUploadTandemoDoc:
        // There is nothing to prepare, so the task's signal is raised directly. It leads to
        // onTandemoDocUploadStep, the same way a conversion's upload takes.
        emit static_cast<KNimboKitUploadTandemoDocTask*>(task.data())->uploadStep(task->Id());
        break;
    default: break;
    }
}

long KNimboKitTaskManager::AddDownloadTask(const QJsonObject& args, long* id) {
    return _AddTask("AddDownloadTask", args,
                    [](long taskId, const QJsonObject& json, KSDS*) -> KNimboKitTask* {
                        return KNimboKitDownloadTask::Create(taskId, json);
                    },
                    id);
}

long KNimboKitTaskManager::AddUploadTask(const QJsonObject& args, long* id) {
    return _AddTask("AddUploadTask", args,
                    [](long taskId, const QJsonObject& json, KSDS* sds) -> KNimboKitTask* {
                        return KNimboKitUploadTask::Create(taskId, json, sds);
                    },
                    id);
}

// No id is given back here; the pages learn it from the first UploadUpdated event.
long KNimboKitTaskManager::AddUploadTandemoDocTask(const QJsonObject& args) {
    return _AddTask("AddUploadTandemoDocTask", args,
                    [](long taskId, const QJsonObject& json, KSDS*) -> KNimboKitTask* {
                        return KNimboKitUploadTandemoDocTask::Create(taskId, json);
                    },
                    nullptr);
}

long KNimboKitTaskManager::AddConvertTandemoDocTask(const QJsonObject& args) {
    return _AddTask("AddConvertTandemoDocTask", args,
                    [](long taskId, const QJsonObject& json, KSDS*) -> KNimboKitTask* {
                        return KNimboKitConvertTandemoDocTask::Create(taskId, json);
                    },
                    nullptr);
}

long KNimboKitTaskManager::AddUploadSecurityDocTask(const QJsonObject& args) {
    return _AddTask("AddUploadSecurityDocTask", args,
                    [](long taskId, const QJsonObject& json, KSDS* sds) -> KNimboKitTask* {
                        return KNimboKitUploadSecurityDocTask::Create(taskId, json, sds);
                    },
                    nullptr);
}

long KNimboKitTaskManager::AddConvertSecurityDocTask(const QJsonObject& args) {
    return _AddTask("AddConvertSecurityDocTask", args,
                    [](long taskId, const QJsonObject& json, KSDS* sds) -> KNimboKitTask* {
                        return KNimboKitConvertSecurityDocTask::Create(taskId, json, sds);
                    },
                    nullptr);
}

long KNimboKitTaskManager::AddDownloadFolderTask(const QString& folder, const QJsonArray& tasks) {
    if (userId_.isEmpty()) return kInitFailed;
    qInfo().noquote() << "AddDownloadFolderTask:" << folder << QString::fromUtf8(QJsonDocument(tasks).toJson(QJsonDocument::Compact));
    // Starts with the targets of active downloads, whose files may not be on disk yet and so would
    // escape uniqueTarget's file check.
    QSet<QString> taken;
    {
        QMutexLocker lock(&tablesMutex());
        for (const TaskPtr& task : qAsConst(tasks_)) {
            if (task->Type() == KNimboKitTask::kDownload &&
                (task->State() == KNimboKitTask::kInProgress || task->State() == KNimboKitTask::kInQueue)) {
                taken.insert(task->Text("filepath").toLower());
            }
        }
    }
    // Keeps the first code that is not kOk. Later elements are still tried, so some downloads may
    // run although an error is returned.
    long result = kOk;
    for (int i = 0; i < tasks.size(); ++i) {
        QJsonObject element = tasks.at(i).toObject();
        const QString path = KNimboKitTask::ValueText(element.value(QStringLiteral("path")));
        const QString name = KNimboKitTask::ValueText(element.value(QStringLiteral("fname")));
        // Only the last component of the name counts: "x/a.txt" gives "a.txt", and ".." leaves
        // nothing, so that element is skipped.
        const QString fileName = relativeInside(name).section('/', -1);
        if (path.isEmpty() || fileName.isEmpty()) {
            qWarning().noquote() << "task[" << i << "] file path or file path is empty! (filePath:" << path
                                 << ", fileName:" << name << ")";
            // A skipped element is only logged and does not change the result.
            continue;
        }
        // With folder "/d", path "../x" and name "a.txt" the target is "/d/x/a.txt". A path of "."
        // leaves nothing, and the file goes directly into the folder.
        const QString relative = relativeInside(path);
        const QString target = uniqueTarget(
            QDir::cleanPath(folder + QLatin1Char('/') + (relative.isEmpty() ? QString() : relative + QLatin1Char('/')) +
                            fileName),
            taken);
        // Noted at once, so a second element with the same path and name gets " (1)" even before
        // the first file exists.
        taken.insert(target.toLower());
        // Replaces a "filepath" the page may have sent, so the task writes to the target worked
        // out here.
        element.insert(QStringLiteral("filepath"), QDir::toNativeSeparators(target));
        const long code = AddDownloadTask(element);
        if (result == kOk) result = code;
    }
    return result;
}

long KNimboKitTaskManager::AddUploadFolderTask(const QString& folder, const QJsonObject& args) {
    if (userId_.isEmpty()) return kInitFailed;
    qInfo().noquote() << "AddUploadFolderTask:" << folder << jsonText(args);
    // The part of each path up to the folder's parent is cut off, so the chosen folder's own name
    // is kept. For "/home/u/docs" the cut is 7, and a file in "/home/u/docs/sub" gets "/docs/sub"
    // as "parentpath".
    const QString parent = QFileInfo(QFileInfo(folder).absoluteFilePath()).absolutePath();
    // The root's path already ends in the slash that the others lack; with a cut of 0, "/docs"
    // keeps its leading slash too.
    const int cut = parent == QLatin1String("/") ? 0 : parent.size();
    long result = kOk;
    // Takes hidden files but no symbolic links, and does not follow linked folders. Folders
    // without files produce no task, and an empty tree returns kOk.
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    QStringList paths;
    while (files.hasNext()) paths << files.next();
    // The iterator gives no fixed order; sorting makes the order of the tasks repeatable.
    paths.sort();
    for (const QString& file : paths) {
        const QFileInfo info(file);
        QJsonObject json = args;
        json.insert(QStringLiteral("filepath"), info.absoluteFilePath());
        json.insert(QStringLiteral("parentpath"), info.absolutePath().mid(cut));
        const long code = AddUploadTask(json);
        if (result == kOk) result = code;
    }
    return result;
}

long KNimboKitTaskManager::AddUploadForDragTask(const QJsonObject& args) {
    if (userId_.isEmpty()) return kInitFailed;
    qInfo().noquote() << "AddUploadForDragTask:" << jsonText(args);
    // Checked before anything is added, since each task of the batch would need both values.
    if (KNimboKitTask::ValueText(args.value(QStringLiteral("groupid"))).isEmpty() ||
        KNimboKitTask::ValueText(args.value(QStringLiteral("parentid"))).isEmpty()) {
        return kParamMissing;
    }
    // Only these five members are passed on to the tasks. The file paths come from dragFiles_,
    // never from the page's arguments.
    QJsonObject base;
    for (const char* key : {"groupid", "parentid", "checkname", "im_push", "extra"}) {
        const QJsonValue value = args.value(QLatin1String(key));
        if (!value.isUndefined()) base.insert(QLatin1String(key), value);
    }
    // Entry name -> the name it gets in the cloud, for files and for folders.
    const auto names = [&args](const char* member) {
        QMap<QString, QString> map;
        const QJsonArray entries = args.value(QLatin1String(member)).toArray();
        for (int i = 0; i < entries.size(); ++i) {
            const QJsonObject entry = entries.at(i).toObject();
            const QString name = KNimboKitTask::ValueText(entry.value(QStringLiteral("name")));
            if (name.isEmpty()) {
                qWarning().noquote() << "UFDT - " << QStringLiteral("%1[%2]:\"name\" is empty").arg(member).arg(i);
                continue;
            }
            const QString fname = KNimboKitTask::ValueText(entry.value(QStringLiteral("fname")));
            // Without an "fname" the entry keeps its name. If a name occurs twice, the later entry
            // replaces the earlier one.
            map.insert(name, fname.isEmpty() ? name : fname);
        }
        return map;
    };
    QMap<QString, QString> files = names("files");
    QMap<QString, QString> folders = names("folders");
    long result = kOk;
    // The dragged paths lead, and the page's lists only select and rename them. A path is matched
    // by its last component, and one that is not listed is logged and left out.
    for (const QString& path : qAsConst(dragFiles_)) {
        const QFileInfo info(path);
        const QString name = info.fileName();
        long code = kOk;
        if (info.isDir()) {
            if (!folders.contains(name)) {
                qWarning().noquote() << "UFDT - " << path << "\" not in \"folders\"!";
                continue;
            }
            QJsonObject json = base;
            // take() removes the entry, so it serves one dragged path only, and what remains after
            // the loop was not matched by any.
            json.insert(QStringLiteral("fname"), folders.take(name));
            code = AddUploadFolderTask(path, json);
        } else {
            if (!files.contains(name)) {
                qWarning().noquote() << "UFDT - " << path << "\" not in \"files\"!";
                continue;
            }
            QJsonObject json = base;
            json.insert(QStringLiteral("fname"), files.take(name));
            json.insert(QStringLiteral("filepath"), path);
            code = AddUploadTask(json);
        }
        if (result == kOk) result = code;
    }
    // Entries without a dragged counterpart are only logged; the result stays as it is.
    if (!files.isEmpty()) qWarning().noquote() << "UFDT - unuseful files: \"" << files.keys().join("\", \"");
    if (!folders.isEmpty()) qWarning().noquote() << "UFDT - unuseful folders: \"" << folders.keys().join("\", \"");
    return result;
}

QList<long> KNimboKitTaskManager::_Select(const QJsonObject& filter) {
    QMutexLocker lock(&tablesMutex());
    // A filter with just an id is answered without a search, so the id may belong to no task, and
    // callers must cope with a failed lookup. A value that is not a number becomes 0.
    if (filter.size() == 1 && filter.contains(QStringLiteral("id"))) {
        return {static_cast<long>(filter.value(QStringLiteral("id")).toDouble())};
    }
    QList<long> ids;
    for (auto it = tasks_.cbegin(); it != tasks_.cend(); ++it) {
        const QJsonObject& json = it.value()->Json();
        bool matches = true;
        // All members of the filter must match, so an empty filter selects every task. Values are
        // compared with their JSON type: the text "1" does not match the number 1, and a member
        // the task lacks does not match either.
        for (auto key = filter.begin(); key != filter.end() && matches; ++key) {
            matches = json.value(key.key()) == key.value();
        }
        if (matches) ids << it.key();
    }
    return ids;
}

long KNimboKitTaskManager::_CancelTask(long id) {
    const TaskPtr task = _Find(id);
    if (!task) return kInvalidTaskId;
    // An event goes out only if the task was really stopped. Cancelling one that is not active
    // changes nothing and still returns kOk.
    if (task->Cancel()) onUpdated(id);
    return kOk;
}

long KNimboKitTaskManager::Cancel(const QJsonObject& filter) {
    if (userId_.isEmpty()) return kInitFailed;
    // The ids were collected beforehand and the lock is free again, so each cancel can look up its
    // task and send its event.
    for (long id : _Select(filter)) _CancelTask(id);
    return kOk;
}

long KNimboKitTaskManager::Pause(long id) {
    if (userId_.isEmpty()) return kInitFailed;
    return _CancelTask(id);
}

long KNimboKitTaskManager::Resume(long id) {
    if (userId_.isEmpty()) return kInitFailed;
    const TaskPtr task = _Find(id);
    if (!task) return kInvalidTaskId;
    _StartTask(task);
    return kNotImplemented;
}

long KNimboKitTaskManager::Restart(const QJsonObject& filter) {
    if (userId_.isEmpty()) return kInitFailed;
    for (long id : _Select(filter)) {
        // Active tasks among the matches stay as they are, since their start is refused.
        if (const TaskPtr task = _Find(id)) _StartTask(task);
    }
    return kOk;
}

long KNimboKitTaskManager::Erase(const QJsonObject& filter) {
    if (userId_.isEmpty()) return kInitFailed;
    // Collects id and type, so that the events can be sent after the loop, when the lock is
    // released and all selected tasks are out of the table.
    QList<QPair<long, int>> erased;
    for (long id : _Select(filter)) {
        TaskPtr task;
        {
            QMutexLocker lock(&tablesMutex());
            // Taken out first: an update that still arrives finds no entry in onUpdated, so none
            // follows the erase event.
            task = tasks_.take(id);
            if (!task) continue;
            task->Cancel();
            // The transfer may go on for a while after the cancel and still report to the task, so
            // a reference is kept here until onFailed releases it.
            if (!task->IsStopped()) erasedRunning_.insert(id, task);
        }
        erased << qMakePair(id, task->Type());
    }
    for (const auto& [id, type] : erased) {
        _Emit(_GetEventNameByType(type, true), QJsonObject{{"id", static_cast<double>(id)}, {"type", type}});
    }
    return kOk;
}

// An empty filter matches all tasks. Without a session this does nothing, as Erase refuses.
void KNimboKitTaskManager::EraseAll() { Erase(QJsonObject()); }

bool KNimboKitTaskManager::IsAllTasksStopped() {
    QMutexLocker lock(&tablesMutex());
    // Erased tasks count too: their transfers may still be running though no page can find them.
    // With both tables empty the answer is true.
    for (const TaskPtr& task : qAsConst(erasedRunning_)) {
        if (!task->IsStopped()) return false;
    }
    for (const TaskPtr& task : qAsConst(tasks_)) {
        if (!task->IsStopped()) return false;
    }
    return true;
}

void KNimboKitTaskManager::OnLogin() {
    KAddonsHost* host = KAddonsHost::Instance();
    // Only starts the session; userId_ changes when onInitResult gets the answer. Without a host
    // or cookies nothing is started.
    if (host && host->Cookies()) module_->Init(host->Cookies()->GetSid());
}

void KNimboKitTaskManager::OnLogout() {
    // Must come before userId_ is cleared, because Erase refuses to work without a user and the
    // tasks would remain.
    EraseAll();
    userId_.clear();
}

long KNimboKitTaskManager::Search(const QJsonObject& filter, QJsonArray& tasks) {
    if (userId_.isEmpty()) return kInitFailed;
    for (long id : _Select(filter)) {
        // Gives the pages the same JSON as the update events. An id without a task adds nothing,
        // and the result is still kOk.
        if (const TaskPtr task = _Find(id)) tasks.append(task->Json());
    }
    return kOk;
}

long KNimboKitTaskManager::Open(long id) {
    if (userId_.isEmpty()) return kInitFailed;
    const TaskPtr task = _Find(id);
    if (!task) return kInvalidTaskId;
    // The type is checked before the state, so an upload gives kInvalidTaskType even when it is
    // complete.
    if (task->Type() != KNimboKitTask::kDownload) return kInvalidTaskType;
    if (task->State() != KNimboKitTask::kComplete) return kInvalidTaskStatus;
    openWithDesktop(QDir::fromNativeSeparators(task->Text("filepath")));
    return kOk;
}

long KNimboKitTaskManager::RemoveFile(long id) {
    if (userId_.isEmpty()) return kInitFailed;
    const TaskPtr task = _Find(id);
    if (!task) return kInvalidTaskId;
    if (task->Type() != KNimboKitTask::kDownload) return kInvalidTaskType;
    // The task itself checks whether it has a finished file to delete; kOk says only that the task
    // was found and is a download.
    task->RemoveFile();
    return kOk;
}

long KNimboKitTaskManager::Show(long id) {
    if (userId_.isEmpty()) return kInitFailed;
    const TaskPtr task = _Find(id);
    if (!task) return kInvalidTaskId;
    if (task->Type() != KNimboKitTask::kDownload) return kInvalidTaskType;
    // Opens the folder that holds the target, so unlike Open it does not need a complete download.
    openWithDesktop(QFileInfo(QDir::fromNativeSeparators(task->Text("filepath"))).absolutePath());
    return kOk;
}

long KNimboKitTaskManager::SetConfig(const QJsonObject& config) {
    // Members that are absent leave their setting as it is, and no login is needed. A value that
    // is not a whole number is read as 0, which the module raises to 1 for thread counts but
    // passes on unchanged for speeds.
    if (config.contains(QStringLiteral("downloadthread"))) {
        module_->SetDownloadThreads(config.value(QStringLiteral("downloadthread")).toInt());
    }
    if (config.contains(QStringLiteral("uploadthread"))) {
        module_->SetUploadThreads(config.value(QStringLiteral("uploadthread")).toInt());
    }
    if (config.contains(QStringLiteral("downloadspeed"))) {
        module_->SetDownloadSpeed(config.value(QStringLiteral("downloadspeed")).toInt());
    }
    if (config.contains(QStringLiteral("uploadspeed"))) {
        module_->SetUploadSpeed(config.value(QStringLiteral("uploadspeed")).toInt());
    }
    if (config.contains(QStringLiteral("sendinfo"))) module_->SetSendInfo(config.value(QStringLiteral("sendinfo")).toBool());
    return kOk;
}

void KNimboKitTaskManager::ClearDragFiles() {
    qInfo() << "ClearDragFiles";
    dragFiles_.clear();
}

void KNimboKitTaskManager::onSuccessed(long) {}

void KNimboKitTaskManager::onFailed(long id) {
    TaskPtr task;
    {
        QMutexLocker lock(&tablesMutex());
        // Finds only tasks erased while running. For a task still in tasks_ this gives null, and
        // nothing more is done here.
        task = erasedRunning_.take(id);
    }
    // The task signals this from inside its own failure handling, which goes on after the
    // signal: the last reference is dropped once that has returned.
    if (task) QMetaObject::invokeMethod(this, [task] {}, Qt::QueuedConnection);
}

void KNimboKitTaskManager::onUpdated(long id) {
    // A signal can arrive after its task was erased; it is then logged and no event is sent.
    const TaskPtr task = _Find(id);
    if (!task) {
        qWarning() << "onUpdated: Not Found TaskId:" << id;
        return;
    }
    // The whole JSON is sent each time, so a page needs no earlier event to know the task's state.
    _Emit(_GetEventNameByType(task->Type(), false), task->Json());
}

// An empty id from a failed start of the session closes the task operations again; a real one
// opens them.
void KNimboKitTaskManager::onInitResult(const QString& userId) { userId_ = userId; }

// The second half of a security document task: once the task signals that it is ready, its upload
// goes to the SDK. If it was erased in the meantime, no upload is started.
void KNimboKitTaskManager::onUploadStep(long id) {
    const TaskPtr task = _Find(id);
    if (!task) {
        qWarning() << "onUploadStep: Not Found TaskId:" << id;
        return;
    }
    module_->Upload(task.data());
}

// A failed step has already changed the task's JSON, so reporting it is the same as for an update.
void KNimboKitTaskManager::onErrorStep(long id) { onUpdated(id); }

void KNimboKitTaskManager::onTandemoDocUploadStep(long id) {
    const TaskPtr task = _Find(id);
    if (!task) {
        qWarning() << "onTandemoDocUploadStep: Not Found TaskId:" << id;
        return;
    }
    // Uses the SDK's document import instead of the plain upload; the result still comes through
    // the task's upload adapter.
    module_->DocUploadStep(task.data());
}
