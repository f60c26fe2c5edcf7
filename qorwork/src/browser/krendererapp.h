#pragma once
// The renderer-process application: forwards the engine's renderer callbacks to its
// delegates. Qt WebEngine's renderer runs no code of ours, so in the browser process
// KContext hands one to the engine as its renderer side (the page scripts and the page
// end of the query bridge); a "type=renderer" sub-process gets one as its application.

#include <memory>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/browser/renderer.h"

class KRendererApp;

// What a renderer delegate may take part in; each operation receives the application.
class KRendererAppDelegate {
public:
    virtual ~KRendererAppDelegate() = default;
    virtual void OnWebKitInitialized(KRendererApp* app);
};

class KRendererApp : public qor::browser::App, public qor::browser::RenderProcessHandler {
public:
    KRendererApp();

    void onWebKitInitialized() override;

    const std::vector<std::shared_ptr<KRendererAppDelegate>>& Delegates() const { return delegates_; }

private:
    static void CreateDelegates(std::vector<std::shared_ptr<KRendererAppDelegate>>& delegates);

    std::vector<std::shared_ptr<KRendererAppDelegate>> delegates_;
};
