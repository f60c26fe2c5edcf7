/*
 * Login-hook calls from pages are forwarded through one table that pairs each API name with a
 * KLoginHook method. One shared lambda body serves the whole table, so the hooks differ only in
 * the method pointer. A single text buffer carries the arguments in and the hook's answer out.
 */
#include "qorwork/src/api/kapiqorgate.h"

#include <QJsonDocument>

#include "qorwork/src/addons/extensions/kextensions.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/api/kapihost.h"

void KApiQorgate::Register(KApiHandlerProxy* proxy) {
    Register(proxy, [] {
        const KApiHost* host = KApiHost::Instance();
        return host && host->Addons() ? host->Addons()->Extensions()->LoginHook() : nullptr;
    });
}

void KApiQorgate::Register(KApiHandlerProxy* proxy, HookGetter hook) {
    using Operation = int (KLoginHook::*)(QString&);
    // Supporting another hook of the same signature takes just one more row here.
    const std::pair<const char*, Operation> hooks[] = {
        {"extensions.Qorgate.AfterLogin", &KLoginHook::AfterLogin},
        {"extensions.Qorgate.AfterLogout", &KLoginHook::AfterLogout},
        {"extensions.Qorgate.AutoLogin", &KLoginHook::AutoLogin},
        {"extensions.Qorgate.AutoLoginFailed", &KLoginHook::AutoLoginFailed},
        {"extensions.Qorgate.BeforeLogin", &KLoginHook::BeforeLogin},
        {"extensions.Qorgate.BeforeLogout", &KLoginHook::BeforeLogout},
        {"extensions.Qorgate.GetLoginInfo", &KLoginHook::ReadTokenInfo},
    };
    // The method pointer is copied by an init-capture below, since C++17 lambdas cannot capture a
    // structured binding directly.
    for (const auto& [name, operation] : hooks) {
        KApiFunction::Add(proxy, name,
                          [hook, operation = operation](const QJsonObject& args, int, QJsonObject* result) {
                              KLoginHook* found = hook ? hook() : nullptr;
                              QString text = QString::fromUtf8(QJsonDocument(args).toJson());
                              // Without a caller the text stays untouched, so the result holds the
                              // page's own arguments next to kHookMissing.
                              const int code = found ? (found->*operation)(text) : KLoginHook::kHookMissing;
                              *result = QJsonDocument::fromJson(text.toUtf8()).object();
                              return code;
                          });
    }
}
