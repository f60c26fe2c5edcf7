#include "qorwork/src/api/kapisettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "qorwork/src/addons/autoupdater/kautoupdater.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/common/kdesktopentries.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/ksettings.h"

namespace {

using qor::reg::Hive;

const char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kRunValue[] = "QorWork";
const char kNameSpaceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace";
const char kNameSpaceEntry[] = "{3622E852-C161-4449-BE07-7A24901DFE02}";
// The sync engine's per-user settings: one subkey per signed-in user with its "dataRoot".
const char kEngineProfilesKey[] = "SOFTWARE\\Marbrook\\qor_work_sync\\profiles";

KSettings* settings() {
    KApiHost* host = KApiHost::Instance();
    return host ? host->Settings() : nullptr;
}

QString productName() {
    KApiHost* host = KApiHost::Instance();
    return host ? host->Configs()->ProductName() : QString();
}

QString program() { return QDir::toNativeSeparators(QCoreApplication::applicationFilePath()); }

QString autoRunCommand() { return QStringLiteral("\"%1\" -autorun").arg(program()); }

std::string nameSpaceEntryKey() { return std::string(kNameSpaceKey) + "\\" + kNameSpaceEntry; }

// The folder the engine syncs into: a stored data root of a user, else its default.
QString syncFolder() {
    std::vector<std::string> users;
    qor::reg::enumSubkeys(Hive::CurrentUser, std::string_view(kEngineProfilesKey), &users);
    for (const std::string& user : users) {
        std::string root;
        if (qor::reg::getString(Hive::CurrentUser, std::string(kEngineProfilesKey) + "\\" + user, "dataRoot", &root) ==
                qor::reg::kErrorSuccess &&
            !root.empty()) {
            return QString::fromStdString(root);
        }
    }
    return QDir::homePath() + QStringLiteral("/同步目录");
}

bool argIsBool(const QJsonObject& args, const char* key) { return args.value(QLatin1String(key)).isBool(); }

}  // namespace

class KApiSettingsGetAutoRun : public KApiImpl {
public:
    KApiSettingsGetAutoRun() : KApiImpl(QStringLiteral("settings.getAutoRun")) {}
    // Paths compare exactly, as the file system does.
    static bool IsOn() {
        std::string value;
        return qor::reg::getString(Hive::CurrentUser, kRunKey, kRunValue, &value) == qor::reg::kErrorSuccess &&
               !value.empty() && QString::fromStdString(value) == autoRunCommand();
    }
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("autoRun"), IsOn()}});
    }
};

class KApiSettingsSetAutoRun : public KApiImpl {
public:
    KApiSettingsSetAutoRun() : KApiImpl(QStringLiteral("settings.setAutoRun")) {}
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (!argIsBool(args, "autoRun")) {
            CallbackResult(browserId, queryId, E_API_INVALIDARGS);
            return;
        }
        const bool on = args.value(QStringLiteral("autoRun")).toBool();
        // The registry value and the autostart entry change together: a value that the
        // desktop would not act on is never left behind.
        bool done = true;
        if (on) {
            done = KDesktopEntries::WriteAutostartEntry(program(), productName()) &&
                   qor::reg::setString(Hive::CurrentUser, kRunKey, kRunValue, autoRunCommand().toStdString()) ==
                       qor::reg::kErrorSuccess;
        }
        if (!on || !done) {
            qor::reg::deleteValue(Hive::CurrentUser, std::string_view(kRunKey), std::string_view(kRunValue));
            KDesktopEntries::RemoveAutostartEntry();
        }
        if (!done) {
            CallbackResult(browserId, queryId, E_API_UNKNOWN);
            return;
        }
        if (KSettings* s = settings()) s->SetAutoRun(on);
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("autoRun"), on}});
    }
};

class KApiSettingsGetLanguage : public KApiImpl {
public:
    KApiSettingsGetLanguage() : KApiImpl(QStringLiteral("settings.getLanguage")) {}
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        KSettings* s = settings();
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("lang"), s ? s->Locale() : QString()}});
    }
};

class KApiSettingsSetLanguage : public KApiImpl {
public:
    KApiSettingsSetLanguage() : KApiImpl(QStringLiteral("settings.setLanguage")) {}
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        KSettings* s = settings();
        if (!s || !args.contains(QStringLiteral("lang"))) {
            CallbackResult(browserId, queryId, E_API_INVALIDARGS);
            return;
        }
        if (!s->SetLocale(args.value(QStringLiteral("lang")).toString())) {
            CallbackResult(browserId, queryId, E_API_SETTINGS_UnsupportedLanguage);
            return;
        }
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("lang"), s->Locale()}});
    }
};

class KApiSettingsGetSupportedLanguages : public KApiImpl {
public:
    KApiSettingsGetSupportedLanguages() : KApiImpl(QStringLiteral("settings.getSupportedLanguages")) {}
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        KSettings* s = settings();
        CallbackResult(browserId, queryId, S_API_OK,
                       QJsonObject{{QStringLiteral("langs"),
                                    QJsonArray::fromStringList(s ? s->SupportedLanguages() : QStringList())}});
    }
};

class KApiSettingsGetMyComputerNameSpace : public KApiImpl {
public:
    KApiSettingsGetMyComputerNameSpace() : KApiImpl(QStringLiteral("settings.getMyComputerNameSpace")) {}
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        const bool present = qor::reg::openKey(Hive::CurrentUser, nameSpaceEntryKey()) == qor::reg::kErrorSuccess;
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("enable"), present}});
    }
};

class KApiSettingsSetMyComputerNameSpace : public KApiImpl {
public:
    KApiSettingsSetMyComputerNameSpace() : KApiImpl(QStringLiteral("settings.setMyComputerNameSpace")) {}
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (!argIsBool(args, "enable")) {
            CallbackResult(browserId, queryId, E_API_INVALIDARGS);
            return;
        }
        const bool enable = args.value(QStringLiteral("enable")).toBool();
        const std::string entry = nameSpaceEntryKey();
        const bool present = qor::reg::openKey(Hive::CurrentUser, entry) == qor::reg::kErrorSuccess;
        if (enable && !present) {
            qor::reg::setString(Hive::CurrentUser, entry, "", productName().toStdString());
        } else if (!enable && present) {
            qor::reg::deleteTree(Hive::CurrentUser, entry);
        }
        // The file manager's side: its bookmark of the sync folder.
        if (enable) KDesktopEntries::AddBookmark(syncFolder(), productName());
        else KDesktopEntries::RemoveBookmark(productName());
        if (KSettings* s = settings()) s->SetShowMyComputerNamespace(enable);
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("enable"), enable}});
    }
};

namespace {

// settings.cancelUpdate, checkUpdate and installUpdate: one updater operation, answer 0.
class KApiSettingsUpdate : public KApiImpl {
public:
    KApiSettingsUpdate(const QString& name, void (KAutoUpdater::*work)()) : KApiImpl(name), work_(work) {}
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        KApiHost* host = KApiHost::Instance();
        if (KAutoUpdater* updater = host && host->Addons() ? host->Addons()->AutoUpdater() : nullptr) {
            (updater->*work_)();
        }
        CallbackResult(browserId, queryId, S_API_OK);
    }

private:
    void (KAutoUpdater::*work_)();
};

}  // namespace

void KApiSettings::Register(KApiHandlerProxy* proxy) {
    proxy->Register(new KApiSettingsUpdate(QStringLiteral("settings.cancelUpdate"), &KAutoUpdater::CancelUpdate));
    proxy->Register(new KApiSettingsUpdate(QStringLiteral("settings.checkUpdate"), &KAutoUpdater::ManualCheckUpdateAsync));
    proxy->Register(new KApiSettingsUpdate(QStringLiteral("settings.installUpdate"), &KAutoUpdater::Update));
    proxy->Register(new KApiSettingsGetAutoRun);
    proxy->Register(new KApiSettingsSetAutoRun);
    proxy->Register(new KApiSettingsGetLanguage);
    proxy->Register(new KApiSettingsSetLanguage);
    proxy->Register(new KApiSettingsGetSupportedLanguages);
    proxy->Register(new KApiSettingsGetMyComputerNameSpace);
    proxy->Register(new KApiSettingsSetMyComputerNameSpace);
}
