#pragma once
// The application objects the start-up hands to the browser engine: `KApp` in the
// browser process, `KRendererApp` in renderer sub-processes, none in the others.

#include "platform/browser/browser.h"

class KApp : public qor::browser::App {
public:
    enum ProcessType { BrowserProcess = 0, RendererProcess = 1, OtherProcess = 3 };

    // From the engine's command line: no "type" switch 0, "renderer" 1, other values 3.
    static ProcessType ProcessTypeOf(const qor::browser::CommandLine& commandLine);

    // Appends "--disable-extensions", "disable-gpu" and "disable-gpu-compositing".
    void onBeforeCommandLineProcessing(const QString& processType, qor::browser::CommandLine& commandLine) override;
};

#include "qorwork/src/browser/krendererapp.h"
