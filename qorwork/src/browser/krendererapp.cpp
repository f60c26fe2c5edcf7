/*
 * Creates the renderer delegates in the constructor, so the list is filled before the engine's
 * first callback, and passes WebKit initialisation on to each in order.
 */
#include "qorwork/src/browser/krendererapp.h"

#include "qorwork/src/browser/krendererdelegate.h"

void KRendererAppDelegate::OnWebKitInitialized(KRendererApp*) {}

KRendererApp::KRendererApp() { CreateDelegates(delegates_); }

void KRendererApp::CreateDelegates(std::vector<std::shared_ptr<KRendererAppDelegate>>& delegates) {
    delegates.push_back(std::make_shared<KRendererDelegate>());
}

void KRendererApp::onWebKitInitialized() {
    for (const auto& delegate : delegates_) delegate->OnWebKitInitialized(this);
}
