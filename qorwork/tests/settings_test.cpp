// The settings store: the registry layout of each value, the round trip through the
// store as `qorreg` sees it, and the rules of each setting.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include "platform/testing/test_env.h"
#include "qorwork/src/context/kregistrysettings.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/tests/test_support.h"

namespace {

using qor::reg::ValueType;
using qorwork::testing::q;

// Runs the settings code against a registry that belongs to each test and looks at the result from
// two sides. One part encodes single values and decodes them again without touching the store. The
// rest writes through KSettings and reads with the qorreg program, or writes with qorreg and reads
// through KSettings, so that both must agree on key, value name and type. Several tests depend on
// when a setting is read: some are looked up again on each call, while enable_debug is kept by the
// object that first read it.
QString qorreg(const QStringList& args, int* exitCode = nullptr) {
    QProcess p;
    p.start(QStringLiteral(QORREG_BINARY), args);
    p.waitForFinished(30000);
    // Optional, so that callers which only want the printed text can leave the code out.
    if (exitCode) *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The key that KSettings itself uses; a different path here would make qorreg write values the
// settings never see.
const QString kKey = QStringLiteral("HKCU\\Software\\Marbrook\\QorWork");

// The expected value after decoding is kept apart from the input because the type is not always
// restored: the bool true is stored as text and comes back as the string "true".
struct CodecCase {
    const char* what;
    QVariant value;
    ValueType type;
    QVariant readBack;
};

TEST(RegistryCodec, ValuesAreStoredAsQtStoresThemInTheRegistry) {
    // The type follows the content, not only the C++ type. The number 1 << 40 needs more than 32
    // bits and becomes a Qword, while 42 fits a Dword. Bytes stay text until they hold a NUL; that
    // case passes its length of 3, or the array would end after "a".
    const CodecCase cases[] = {
        {"text", QStringLiteral("zh-CN"), ValueType::Sz, QStringLiteral("zh-CN")},
        {"text with @", QStringLiteral("@home"), ValueType::Sz, QStringLiteral("@home")},
        {"bool", true, ValueType::Sz, QStringLiteral("true")},
        {"int", 42, ValueType::Dword, 42},
        {"int64", qlonglong(1) << 40, ValueType::Qword, qlonglong(1) << 40},
        {"bytes", QByteArray("ab"), ValueType::Sz, QByteArray("ab")},
        {"bytes with NUL", QByteArray("a\0b", 3), ValueType::Binary, QByteArray("a\0b", 3)},
        {"text list", QStringList{"x", "y"}, ValueType::MultiSz, QStringList{"x", "y"}},
    };
    for (const CodecCase& c : cases) {
        qor::reg::Value stored = KRegistrySettings::Encode(c.value);
        EXPECT_EQ(stored.type, c.type) << c.what;
        EXPECT_EQ(KRegistrySettings::Decode(stored), c.readBack) << c.what;
    }
    // A leading @ marks typed text such as "@ByteArray(ab)", so plain text that starts with @ gets
    // a second one: "@home" is stored as "@@home" and cannot be taken for a typed value.
    EXPECT_EQ(qor::reg::stringFromBytes(KRegistrySettings::Encode(QStringLiteral("@home")).data), u"@@home");
    EXPECT_EQ(qor::reg::stringFromBytes(KRegistrySettings::Encode(QByteArray("ab")).data), u"@ByteArray(ab)");
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        locales_ = q(env_.root()) + "/locales";
        QDir().mkpath(locales_);
    }
    // A one-byte file is enough, because a language counts as supported once its .qm file is in
    // the folder.
    void addTranslation(const char* language) {
        ASSERT_TRUE(qorwork::testing::writeFile(locales_ + "/" + language + ".qm", "x"));
    }
    qor::testing::ScopedTestEnv env_;
    QString locales_;
};

TEST_F(SettingsTest, LocaleRoundTripIsWhatQorregSees) {
    addTranslation("en-US");
    addTranslation("zh-CN");
    KSettings settings(locales_);
    // The order is neither that of creation nor alphabetical: zh-CN comes first although en-US was
    // added before it.
    EXPECT_EQ(settings.SupportedLanguages(), QStringList({"zh-CN", "en-US"}));
    ASSERT_TRUE(settings.SetLocale("en-US"));
    EXPECT_EQ(settings.Locale(), "en-US");
    QString out = qorreg({"query", kKey, "/v", "locale"});
    EXPECT_TRUE(out.contains(QRegularExpression("locale\\s+REG_SZ\\s+en-US"))) << out.toStdString();

    EXPECT_FALSE(settings.SetLocale("zh-TW")) << "no translation file";
    // A refused locale leaves the earlier choice in place.
    EXPECT_EQ(settings.Locale(), "en-US");

    int rc = -1;
    // Writing with qorreg goes round the check in SetLocale. The same settings object must notice
    // the change, so the locale is read from the store on each call.
    qorreg({"add", kKey, "/v", "locale", "/d", "fr-FR", "/f"}, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(settings.Locale(), KSettings::SystemLanguage(QLocale::system().name()))
        << "an unsupported stored locale is ignored";
}

TEST_F(SettingsTest, SystemLanguageNames) {
    EXPECT_EQ(KSettings::SystemLanguage("zh_HK"), "zh-TW");
    EXPECT_EQ(KSettings::SystemLanguage("zh_CN"), "zh-CN");
    EXPECT_EQ(KSettings::SystemLanguage("en_US"), "en-US");
    // The usual step only turns the underscore into a hyphen; zh_HK is the special case that
    // becomes zh-TW.
    EXPECT_EQ(KSettings::SystemLanguage("zh_hk"), "zh-hk") << "only the exact case is mapped";
}

TEST_F(SettingsTest, EnableDebugStartsWithOneAndIsReadOnce) {
    // Only the first character of the text decides: "10" counts as on, "true" does not. A
    // REG_DWORD of 1 gives the same answer as the text "1".
    struct Case {
        const char* type;
        const char* data;
        bool expected;
    } cases[] = {
        {"REG_SZ", "1", true}, {"REG_SZ", "10", true}, {"REG_SZ", "true", false},
        {"REG_SZ", "0", false}, {"REG_DWORD", "1", true}, {"REG_DWORD", "0", false},
    };
    for (const Case& c : cases) {
        int rc = -1;
        qorreg({"add", kKey, "/v", "enable_debug", "/t", c.type, "/d", c.data, "/f"}, &rc);
        ASSERT_EQ(rc, 0);
        // A new object for each case, since one that has already answered would repeat its first
        // value.
        KSettings fresh(locales_);
        EXPECT_EQ(fresh.EnableDebug(), c.expected) << c.type << " " << c.data;
    }
    qorreg({"add", kKey, "/v", "enable_debug", "/d", "1", "/f"});
    KSettings settings(locales_);
    // This first call fixes the answer for the life of the object, so it has to come before the
    // value is changed to 0.
    ASSERT_TRUE(settings.EnableDebug());
    qorreg({"add", kKey, "/v", "enable_debug", "/d", "0", "/f"});
    EXPECT_TRUE(settings.EnableDebug()) << "a change while running counts from the next start";
}

TEST_F(SettingsTest, LastSavePathFallsBackToTheDesktop) {
    KSettings settings(locales_);
    QString folder = q(env_.root()) + "/saves";
    QDir().mkpath(folder);
    settings.SetLastSavePath(folder);
    // An empty path is ignored and does not clear the stored folder.
    settings.SetLastSavePath("");
    EXPECT_EQ(settings.LastSavePath(), folder);
    // The stored path is still there but its folder is gone, which is what triggers the fallback.
    QDir(folder).removeRecursively();
    EXPECT_EQ(settings.LastSavePath(), q(env_.home()) + "/Desktop");
}

TEST_F(SettingsTest, NextCheckAndNegatedSwitches) {
    KSettings settings(locales_);
    EXPECT_EQ(settings.AutoUpdateNextCheck(), 0);
    settings.SetAutoUpdateNextCheck(1800000000);
    EXPECT_EQ(settings.AutoUpdateNextCheck(), 1800000000);
    // Text that is not a number reads as 0, the same as a value that was never set.
    qorreg({"add", kKey, "/v", "autoupdate_nextcheck", "/d", "not a date", "/f"});
    EXPECT_EQ(settings.AutoUpdateNextCheck(), 0);

    // Both switches are stored under an "Un" name with the opposite value: SetAutoRun(false)
    // writes UnAutoRun as true.
    settings.SetAutoRun(false);
    settings.SetShowMyComputerNamespace(true);
    QString out = qorreg({"query", kKey});
    EXPECT_TRUE(out.contains(QRegularExpression("UnAutoRun\\s+REG_SZ\\s+true"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QRegularExpression("UnShowMyComputerNamespace\\s+REG_SZ\\s+false"))) << out.toStdString();

    // The length is given because the fifth byte is a NUL; without it only four bytes would be
    // stored.
    QByteArray geometry("\x01\xd9\xd0\xcb\x00\x03", 6);
    settings.SetBrowserWindowGeometry(geometry);
    // A second KSettings object has to fetch the bytes from the store, so a value merely
    // remembered by the first would not pass.
    EXPECT_EQ(KSettings(locales_).BrowserWindowGeometry(), geometry);
}

}  // namespace
