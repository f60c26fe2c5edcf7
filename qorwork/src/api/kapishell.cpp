/*
 * One page call is passed to the shell add-on, which decides whether a link may be opened outside
 * the client.
 */
#include "qorwork/src/api/kapishell.h"

#include "qorwork/src/common/kshell.h"

void KApiShell::Register(KApiHandlerProxy* proxy, KApiService<KShell> service) {
    if (!service) service = KHostAddon(&KAddons::Shell);
    KApiFunction::Add(
        proxy, "shell.openExternal",
        KApiFunction::With<KShell>(service, E_API_UNKNOWN, [](KShell& shell, const QJsonObject& args, QJsonObject*) {
            const QJsonValue url = args.value(QStringLiteral("url"));
            // Tested before the conversion, because toString would turn a number or a missing
            // value into an empty link.
            if (!url.isString()) return int(E_API_INVALIDARGS);
            return shell.OpenExternal(url.toString()) ? int(S_API_OK) : int(S_API_FALSE);
        }));
}
