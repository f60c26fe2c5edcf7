/*
 * Tray calls from pages are forwarded to the host's tray icon through one wrapper that supplies
 * the tray and the answer. Exit goes to the host instead and bypasses that wrapper.
 */
#include "qorwork/src/api/kapisystray.h"

#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/shell/kxsystemtray.h"

namespace {

// Work on the tray, when there is one; answers 0 either way.
KApiFunction::Answer onTray(std::function<void(KxSystemTray& tray, const QJsonObject& args)> work) {
    // The work is moved into the returned function, which owns it for as long as the API stays
    // registered.
    return [work = std::move(work)](const QJsonObject& args, int, QJsonObject*) {
        KApiHost* host = KApiHost::Instance();
        // Looked up at each call, so a tray created after registration is still found.
        if (KxSystemTray* tray = host ? host->Tray() : nullptr) work(*tray, args);
        return int(S_API_OK);
    };
}

}  // namespace

void KApiSystray::Register(KApiHandlerProxy* proxy) {
    // Never answers: the page's query stays open while the client exits.
    KApiFunction::AddLater(proxy, "systray.exit", [](KApiImpl&, const QJsonObject&, int, qint64) {
        // AddLater leaves answering to the function, which is what allows this one to stay silent.
        if (KApiHost* host = KApiHost::Instance()) host->OnExit();
    });
    KApiFunction::Add(proxy, "systray.setToolTip",
                      onTray([](KxSystemTray& tray, const QJsonObject& args) { tray.SetToolTip(args); }));
    KApiFunction::Add(proxy, "systray.startBlink",
                      onTray([](KxSystemTray& tray, const QJsonObject& args) { tray.StartBlink(args); }));
    KApiFunction::Add(proxy, "systray.stopBlink",
                      onTray([](KxSystemTray& tray, const QJsonObject&) { tray.StopBlink(); }));
}
