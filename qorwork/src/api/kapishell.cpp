#include "qorwork/src/api/kapishell.h"

#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/common/kshell.h"

namespace {

class KApiShellOpenExternal : public KApiServiceImpl<KShell> {
public:
    explicit KApiShellOpenExternal(KApiService<KShell> service)
        : KApiServiceImpl(QStringLiteral("shell.openExternal"), std::move(service)) {}

protected:
    void Run(KShell* service, const QJsonObject& args, int browserId, qint64 queryId) override {
        const QJsonValue url = args.value(QStringLiteral("url"));
        if (!url.isString()) {
            CallbackResult(browserId, queryId, E_API_INVALIDARGS);
            return;
        }
        CallbackResult(browserId, queryId, service->OpenExternal(url.toString()) ? S_API_OK : S_API_FALSE);
    }
};

}  // namespace

void KApiShell::Register(KApiHandlerProxy* proxy, KApiService<KShell> service) {
    if (!service) service = KHostAddon(&KAddons::Shell);
    proxy->Register(new KApiShellOpenExternal(service));
}
