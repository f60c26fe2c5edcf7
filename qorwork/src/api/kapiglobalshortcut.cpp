/*
 * Exposes hot-key registration to pages by reading "key" from the arguments and passing it to the
 * shortcut service. Register wraps each function with KApiFunction::With, so the service is found
 * per call and a missing one answers E_API_UNKNOWN before the function runs.
 */
#include "qorwork/src/api/kapiglobalshortcut.h"

#include "qorwork/src/addons/globalshortcut/kglobalshortcut.h"

namespace {

QString keyOf(const QJsonObject& args) { return args.value(QStringLiteral("key")).toString(); }

}  // namespace

void KApiGlobalShortcut::Register(KApiHandlerProxy* proxy, KApiService<KGlobalShortcut> service) {
    // Filled in before `add` is used, since each API takes its own copy of the finder.
    if (!service) service = KHostAddon(&KAddons::GlobalShortcut);
    using Work = std::function<int(KGlobalShortcut&, const QJsonObject&, QJsonObject*)>;
    const auto add = [&](const char* name, Work work) {
        KApiFunction::Add(proxy, name, KApiFunction::With<KGlobalShortcut>(service, E_API_UNKNOWN, std::move(work)));
    };
    add("globalshortcut.isRegistered", [](KGlobalShortcut& shortcuts, const QJsonObject& args, QJsonObject* result) {
        result->insert(QStringLiteral("registered"), shortcuts.IsRegistered(keyOf(args)));
        return int(S_API_OK);
    });
    add("globalshortcut.register", [](KGlobalShortcut& shortcuts, const QJsonObject& args, QJsonObject* result) {
        const QString keyId = shortcuts.Register(keyOf(args));
        result->insert(QStringLiteral("key_id"), keyId);
        // An empty id from the service means the key was not taken; "key_id" is in the answer
        // either way.
        return keyId.isEmpty() ? int(S_API_FALSE) : int(S_API_OK);
    });
    add("globalshortcut.unregister", [](KGlobalShortcut& shortcuts, const QJsonObject& args, QJsonObject*) {
        shortcuts.Unregister(keyOf(args));
        return int(S_API_OK);
    });
    add("globalshortcut.unregisterAll", [](KGlobalShortcut& shortcuts, const QJsonObject&, QJsonObject*) {
        shortcuts.UnregisterAll();
        return int(S_API_OK);
    });
}
