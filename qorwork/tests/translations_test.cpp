// The shipped translations against the texts the client's code marks for translation:
// lupdate, run over the sources into a copy of each translation file, finds every text
// already there and translated.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QXmlStreamReader>

#include "platform/testing/test_env.h"
#include "qorwork/tests/test_support.h"

namespace {

using qorwork::testing::q;

// "context: source" of every message of the translation file that has no finished
// translation; "unreadable" when the file cannot be parsed.
QStringList untranslated(const QString& tsPath) {
    QFile file(tsPath);
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("unreadable")};
    QXmlStreamReader xml(&file);
    QStringList missing;
    QString context, source;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            const bool finished = xml.attributes().value(QLatin1String("type")).isEmpty();
            if (xml.readElementText().isEmpty() || !finished) missing << context + ": " + source;
        }
    }
    if (xml.hasError()) missing << QStringLiteral("unreadable: ") + xml.errorString();
    return missing;
}

TEST(Translations, EveryTextOfTheClientIsTranslatedIntoBothChineseLanguages) {
    qor::testing::ScopedTestEnv env;
    for (const char* language : {"zh-CN", "zh-TW"}) {
        SCOPED_TRACE(language);
        const QString shipped = QStringLiteral(QORWORK_SOURCE_DIR "/resources/locales/%1.ts").arg(language);
        const QString copy = q(env.tmp()) + QStringLiteral("/%1.ts").arg(language);
        ASSERT_TRUE(QFile::copy(shipped, copy));
        QProcess lupdate;
        lupdate.start(QStringLiteral(QOR_LUPDATE), {QStringLiteral("-locations"), QStringLiteral("none"),
                                                    QStringLiteral("-no-obsolete"),
                                                    QStringLiteral(QORWORK_SOURCE_DIR "/src"), QStringLiteral("-ts"),
                                                    copy});
        ASSERT_TRUE(lupdate.waitForFinished(120000));
        ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();
        const QStringList missing = untranslated(copy);
        EXPECT_TRUE(missing.isEmpty()) << missing.join('\n').toStdString();
    }
}

}  // namespace
