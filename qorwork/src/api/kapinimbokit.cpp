/*
 * Lets pages start, control and list cloud tasks. RegisterWith ties each API name to a small
 * function that gets the service by reference, since a missing service is answered before it runs.
 * Control calls pass the id or the arguments straight on, while transfers first settle a local
 * path, from the page or from a dialog, and write it into a copy of the arguments as "filepath". A
 * dialog that yields nothing ends the call with S_API_FALSE and no task.
 */
#include "qorwork/src/api/kapinimbokit.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include "qorwork/src/addons/downloadmanager/kdownloadmanager.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/nimbokit/knimbokit.h"
#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/common/khelper.h"
#include "qorwork/src/context/kconfigs.h"

namespace {

QString text(const QJsonObject& args, const char* key) { return args.value(QLatin1String(key)).toString(); }

// Missing, non-numeric and fractional ids read as 0, which is passed on to the service like any
// other id.
long idOf(const QJsonObject& args) { return static_cast<long>(args.value(QStringLiteral("id")).toInt(0)); }

// A download target the page names must be an absolute path and never replaces a file:
// an existing name becomes the first free "name (n).ext". Empty when it is not absolute.
QString pageTarget(const QString& path) {
    // A relative path such as "docs/a.txt" is refused because its meaning would depend on the
    // process's working directory.
    if (!QDir::isAbsolutePath(path)) return QString();
    int counter = 0;
    // The path is cleaned first, so "/a/../b.txt" is tested for a free name as "/b.txt". The
    // counter is only there to satisfy the call.
    return KDownloadManager::UniqueFilePath(QDir::cleanPath(path), &counter);
}

// A download of the service: `args` with a page-given "filepath" made a page target; -2
// when that is not absolute.
int downloadTo(const QJsonObject& args, const std::function<long(const QJsonObject&)>& add) {
    QJsonObject copy = args;
    const QString given = text(args, "filepath");
    // With no path given, the arguments go to the service without "filepath" being filled in here;
    // only a given path is checked.
    if (!given.isEmpty()) {
        const QString target = pageTarget(given);
        // Returning before `add` means a refused path creates no task.
        if (target.isEmpty()) return E_API_INVALIDARGS;
        copy.insert(QStringLiteral("filepath"), target);
    }
    return static_cast<int>(add(copy));
}

// Without a "filepath" the download manager's save dialog picks the target for "fname",
// taken as one file name; no manager means no file chosen.
int download(KNimboKit& kit, KDownloadManager* manager, const QJsonObject& args) {
    const auto add = [&kit](const QJsonObject& copy) { return kit.AddDownloadTask(copy); };
    if (!text(args, "filepath").isEmpty()) return downloadTo(args, add);
    const QString fname = KDownloadManager::SafeFileName(text(args, "fname"));
    // The condition groups as (name not empty and manager present), so the dialog opens only when
    // both hold.
    const QString chosen = !fname.isEmpty() && manager ? manager->ShowSaveDialog(fname) : QString();
    if (chosen.isEmpty()) return S_API_FALSE;
    QJsonObject copy = args;
    // The path from the dialog is used as returned and does not go through pageTarget, which is
    // for paths a page names.
    copy.insert(QStringLiteral("filepath"), chosen);
    return static_cast<int>(add(copy));
}

// The target folder comes from the page or, when absent, from a dialog. A relative one is refused,
// and an absolute one that does not exist is logged and still used. `apiName` serves only that log
// line.
int downloadFolder(KNimboKit& kit, const QString& apiName, const QJsonObject& args) {
    QString folder = text(args, "folderpath");
    if (folder.isEmpty()) {
        folder = KHelper::SelectDirectory(QString(), QString(), false);
    } else if (!QDir::isAbsolutePath(folder)) {
        return E_API_INVALIDARGS;
    } else if (!QFileInfo::exists(folder)) {
        qWarning().noquote() << apiName << ": download_path(" << folder << ") is not exists!";
    }
    // Only the dialog branch can leave the folder empty here.
    if (folder.isEmpty()) return S_API_FALSE;
    KApiHost* host = KApiHost::Instance();
    const QString name = host && host->Configs() ? host->Configs()->BatchDownloadFolderName() : QString();
    // With the configured name "Batch", "/dl" becomes "/dl/Batch", while "/dl/Batch/" stays as it
    // is: cleanPath drops the trailing slash so that the ending matches. With no host, no
    // configuration or an empty name the folder is used unchanged.
    if (!name.isEmpty() && !QDir::cleanPath(folder).endsWith(name)) folder = folder + QLatin1Char('/') + name;
    // "tasks" that is absent or not an array is passed as an empty array.
    return static_cast<int>(kit.AddDownloadFolderTask(folder, args.value(QStringLiteral("tasks")).toArray()));
}

// Only files the user chooses are uploaded: a page-given "filepath" answers 1.
int upload(KNimboKit& kit, const QJsonObject& args) {
    if (!text(args, "filepath").isEmpty()) {
        qWarning() << "nimbokit.upload: a page-given filepath is not uploaded";
        return S_API_FALSE;
    }
    QStringList chosen;
    // A non-empty "fname" switches to a dialog for a single file; its value is not used to pick
    // the file. Otherwise several files may be chosen.
    if (!text(args, "fname").isEmpty()) {
        const QString one = KHelper::GetOpenFileName(QString(), QString(), text(args, "filter"));
        if (!one.isEmpty()) chosen << one;
    } else {
        chosen = KHelper::GetOpenFileNames(QString(), QString(), text(args, "filter"));
    }
    if (chosen.isEmpty()) return S_API_FALSE;
    int result = 0;
    for (const QString& file : chosen) {
        // A fresh copy per file keeps one file's path out of the next task's arguments.
        QJsonObject copy = args;
        copy.insert(QStringLiteral("filepath"), file);
        const int code = static_cast<int>(kit.AddUploadTask(copy));
        // The first non-zero code is kept, yet the loop goes on: codes 0, 5, 7 give 5, and all
        // three files have been handed to the service.
        if (result == 0) result = code;
    }
    return result;
}

// "nimbokit.uploadSecurityDoc" and "nimbokit.uploadTandemoDoc": the given file or one chosen.
int uploadOne(const QJsonObject& args, const std::function<long(const QJsonObject&)>& add) {
    QJsonObject copy = args;
    QString path = text(args, "filepath");
    if (path.isEmpty()) path = KHelper::GetOpenFileName(QString(), QString(), text(args, "filter"));
    // Reached with an empty path only when the dialog gave none, so no task is added.
    if (path.isEmpty()) return S_API_FALSE;
    copy.insert(QStringLiteral("filepath"), path);
    return static_cast<int>(add(copy));
}

}  // namespace

void KApiNimbokit::Register(KApiHandlerProxy* proxy) {
    // The service is reached through its own Instance function, the manager through the host's
    // add-ons. Both are passed as functions and run when a page calls, not at registration.
    RegisterWith(proxy, &KNimboKit::Instance, [] {
        KApiHost* host = KApiHost::Instance();
        return host && host->Addons() ? host->Addons()->DownloadManager() : nullptr;
    });
}

void KApiNimbokit::RegisterWith(KApiHandlerProxy* proxy, KitResolver kit, ManagerResolver manager) {
    // Without the cloud-task service (none in this client) a call answers as the service
    // does without a session.
    using Work = std::function<int(KNimboKit&, const QJsonObject&, QJsonObject*)>;
    const auto add = [&](const char* name, Work work) {
        // With turns a null service into the error code, so the functions below can take a
        // reference without testing it. Each API gets its own copy of `kit`.
        KApiFunction::Add(proxy, name, KApiFunction::With<KNimboKit>(kit, E_API_NIMBOKIT_InitFailed, std::move(work)));
    };
    add("nimbokit.cancel", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.Cancel(a)); });
    add("nimbokit.clearDragFiles", [](KNimboKit& k, const QJsonObject&, QJsonObject*) {
        k.ClearDragFiles();
        return 0;
    });
    add("nimbokit.convertSecurityDoc", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) {
        // Capturing `k` by reference is sound because downloadTo calls the function before it
        // returns and does not store it.
        return downloadTo(a, [&k](const QJsonObject& c) { return k.AddConvertSecurityDocTask(c); });
    });
    add("nimbokit.convertTandemoDoc", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) {
        return downloadTo(a, [&k](const QJsonObject& c) { return k.AddConvertTandemoDocTask(c); });
    });
    // With resolves only the cloud service, so the manager's finder is captured by copy and run
    // here on each call. It may give null, which `download` treats as no file chosen.
    add("nimbokit.download", [manager](KNimboKit& k, const QJsonObject& a, QJsonObject*) {
        return download(k, manager ? manager() : nullptr, a);
    });
    add("nimbokit.downloadFolder", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) {
        return downloadFolder(k, "nimbokit.downloadFolder", a);
    });
    add("nimbokit.erase", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.Erase(a)); });
    add("nimbokit.open", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.Open(idOf(a))); });
    add("nimbokit.pause", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.Pause(idOf(a))); });
    add("nimbokit.removeFile",
        [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.RemoveFile(idOf(a))); });
    add("nimbokit.resume", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.Resume(idOf(a))); });
    add("nimbokit.show", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.Show(idOf(a))); });
    add("nimbokit.restart", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.Restart(a)); });
    add("nimbokit.search", [](KNimboKit& k, const QJsonObject& a, QJsonObject* result) {
        QJsonArray tasks;
        const int code = int(k.Search(a, tasks));
        // The list is added whatever the code is, so a failed search still answers with an array,
        // perhaps an empty one.
        result->insert(QStringLiteral("tasks"), tasks);
        return code;
    });
    // The service is not used here, yet it must exist: without one the call answers
    // E_API_NIMBOKIT_InitFailed and no dialog opens.
    add("nimbokit.selectFolder", [](KNimboKit&, const QJsonObject&, QJsonObject* result) {
        const QString folder = KHelper::SelectDirectory(QString(), QString(), false);
        if (folder.isEmpty()) return int(S_API_FALSE);
        result->insert(QStringLiteral("folderpath"), folder);
        return 0;
    });
    add("nimbokit.setConfig", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.SetConfig(a)); });
    add("nimbokit.upload", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return upload(k, a); });
    add("nimbokit.uploadFolder", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) {
        const QString folder = KHelper::SelectDirectory(QString(), QString(), true);
        if (folder.isEmpty()) return int(S_API_FALSE);
        // The folder comes from the dialog alone and travels as a separate argument, with the
        // page's arguments passed unchanged beside it.
        return int(k.AddUploadFolderTask(folder, a));
    });
    // No dialog and no path handling here; the service gets the page's arguments as they came.
    add("nimbokit.uploadForDrag",
        [](KNimboKit& k, const QJsonObject& a, QJsonObject*) { return int(k.AddUploadForDragTask(a)); });
    add("nimbokit.uploadSecurityDoc", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) {
        // Both document uploads share uploadOne and differ only in the service method that
        // receives the completed arguments.
        return uploadOne(a, [&k](const QJsonObject& c) { return k.AddUploadSecurityDocTask(c); });
    });
    add("nimbokit.uploadTandemoDoc", [](KNimboKit& k, const QJsonObject& a, QJsonObject*) {
        return uploadOne(a, [&k](const QJsonObject& c) { return k.AddUploadTandemoDocTask(c); });
    });
}
