/*
 * Prepares the page side once WebKit is initialised: first the query router, then the script
 * extension. A failure in either is only logged, and a missing router does not stop the extension
 * from being registered.
 */
#include "qorwork/src/browser/krendererdelegate.h"

#include <QDebug>
#include <QFile>

#include "qorwork/src/browser/kquerybridge.h"

void KRendererDelegate::OnWebKitInitialized(KRendererApp*) {
    router_ = qor::browser::RendererMessageRouter::create(KQueryBridge::RouterConfig());
    if (!router_) qWarning() << "[bridge] page side of the query router not registered";
    RegisterJsExtension();
}

QString KRendererDelegate::ReadResourceText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("\n");
    return QString::fromUtf8(file.readAll()) + QLatin1Char('\n');
}

// The flags come last because they set properties on qorNimbo, which the scripts before them must
// have created. The line feed after each script keeps a final "//" comment from swallowing the
// next one.
QString KRendererDelegate::ExtensionText() {
    return ReadResourceText(QStringLiteral(":/qornimbo.js")) + ReadResourceText(QStringLiteral(":/qornimbo_issupported.js")) +
           ReadResourceText(QStringLiteral(":/window_notification.js")) + QStringLiteral("qorNimbo.isPC = true;") +
           QStringLiteral("qorNimbo.isMac = false;");
}

bool KRendererDelegate::RegisterJsExtension() {
    bool ok = qor::browser::registerExtension(QStringLiteral(":/qornimbo.js"), ExtensionText());
    if (!ok) qWarning() << "[bridge] qorNimbo extension not registered";
    return ok;
}
