/*
 * Takes the process from its arguments to its exit code. Engine sub-processes finish inside
 * `executeProcess`, and a second start hands its command line to the running client, so just the
 * first browser process builds a `KContext` and enters the event loop. Each step relies on the
 * ones before it, and the teardown runs in the opposite order.
 */
#include "qorwork/src/app/kstartup.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#include <memory>

#include "platform/browser/browser.h"
#include "platform/crash/crash.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/browser/kapp.h"
#include "qorwork/src/common/klog.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/shell/kxwindowmanager.h"
#include "qorwork/src/shell/qtsingleapplication/qtsingleapplication.h"

namespace KStartup {

int Run(int argc, char** argv, const ReadyHook& contextReady) {
    // Qt builds application-specific standard paths from these names, so they are set before
    // anything asks for such a path.
    QCoreApplication::setOrganizationName(QStringLiteral("Marbrook"));
    QCoreApplication::setApplicationName(QStringLiteral("QorWork"));

    qor::browser::enableHighDpiSupport();
    qor::browser::MainArgs mainArgs{argc, argv};
    qor::browser::CommandLine commandLine;
    commandLine.initFromArgv(argc, argv);

    std::unique_ptr<qor::browser::App> app;
    switch (KApp::ProcessTypeOf(commandLine)) {
    case KApp::BrowserProcess: app = std::make_unique<KApp>(); break;
    case KApp::RendererProcess: app = std::make_unique<KRendererApp>(); break;
    case KApp::OtherProcess: break;
    }
    // A sub-process does its whole work in this call and returns 0 or more. A negative result
    // means this is the browser process, which goes on below.
    int exitCode = qor::browser::executeProcess(mainArgs, app.get());
    if (exitCode >= 0) return exitCode;

    // Without the handler the program runs on, only without crash dumps.
    const QString dumps = QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    (void)qor::installCrashHandler(dumps.toStdString(), std::string("QorWork") + KConfigs::kVersion + "_");

    // Qt honours the scaling attribute only when it is set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QtSingleApplication application(argc, argv);
    if (application.isRunning()) {
        // The running client takes over; this one ends, successfully once that was told.
        return application.sendMessage(commandLine.commandLineString(), 5000) ? 0 : exitCode;
    }

    qInstallMessageHandler(KLog::MessageHandler);
    const QString stars(72, QLatin1Char('*'));
    qInfo().noquote() << stars;
    qInfo().noquote() << "************                 qorwork start!                 ************";
    qInfo().noquote() << stars;

    auto context = std::make_unique<KContext>();
    context->SetAutoRun(commandLine.hasSwitch(QStringLiteral("autorun")));
    context->InstallTranslator();
    if (!context->IsSilent()) context->ShowSplash();

    qor::browser::Settings settings;
    context->FillCefSettings(settings);
    if (!context->Init(mainArgs, settings, app.get())) {
        qCritical() << "Browser engine failed to start; qorwork ends";
        return 1;
    }
    if (contextReady) contextReady();

    context->WindowManager()->CreateWindow(
        context->Configs()->MainWindowSize(),
        KContext::StartUrl(context->Configs()->MainUrl(), QDateTime::currentSecsSinceEpoch()), KxBrowserWindow::MainKind);

    // Closing the last window does not end the loop; something has to quit the application
    // explicitly.
    application.setQuitOnLastWindowClosed(false);
    int result = application.exec();
    // The engine is shut down while the context still exists, and both go before `application` and
    // `app` are destroyed.
    context->ShutdownCef();
    context.reset();
    return result;
}

}  // namespace KStartup
