#pragma once
// KRendererDelegate: sets up the page side of the query bridge: the router's page
// functions "nimboQuery"/"nimboQueryCancel" and the script extension that gives every
// frame the page object `qorNimbo` and the Notification replacement.

#include <QString>

#include <memory>

#include "platform/browser/renderer.h"
#include "qorwork/src/browser/krendererapp.h"

class KRendererDelegate : public KRendererAppDelegate {
public:
    void OnWebKitInitialized(KRendererApp* app) override;

    // The extension text: ":/qornimbo.js", ":/qornimbo_issupported.js" and
    // ":/window_notification.js", each followed by a line feed, then the platform flags.
    static QString ExtensionText();
    // The whole text of resource `path` plus a line feed; just the line feed when unreadable.
    static QString ReadResourceText(const QString& path);
    static bool RegisterJsExtension();

private:
    std::shared_ptr<qor::browser::RendererMessageRouter> router_;
};
