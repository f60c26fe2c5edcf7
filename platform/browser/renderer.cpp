#include "platform/browser/renderer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEnginePage>
#include <QJsonObject>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "platform/browser/browser.h"
#include "platform/browser/page_bridge.h"

// Resources of a static library are registered by hand, outside any namespace.
static void initPageResources() { Q_INIT_RESOURCE(qorplat_browser_page); }

namespace qor::browser {

namespace {

QString readResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
}

}  // namespace

bool registerRenderProcessHandler(const std::shared_ptr<RenderProcessHandler>& handler) {
    if (!handler || !isInitialized()) return false;
    handler->onWebKitInitialized();
    return true;
}

bool registerExtension(const QString& name, const QString& script) {
    if (!isInitialized() || name.isEmpty()) return false;
    QWebEngineScriptCollection* scripts = QWebEngineProfile::defaultProfile()->scripts();
    if (!scripts->findScript(name).isNull()) return false;
    QWebEngineScript s;
    s.setName(name);
    // Runs once per document even when the profile and the page both inject it (see
    // reinjectExtensions). Top level, so that its `var`s are the page's globals.
    QString flag = QString::fromUtf8(QJsonDocument(QJsonArray{QStringLiteral("__qorExtension:") + name})
                                         .toJson(QJsonDocument::Compact));
    s.setSourceCode(QStringLiteral("if (!window[%1[0]]) {\nObject.defineProperty(window, %1[0], {value: true});\n")
                        .arg(flag) +
                    script + QStringLiteral("\n}\n"));
    s.setInjectionPoint(QWebEngineScript::DocumentCreation);
    s.setWorldId(QWebEngineScript::MainWorld);
    s.setRunsOnSubFrames(true);
    scripts->insert(s);
    return true;
}

void reinjectExtensions(QWebEnginePage* page) {
    if (!page || !isInitialized()) return;
    // A renderer started after a crash does not get the profile's scripts again: the page
    // carries its own copies from then on.
    for (const QWebEngineScript& s : QWebEngineProfile::defaultProfile()->scripts()->toList()) {
        if (page->scripts().findScript(s.name()).isNull()) page->scripts().insert(s);
    }
}

QString RendererMessageRouter::pageScript(const MessageRouterConfig& config) {
    initPageResources();
    QJsonObject settings{{QStringLiteral("query"), config.jsQueryFunction},
                         {QStringLiteral("cancel"), config.jsCancelFunction},
                         {QStringLiteral("bridge"), QLatin1String(kPageBridgeObjectName)},
                         {QStringLiteral("maxLength"), config.maxRequestLength}};
    // One closure: the channel client and the settings stay out of the page's globals.
    return QStringLiteral("(function () {\n'use strict';\nvar routerConfig = ") +
           QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact)) + QStringLiteral(";\n") +
           readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\n") +
           readResource(QStringLiteral(":/qorplat/browser/router.js")) + QStringLiteral("\n})();\n");
}

std::shared_ptr<RendererMessageRouter> RendererMessageRouter::create(const MessageRouterConfig& config) {
    if (!registerExtension(QStringLiteral("router:") + config.jsQueryFunction, pageScript(config))) return nullptr;
    return std::shared_ptr<RendererMessageRouter>(new RendererMessageRouter(config));
}

}  // namespace qor::browser
