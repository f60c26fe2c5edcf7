#include "qorwork/src/api/kapiqorgate.h"

#include <QJsonDocument>

#include "qorwork/src/addons/extensions/kextensions.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/api/kapiimpl.h"

namespace {

class KApiQorgateHook : public KApiImpl {
public:
    using Operation = int (KLoginHook::*)(QString&);

    KApiQorgateHook(const char* method, Operation operation, KApiQorgate::HookGetter hook)
        : KApiImpl(QStringLiteral("extensions.Qorgate.") + QLatin1String(method)),
          operation_(operation),
          hook_(std::move(hook)) {}

    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        KLoginHook* hook = hook_ ? hook_() : nullptr;
        QString text = QString::fromUtf8(QJsonDocument(args).toJson());
        const int code = hook ? (hook->*operation_)(text) : KLoginHook::kHookMissing;
        CallbackResult(browserId, queryId, code, QJsonDocument::fromJson(text.toUtf8()).object());
    }

private:
    const Operation operation_;
    const KApiQorgate::HookGetter hook_;
};

}  // namespace

void KApiQorgate::Register(KApiHandlerProxy* proxy) {
    Register(proxy, [] {
        const KApiHost* host = KApiHost::Instance();
        return host && host->Addons() ? host->Addons()->Extensions()->LoginHook() : nullptr;
    });
}

void KApiQorgate::Register(KApiHandlerProxy* proxy, HookGetter hook) {
    const std::pair<const char*, KApiQorgateHook::Operation> hooks[] = {
        {"AfterLogin", &KLoginHook::AfterLogin},
        {"AfterLogout", &KLoginHook::AfterLogout},
        {"AutoLogin", &KLoginHook::AutoLogin},
        {"AutoLoginFailed", &KLoginHook::AutoLoginFailed},
        {"BeforeLogin", &KLoginHook::BeforeLogin},
        {"BeforeLogout", &KLoginHook::BeforeLogout},
        {"GetLoginInfo", &KLoginHook::ReadTokenInfo},
    };
    for (const auto& [method, operation] : hooks) proxy->Register(new KApiQorgateHook(method, operation, hook));
}
