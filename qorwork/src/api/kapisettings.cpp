/*
 * Client settings are read and changed for the pages, some of them in several places at once.
 * Auto-run lives in a registry value and a desktop autostart entry, the computer-folder entry in a
 * registry key and a file-manager bookmark, and KSettings is told of both choices. Language calls
 * go to KSettings alone, and updater calls go to the updater add-on. Host objects are looked up
 * anew at each call, so registration may come before they exist.
 */
#include "qorwork/src/api/kapisettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <string>

#include "platform/registry/registry.h"
#include "qorwork/src/addons/autoupdater/kautoupdater.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"
#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/common/kdesktopentries.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/ksettings.h"

namespace {

using qor::reg::Hive;

// The registry helpers take the hive separately, so these paths start below the current user's
// root.
const char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kRunValue[] = "QorWork";
const char kNameSpaceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace";
// Names the client's own subkey; reading, creating and deleting must use the same one, or the
// entry could no longer be found or removed.
const char kNameSpaceEntry[] = "{3622E852-C161-4449-BE07-7A24901DFE02}";

// Null without a host; callers check the result before use.
KSettings* settings() {
    KApiHost* host = KApiHost::Instance();
    return host ? host->Settings() : nullptr;
}

QString productName() {
    KApiHost* host = KApiHost::Instance();
    return host ? host->Configs()->ProductName() : QString();
}

QString program() { return QDir::toNativeSeparators(QCoreApplication::applicationFilePath()); }

// The quotes keep a path with spaces in one piece: /opt/Qor Work/qorwork gives "/opt/Qor
// Work/qorwork" -autorun. The same text is written and compared, so a change here makes values
// stored earlier read as off.
QString autoRunCommand() { return QStringLiteral("\"%1\" -autorun").arg(program()); }

// Joins parent and entry with one backslash; deleteTree is given this full path, so only the
// client's entry is removed and its siblings stay.
std::string nameSpaceEntryKey() { return std::string(kNameSpaceKey) + "\\" + kNameSpaceEntry; }

// The folder the engine syncs into, as the engine answers it; without an answer, the
// engine's default folder.
QString syncFolder(KSyncService* service) {
    QString json;
    // The engine's text is used only after a success code, and then only its "path" member. Text
    // that is not a JSON object, or lacks a usable path, falls through to the default folder
    // below.
    if (service && service->GetSyncLocation(json) == S_API_OK) {
        const QString path = QJsonDocument::fromJson(json.toUtf8()).object().value(QStringLiteral("path")).toString();
        if (!path.isEmpty()) return path;
    }
    return QDir::homePath() + QStringLiteral("/同步目录");
}

// Checks the JSON type strictly: true passes, while 1, "true" and a missing key do not. The
// setters need this because toBool would silently turn such values into false.
bool argIsBool(const QJsonObject& args, const char* key) { return args.value(QLatin1String(key)).isBool(); }

// Paths compare exactly, as the file system does.
bool autoRunIsOn() {
    // On means that the stored command is exactly the one this program would write now. A value
    // left by a copy in another folder therefore reads as off.
    std::string value;
    return qor::reg::getString(Hive::CurrentUser, kRunKey, kRunValue, &value) == qor::reg::kErrorSuccess &&
           !value.empty() && QString::fromStdString(value) == autoRunCommand();
}

// settings.cancelUpdate, checkUpdate and installUpdate: one updater operation, answer 0.
KApiFunction::Answer onUpdater(void (KAutoUpdater::*work)()) {
    // The method pointer is kept, and the updater is looked up when the page calls. Without an
    // updater nothing runs and the page still gets 0.
    return [work](const QJsonObject&, int, QJsonObject*) {
        KApiHost* host = KApiHost::Instance();
        if (KAutoUpdater* updater = host && host->Addons() ? host->Addons()->AutoUpdater() : nullptr)
            (updater->*work)();
        return int(S_API_OK);
    };
}

}  // namespace

void KApiSettings::Register(KApiHandlerProxy* proxy) {
    Register(proxy, [] {
        const KApiHost* host = KApiHost::Instance();
        return host && host->Addons() ? host->Addons()->SyncService() : nullptr;
    });
}

void KApiSettings::Register(KApiHandlerProxy* proxy, SyncServiceGetter syncService) {
    KApiFunction::Add(proxy, "settings.cancelUpdate", onUpdater(&KAutoUpdater::CancelUpdate));
    KApiFunction::Add(proxy, "settings.checkUpdate", onUpdater(&KAutoUpdater::ManualCheckUpdateAsync));
    KApiFunction::Add(proxy, "settings.installUpdate", onUpdater(&KAutoUpdater::Update));
    KApiFunction::Add(proxy, "settings.getAutoRun", [](const QJsonObject&, int, QJsonObject* result) {
        result->insert(QStringLiteral("autoRun"), autoRunIsOn());
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "settings.setAutoRun", [](const QJsonObject& args, int, QJsonObject* result) {
        // Refused before anything is touched, so a malformed request leaves auto-run as it was.
        if (!argIsBool(args, "autoRun")) return int(E_API_INVALIDARGS);
        const bool on = args.value(QStringLiteral("autoRun")).toBool();
        // The registry value and the autostart entry change together: a value that the
        // desktop would not act on is never left behind.
        bool done = true;
        // The autostart entry is written first, and && skips the registry when that fails. Both
        // must succeed for `done` to stay true.
        if (on) {
            done = KDesktopEntries::WriteAutostartEntry(program(), productName()) &&
                   qor::reg::setString(Hive::CurrentUser, kRunKey, kRunValue, autoRunCommand().toStdString()) ==
                       qor::reg::kErrorSuccess;
        }
        // Serves both switching off and undoing a half-finished switch-on. If the entry is written
        // but the registry refuses the value, `done` is false and both are removed, leaving
        // auto-run off.
        if (!on || !done) {
            // Usually absent already (auto-run was off).
            (void)qor::reg::deleteValue(Hive::CurrentUser, std::string_view(kRunKey), std::string_view(kRunValue));
            KDesktopEntries::RemoveAutostartEntry();
        }
        // Comes after the clean-up and before KSettings is told, so a failed switch-on is not
        // recorded as on.
        if (!done) return int(E_API_UNKNOWN);
        if (KSettings* s = settings()) s->SetAutoRun(on);
        result->insert(QStringLiteral("autoRun"), on);
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "settings.getLanguage", [](const QJsonObject&, int, QJsonObject* result) {
        KSettings* s = settings();
        // Without settings the page gets an empty language and still a success code.
        result->insert(QStringLiteral("lang"), s ? s->Locale() : QString());
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "settings.setLanguage", [](const QJsonObject& args, int, QJsonObject* result) {
        KSettings* s = settings();
        // Missing settings and a missing "lang" share one error code.
        if (!s || !args.contains(QStringLiteral("lang"))) return int(E_API_INVALIDARGS);
        // KSettings decides which locales are accepted; a "lang" that is not text reaches it as an
        // empty string.
        if (!s->SetLocale(args.value(QStringLiteral("lang")).toString()))
            return int(E_API_SETTINGS_UnsupportedLanguage);
        // Answers what KSettings reports after the change, not the text the page sent.
        result->insert(QStringLiteral("lang"), s->Locale());
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "settings.getSupportedLanguages", [](const QJsonObject&, int, QJsonObject* result) {
        KSettings* s = settings();
        result->insert(QStringLiteral("langs"),
                       QJsonArray::fromStringList(s ? s->SupportedLanguages() : QStringList()));
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "settings.getMyComputerNameSpace", [](const QJsonObject&, int, QJsonObject* result) {
        // Opening the key serves as the existence test; any failure to open counts as absent.
        const bool present = qor::reg::openKey(Hive::CurrentUser, nameSpaceEntryKey()) == qor::reg::kErrorSuccess;
        result->insert(QStringLiteral("enable"), present);
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "settings.setMyComputerNameSpace", [syncService](const QJsonObject& args, int,
                                                                              QJsonObject* result) {
        if (!argIsBool(args, "enable")) return int(E_API_INVALIDARGS);
        const bool enable = args.value(QStringLiteral("enable")).toBool();
        const std::string entry = nameSpaceEntryKey();
        // Checked first so that the registry is written only on a real change: enabling a present
        // entry or disabling an absent one leaves it alone. The bookmark below is updated in
        // either case.
        const bool present = qor::reg::openKey(Hive::CurrentUser, entry) == qor::reg::kErrorSuccess;
        // The request is answered with its state whether or not the store took it.
        if (enable && !present) {
            (void)qor::reg::setString(Hive::CurrentUser, entry, "", productName().toStdString());
        } else if (!enable && present) {
            (void)qor::reg::deleteTree(Hive::CurrentUser, entry);
        }
        // The file manager's side: its bookmark of the sync folder.
        if (enable)
            KDesktopEntries::AddBookmark(syncFolder(syncService()), productName());
        else
            KDesktopEntries::RemoveBookmark(productName());
        // Records the requested state, in line with the answer, even if a registry call above
        // failed.
        if (KSettings* s = settings()) s->SetShowMyComputerNamespace(enable);
        result->insert(QStringLiteral("enable"), enable);
        return int(S_API_OK);
    });
}
