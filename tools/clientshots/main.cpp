// clientshots OUTDIR [ACCOUNT [LANGUAGE]]: runs the client's context and windows against
// the service named in "qorwork.json" beside this program (with a separate login window),
// as a person meets them, and saves the X screen at each step: the splash screen
// ("splash.png"), the main window before sign-in ("main-signed-out.png"), the main window
// after signing in there as ACCOUNT (default 1001) ("main.png"), the login window that the
// tray's Logout opens ("login.png"), the main window the login window hands over to after
// signing in again ("main-after-login.png"), a plain window with the client's title bar
// ("plain.png"), the error page of a page that cannot be reached ("error.png") and of a
// service page the server answers with an error status ("http-error.png"), and two of
// Qt's own dialogs in the chosen language: the log export's folder chooser
// ("log-dialog.png") and the update dialog ("update.png").
// LANGUAGE (for example zh-CN) is chosen as the pages' settings.setLanguage does. For
// checking the windows by looking at them under Xvfb.

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>
#include <functional>
#include <memory>

#include "platform/testing/eventually.h"
#include "platform/testing/process_events.h"
#include "qorwork/src/addons/autoupdater/kautoupdater.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxsystemtray.h"
#include "qorwork/src/shell/kxwindowmanager.h"

namespace {

using namespace std::chrono_literals;
using qor::testing::eventually;
using qor::testing::processEvents;

void settle(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool grab(const QString& path) {
    settle(1500);
    QScreen* screen = QGuiApplication::primaryScreen();
    bool ok = screen && screen->grabWindow(0).save(path, "PNG");
    std::printf("%s %s\n", ok ? "screenshot:" : "could not save", qPrintable(path));
    return ok;
}

KxBrowserWindow* windowOfKind(int kind) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* b = qobject_cast<KxBrowserWindow*>(w);
        if (b && b->Kind() == kind && b->isVisible()) return b;
    }
    return nullptr;
}

bool loaded(KxBrowserWindow* window, const QString& text) {
    auto* view = window && window->GetBrowser() ? qobject_cast<QWebEngineView*>(window->GetBrowser()->view()) : nullptr;
    if (!view) return false;
    auto answer = std::make_shared<QString>();
    view->page()->toPlainText([answer](const QString& t) { *answer = t; });
    eventually([&] { return !answer->isEmpty(); }, 5s, processEvents);
    return answer->contains(text);
}

QWebEnginePage* pageOf(KxBrowserWindow* window) {
    auto* view = window && window->GetBrowser() ? qobject_cast<QWebEngineView*>(window->GetBrowser()->view()) : nullptr;
    return view ? view->page() : nullptr;
}

// Signs in on the sign-in form `window` shows, as a person types it.
bool signIn(KxBrowserWindow* window, const QString& account) {
    if (!eventually([&] { return loaded(window, QStringLiteral("Password")); }, 60s, processEvents)) return false;
    pageOf(window)->runJavaScript(QStringLiteral("document.getElementById('account').value = '%1';"
                                                 "document.getElementById('password').value = 'demo';"
                                                 "document.getElementById('signin-button').click();")
                                      .arg(account));
    return true;
}

// Runs `open`, which shows a modal dialog and returns when it ends, saves the screen once
// the dialog shows, then closes it.
bool grabModal(const QString& path, const std::function<void()>& open) {
    bool saved = false;
    const auto shown = std::make_shared<std::function<void(int)>>();
    *shown = [&saved, path, shown](int triesLeft) {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog) {
            if (triesLeft > 0) QTimer::singleShot(100, [shown, triesLeft] { (*shown)(triesLeft - 1); });
            return;
        }
        saved = grab(path);
        if (auto* modal = qobject_cast<QDialog*>(dialog)) modal->reject();
        else dialog->close();
    };
    QTimer::singleShot(100, [shown] { (*shown)(300); });
    open();
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: clientshots OUTDIR [ACCOUNT]\n");
        return 2;
    }
    QCoreApplication::setOrganizationName(QStringLiteral("Marbrook"));
    QCoreApplication::setApplicationName(QStringLiteral("QorWork"));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString account = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("1001");
    QDir().mkpath(out);

    auto context = std::make_unique<KContext>();
    context->InstallTranslator();
    if (argc > 3 && !context->Settings()->SetLocale(QString::fromLocal8Bit(argv[3]))) {
        std::fprintf(stderr, "no translation of %s beside this program\n", argv[3]);
        return 1;
    }
    qor::browser::Settings settings;
    context->FillCefSettings(settings);
    if (!context->Init({argc, argv}, settings, nullptr)) {
        std::fprintf(stderr, "the browser engine did not start\n");
        return 1;
    }
    int failures = 0;
    context->ShowSplash();
    failures += !grab(out + "/splash.png");
    KxWindowManager* windows = context->WindowManager();
    const QString mainUrl = context->Configs()->MainUrl();
    KxBrowserWindow* main = windows->CreateWindow(context->Configs()->MainWindowSize(),
                                                  KContext::StartUrl(mainUrl, QDateTime::currentSecsSinceEpoch()),
                                                  KxBrowserWindow::MainKind);
    if (!eventually([&] { return main->isVisible(); }, 60s, processEvents)) ++failures;
    failures += !grab(out + "/main-signed-out.png");

    const auto signedIn = [&] { return context->IsLoggedIn() && context->Tray() && context->Tray()->IsLoggedIn(); };
    pageOf(main)->runJavaScript(QStringLiteral("document.getElementById('signin').click();"));
    if (!signIn(main, account) || !eventually(signedIn, 60s, processEvents)) {
        std::fprintf(stderr, "signing in on the main window did not sign the client in\n");
        return 1;
    }
    failures += !grab(out + "/main.png");

    context->Tray()->logout();
    KxBrowserWindow* login = nullptr;
    if (!eventually([&] { return (login = windowOfKind(KxBrowserWindow::LoginKind)) != nullptr; }, 60s,
                    processEvents)) {
        std::fprintf(stderr, "the tray's Logout opened no login window\n");
        return 1;
    }
    eventually([&] { return loaded(login, QStringLiteral("Password")); }, 60s, processEvents);
    failures += !grab(out + "/login.png");

    if (!signIn(login, account) ||
        !eventually(
            [&] { return windowOfKind(KxBrowserWindow::LoginKind) == nullptr && main->isVisible() && signedIn(); },
            60s, processEvents)) {
        std::fprintf(stderr, "the login window did not hand over to the main window\n");
        return 1;
    }
    failures += !grab(out + "/main-after-login.png");

    KxBrowserWindow* plain = windows->CreateWindow(QSize(640, 420), mainUrl + QStringLiteral("/cts"),
                                                   KxBrowserWindow::PlainKind);
    eventually([&] { return plain->isVisible() && loaded(plain, QStringLiteral("Password")); }, 60s, processEvents);
    failures += !grab(out + "/plain.png");

    // A page that cannot be reached: the client's error page under the failed address.
    plain->CloseBrowser(true);
    KxBrowserWindow* failed = windows->CreateWindow(QSize(640, 480), QStringLiteral("http://127.0.0.1:9/unreachable"),
                                                    KxBrowserWindow::PlainKind);
    eventually([&] { return failed->isVisible() && loaded(failed, QStringLiteral("ERR_")); }, 60s, processEvents);
    failures += !grab(out + "/error.png");

    // A service page the server answers with an error status: the error page with it.
    failed->CloseBrowser(true);
    KxBrowserWindow* refused = windows->CreateWindow(QSize(640, 480), mainUrl + QStringLiteral("/no/such/page"),
                                                     KxBrowserWindow::PlainKind);
    eventually([&] { return refused->isVisible() && loaded(refused, QStringLiteral("HTTP 404")); }, 60s,
               processEvents);
    failures += !grab(out + "/http-error.png");
    refused->CloseBrowser(true);

    // Qt's own dialogs, in the client's language.
    failures += !grabModal(out + "/log-dialog.png", [&] { context->Tray()->extractClientLog(); });
    failures += !grabModal(out + "/update.png", [&] { context->Addons()->AutoUpdater()->OnInstallUpdate(true); });

    windows->CloseAll();
    eventually([&] { return windows->MainWindow() == nullptr; }, 15s, processEvents);
    context->ShutdownCef();
    context.reset();
    return failures == 0 ? 0 : 1;
}
