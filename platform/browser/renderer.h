#pragma once
// The renderer side of the engine. Qt WebEngine renders pages in its own helper process,
// which runs no code of ours; what a renderer-process handler does there (page scripts,
// the page side of the message router) is set up from the browser process instead,
// through scripts that every frame of every page runs before its own.
//
// Threads: Qt main thread.

#include <QString>

#include <memory>

#include "platform/browser/message_router.h"

class QWebEnginePage;

namespace qor::browser {

class RenderProcessHandler {
public:
    virtual ~RenderProcessHandler() = default;
    // Once, before any page exists: register extensions and the page side of routers here.
    virtual void onWebKitInitialized() {}
};

// Hands the renderer side to the engine: `handler` gets onWebKitInitialized at once.
// REQUIRES: the engine was initialised and no browser exists yet. False otherwise.
[[nodiscard]] bool registerRenderProcessHandler(const std::shared_ptr<RenderProcessHandler>& handler);

// Adds a script that runs in every frame of every page, in the page's own script world,
// when its document is created, before the page's scripts. Extensions run in the order
// they were registered. False when the engine is not running or the name is taken.
[[nodiscard]] bool registerExtension(const QString& name, const QString& script);

// Gives `page` its own copies of the extensions: a renderer that the engine starts again
// after a crash does not get them from the profile. Called by the browser-side router
// when a page's renderer ends.
void reinjectExtensions(QWebEnginePage* page);

// The page side of a message router: the query and cancel functions of `config` in every
// frame (registered as an extension). Pair it with a BrowserMessageRouter of the same
// config attached to each browser.
class RendererMessageRouter {
public:
    static std::shared_ptr<RendererMessageRouter> create(const MessageRouterConfig& config);
    const MessageRouterConfig& config() const { return config_; }
    // The script registered for `config` (for tests).
    static QString pageScript(const MessageRouterConfig& config);

private:
    explicit RendererMessageRouter(const MessageRouterConfig& config) : config_(config) {}
    MessageRouterConfig config_;
};

}  // namespace qor::browser
