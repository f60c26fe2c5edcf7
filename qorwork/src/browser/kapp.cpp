/*
 * Tells the process kinds apart by the "type" switch and extends the engine's command line.
 */
#include "qorwork/src/browser/kapp.h"

KApp::ProcessType KApp::ProcessTypeOf(const qor::browser::CommandLine& commandLine) {
    // Engine sub-processes are started with a "type" switch, so a command line without one belongs
    // to the first process.
    if (!commandLine.hasSwitch(QStringLiteral("type"))) return BrowserProcess;
    return commandLine.switchValue(QStringLiteral("type")) == QLatin1String("renderer") ? RendererProcess
                                                                                        : OtherProcess;
}

void KApp::onBeforeCommandLineProcessing(const QString&, qor::browser::CommandLine& commandLine) {
    commandLine.appendSwitch(QStringLiteral("--disable-extensions"));
    commandLine.appendSwitch(QStringLiteral("disable-gpu"));
    commandLine.appendSwitch(QStringLiteral("disable-gpu-compositing"));
}
