// traydemo [lang=LANGUAGE] [signed-out] [balloon] [menu] [bubble TITLE BODY]: shows the
// client's tray icon as a signed-in (or signed-out) client does, optionally in the given
// language (a translation beside this program), with a balloon, its menu open and a
// notification bubble, and runs until it is ended. For screenshots of the tray and the
// bubbles under Xvfb (scripts/screenshot-tray). Per-user state goes where the environment
// says.

#include <QApplication>
#include <QJsonObject>
#include <QMenu>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kxnotificationmanager.h"
#include "qorwork/src/shell/kxsystemtray.h"

int main(int argc, char** argv) {
    QCoreApplication::setOrganizationName(QStringLiteral("Marbrook"));
    QCoreApplication::setApplicationName(QStringLiteral("QorWork"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList args = app.arguments().mid(1);

    KContext context;
    for (const QString& arg : args) {
        if (arg.startsWith(QStringLiteral("lang=")) && !context.Settings()->SetLocale(arg.mid(5))) {
            qCritical("no translation of %s beside this program", qPrintable(arg.mid(5)));
            return 1;
        }
    }
    QWidget window;
    context.CreateTray(&window);
    KxSystemTray* tray = context.Tray();
    if (!args.contains(QStringLiteral("signed-out"))) context.OnLogin();
    tray->SetToolTip(QJsonObject{{QStringLiteral("tip"), QStringLiteral("2 files synced")}});

    KxNotificationManager notifications;
    QTimer::singleShot(1000, [&] {
        if (args.contains(QStringLiteral("balloon"))) {
            tray->ShowBalloon(QJsonObject{{QStringLiteral("title"), QStringLiteral("QorWork")},
                                          {QStringLiteral("message"), QStringLiteral("Design Team: 2 files synced")},
                                          {QStringLiteral("path"), QStringLiteral("/tmp")}});
        }
        if (args.contains(QStringLiteral("menu"))) tray->contextMenu()->popup(tray->geometry().topLeft());
        const int bubble = args.indexOf(QStringLiteral("bubble"));
        if (bubble >= 0 && bubble + 2 < args.size()) {
            notifications.Show(1, QString(), args[bubble + 1], args[bubble + 2], QString());
        }
    });
    return app.exec();
}
