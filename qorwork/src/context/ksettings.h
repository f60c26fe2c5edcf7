#pragma once
// KSettings: the client's persistent per-user settings, the values of
// "Software\Marbrook\QorWork" in the registry store that the engine, the history viewer
// and the login hooks read as well. Created and owned by KContext.
// Qt main thread, except EnableDebug (any thread).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

#include "qorwork/src/context/kregistrysettings.h"

class QWidget;

class KSettings {
public:
    static const char kKeyPath[];  // "Software\\Marbrook\\QorWork"

    // `localesPath`: the folder of the translation files (KContext::LocalesPath).
    explicit KSettings(const QString& localesPath);

    // Called by SetLocale once a language is stored: the owner re-installs its translator.
    void SetLocaleChangedHandler(std::function<void()> handler) { localeChanged_ = std::move(handler); }

    // The stored "locale" when it is one of SupportedLanguages; otherwise the system
    // locale's name (SystemLanguage).
    QString Locale() const;
    // A non-empty language that is not supported: false, nothing stored. Otherwise stores
    // it (also the empty text), calls the locale-changed handler and returns true.
    bool SetLocale(const QString& language);
    // "zh-CN", "en-US", "zh-TW", each only when its translation file exists.
    QStringList SupportedLanguages() const;
    // A system locale name ("zh_HK") as a language: "_" becomes "-", "zh-HK" becomes "zh-TW".
    static QString SystemLanguage(const QString& systemLocaleName);

    // Whether "enable_debug" begins with the character 1 (the rule every program of the
    // suite applies). Read at the first call and kept for the process's lifetime.
    bool EnableDebug() const;

    // Seconds since 1970 UTC; 0 when unset or not a valid date-time.
    qint64 AutoUpdateNextCheck() const;
    // Stores the local date-time of `seconds` in ISO 8601 form.
    void SetAutoUpdateNextCheck(qint64 seconds);

    // The stored folder when it is set and exists, else KContext::DefaultDownloadPath.
    QString LastSavePath() const;
    // Ignores an empty text; stores the absolute form.
    void SetLastSavePath(const QString& folder);

    // The main window's geometry in "mainWindowGeometry"; nothing when `main` is null.
    // Restore is true when a saved geometry was applied.
    bool RestoreMainWindowGeometry(QWidget* main);
    void SaveMainWindowGeometry(const QWidget* main);

    QByteArray BrowserWindowGeometry() const;
    void SetBrowserWindowGeometry(const QByteArray& geometry);

    void SetAutoRun(bool on);                    // "UnAutoRun" = !on
    void SetShowMyComputerNamespace(bool show);  // "UnShowMyComputerNamespace" = !show

    KRegistrySettings& Store() { return store_; }

private:
    QString localesPath_;
    KRegistrySettings store_;
    std::function<void()> localeChanged_;
    mutable std::once_flag debugOnce_;
    mutable bool enableDebug_ = false;
};
