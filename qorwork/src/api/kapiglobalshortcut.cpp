#include "qorwork/src/api/kapiglobalshortcut.h"

#include "qorwork/src/addons/globalshortcut/kglobalshortcut.h"
#include "qorwork/src/api/kapihandlerproxy.h"

namespace {

class KApiGlobalShortcutIsRegistered : public KApiServiceImpl<KGlobalShortcut> {
public:
    explicit KApiGlobalShortcutIsRegistered(KApiService<KGlobalShortcut> service)
        : KApiServiceImpl(QStringLiteral("globalshortcut.isRegistered"), std::move(service)) {}

protected:
    void Run(KGlobalShortcut* service, const QJsonObject& args, int browserId, qint64 queryId) override {
        const bool registered = service->IsRegistered(args.value(QStringLiteral("key")).toString());
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("registered"), registered}});
    }
};

class KApiGlobalShortcutRegister : public KApiServiceImpl<KGlobalShortcut> {
public:
    explicit KApiGlobalShortcutRegister(KApiService<KGlobalShortcut> service)
        : KApiServiceImpl(QStringLiteral("globalshortcut.register"), std::move(service)) {}

protected:
    void Run(KGlobalShortcut* service, const QJsonObject& args, int browserId, qint64 queryId) override {
        const QString keyId = service->Register(args.value(QStringLiteral("key")).toString());
        CallbackResult(browserId, queryId, keyId.isEmpty() ? S_API_FALSE : S_API_OK,
                       QJsonObject{{QStringLiteral("key_id"), keyId}});
    }
};

class KApiGlobalShortcutUnregister : public KApiServiceImpl<KGlobalShortcut> {
public:
    explicit KApiGlobalShortcutUnregister(KApiService<KGlobalShortcut> service)
        : KApiServiceImpl(QStringLiteral("globalshortcut.unregister"), std::move(service)) {}

protected:
    void Run(KGlobalShortcut* service, const QJsonObject& args, int browserId, qint64 queryId) override {
        service->Unregister(args.value(QStringLiteral("key")).toString());
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

class KApiGlobalShortcutUnregisterAll : public KApiServiceImpl<KGlobalShortcut> {
public:
    explicit KApiGlobalShortcutUnregisterAll(KApiService<KGlobalShortcut> service)
        : KApiServiceImpl(QStringLiteral("globalshortcut.unregisterAll"), std::move(service)) {}

protected:
    void Run(KGlobalShortcut* service, const QJsonObject&, int browserId, qint64 queryId) override {
        service->UnregisterAll();
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

}  // namespace

void KApiGlobalShortcut::Register(KApiHandlerProxy* proxy, KApiService<KGlobalShortcut> service) {
    if (!service) service = KHostAddon(&KAddons::GlobalShortcut);
    proxy->Register(new KApiGlobalShortcutIsRegistered(service));
    proxy->Register(new KApiGlobalShortcutRegister(service));
    proxy->Register(new KApiGlobalShortcutUnregister(service));
    proxy->Register(new KApiGlobalShortcutUnregisterAll(service));
}
