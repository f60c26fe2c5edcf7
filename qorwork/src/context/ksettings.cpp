/*
 * Gives names and meaning to the client's settings, which are kept in store_. Apart from the debug
 * switch, values are read from the store at each call, so a change made by another program is seen
 * at the next read. Most getters replace a missing or unusable value with a fallback instead of
 * reporting an error.
 */
#include "qorwork/src/context/ksettings.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <QWidget>

#include "qorwork/src/context/kpaths.h"

// Other programs read the same key, and a different path would leave all settings saved so far
// behind.
const char KSettings::kKeyPath[] = "Software\\Marbrook\\QorWork";

KSettings::KSettings(const QString& localesPath)
    : localesPath_(localesPath), store_(QString::fromLatin1(kKeyPath)) {}

QStringList KSettings::SupportedLanguages() const {
    QStringList languages;
    for (const char* language : {"zh-CN", "en-US", "zh-TW"}) {
        if (QFileInfo::exists(localesPath_ + QLatin1Char('/') + QLatin1String(language) + QLatin1String(".qm"))) {
            languages << QLatin1String(language);
        }
    }
    return languages;
}

QString KSettings::SystemLanguage(const QString& systemLocaleName) {
    QString name = systemLocaleName;
    name.replace(QLatin1Char('_'), QLatin1Char('-'));
    // Hong Kong has no translation of its own in SupportedLanguages, so it uses the other
    // Traditional Chinese one.
    return name == QLatin1String("zh-HK") ? QStringLiteral("zh-TW") : name;
}

// The stored language is checked again at each call, since its translation file may have gone. The
// fallback is not checked: a system locale "fr_FR" gives "fr-FR", which SupportedLanguages does
// not list.
QString KSettings::Locale() const {
    QVariant stored = store_.value(QStringLiteral("locale"));
    if (stored.userType() == QMetaType::QString && SupportedLanguages().contains(stored.toString())) {
        return stored.toString();
    }
    return SystemLanguage(QLocale::system().name());
}

bool KSettings::SetLocale(const QString& language) {
    // The empty text passes on purpose: it matches no supported language, so Locale goes back to
    // the system's.
    if (!language.isEmpty() && !SupportedLanguages().contains(language)) return false;
    store_.setValue(QStringLiteral("locale"), language);
    if (localeChanged_) localeChanged_();
    return true;
}

bool KSettings::EnableDebug() const {
    // KNetwork asks this from several threads; call_once lets one of them read the store while the
    // others wait. A number 1 and the text "10" both switch debugging on, "true" does not.
    std::call_once(debugOnce_, [this] {
        enableDebug_ = store_.value(QStringLiteral("enable_debug")).toString().startsWith(QLatin1Char('1'));
    });
    return enableDebug_;
}

qint64 KSettings::AutoUpdateNextCheck() const {
    QDateTime when = QDateTime::fromString(store_.value(QStringLiteral("autoupdate_nextcheck")).toString(), Qt::ISODate);
    return when.isValid() ? when.toSecsSinceEpoch() : 0;
}

void KSettings::SetAutoUpdateNextCheck(qint64 seconds) {
    // A local date-time in ISO form carries no UTC offset, and AutoUpdateNextCheck reads such text
    // as local time, so both sides must stay with local time.
    store_.setValue(QStringLiteral("autoupdate_nextcheck"),
                    QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(Qt::ISODate));
}

QString KSettings::LastSavePath() const {
    QString folder = store_.value(QStringLiteral("lastsavepath")).toString();
    // A folder that was deleted, or whose drive is gone, falls back to the desktop without
    // changing the stored value.
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
    return KPaths::DefaultDownloadPath();
}

void KSettings::SetLastSavePath(const QString& folder) {
    if (folder.isEmpty()) return;
    store_.setValue(QStringLiteral("lastsavepath"), QDir(folder).absolutePath());
}

bool KSettings::RestoreMainWindowGeometry(QWidget* main) {
    // With nothing saved the array is empty, and restoreGeometry answers false and leaves the
    // window as it is.
    return main && main->restoreGeometry(store_.value(QStringLiteral("mainWindowGeometry")).toByteArray());
}

void KSettings::SaveMainWindowGeometry(const QWidget* main) {
    if (main) store_.setValue(QStringLiteral("mainWindowGeometry"), main->saveGeometry());
}

QByteArray KSettings::BrowserWindowGeometry() const {
    return store_.value(QStringLiteral("browserWindowGeometry")).toByteArray();
}

void KSettings::SetBrowserWindowGeometry(const QByteArray& geometry) {
    store_.setValue(QStringLiteral("browserWindowGeometry"), geometry);
}

// The setting is stored negated and, being a bool, as text: turning auto-run on writes "false".
void KSettings::SetAutoRun(bool on) { store_.setValue(QStringLiteral("UnAutoRun"), !on); }

void KSettings::SetShowMyComputerNamespace(bool show) {
    store_.setValue(QStringLiteral("UnShowMyComputerNamespace"), !show);
}
