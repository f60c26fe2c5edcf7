#pragma once
// Helpers for tests that run Qt WebEngine: headless settings and trust in a test CA.

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace qor::browser::testing {

// Sets what a headless engine needs unless the environment already says otherwise:
// offscreen platform, software Qt Quick, no sandbox. Call before the QApplication exists.
inline void useHeadlessEngine() {
    const char* defaults[][2] = {{"QT_QPA_PLATFORM", "offscreen"},
                                 {"QT_QUICK_BACKEND", "software"},
                                 {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
    for (const auto& d : defaults) {
        if (qEnvironmentVariableIsEmpty(d[0])) qputenv(d[0], d[1]);
    }
}

// Chromium on Linux verifies through the user's NSS database: makes one under
// `home`/.pki/nssdb and trusts the PEM CA at `caPath` for servers there. Returns an empty
// text, or what went wrong.
inline QString trustCaForEngine(const QString& home, const QString& caPath) {
    QString db = home + QStringLiteral("/.pki/nssdb");
    if (!QDir().mkpath(db)) return QStringLiteral("cannot create ") + db;
    auto run = [](const QStringList& args) -> QString {
        QProcess p;
        p.start(QStringLiteral("certutil"), args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            return QStringLiteral("certutil ") + args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                   QString::fromLocal8Bit(p.readAllStandardError()) + p.errorString();
        }
        return QString();
    };
    QString dbArg = QStringLiteral("sql:") + db;
    QString error = run({QStringLiteral("-N"), QStringLiteral("-d"), dbArg, QStringLiteral("--empty-password")});
    if (!error.isEmpty()) return error;
    return run({QStringLiteral("-A"), QStringLiteral("-d"), dbArg, QStringLiteral("-n"), QStringLiteral("devcloud-test-ca"),
                QStringLiteral("-t"), QStringLiteral("C,,"), QStringLiteral("-i"), caPath});
}

}  // namespace qor::browser::testing
