#include "qorwork/src/api/kapinotification.h"

#include "qorwork/src/addons/notification/knotification.h"
#include "qorwork/src/api/kapihandlerproxy.h"

namespace {

long NotificationId(const QJsonObject& args) {
    return static_cast<long>(args.value(QStringLiteral("id")).toVariant().toLongLong());
}

class KApiNotificationShow : public KApiServiceImpl<KNotification> {
public:
    explicit KApiNotificationShow(KApiService<KNotification> service)
        : KApiServiceImpl(QStringLiteral("notification.show"), std::move(service)) {}

protected:
    void Run(KNotification* service, const QJsonObject& args, int browserId, qint64 queryId) override {
        service->Show(NotificationId(args), args.value(QStringLiteral("tag")).toString(),
                      args.value(QStringLiteral("title")).toString(), args.value(QStringLiteral("body")).toString(),
                      args.value(QStringLiteral("icon")).toString());
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

class KApiNotificationClose : public KApiServiceImpl<KNotification> {
public:
    explicit KApiNotificationClose(KApiService<KNotification> service)
        : KApiServiceImpl(QStringLiteral("notification.close"), std::move(service)) {}

protected:
    void Run(KNotification* service, const QJsonObject& args, int browserId, qint64 queryId) override {
        service->Close(NotificationId(args));
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

}  // namespace

void KApiNotification::Register(KApiHandlerProxy* proxy, KApiService<KNotification> service) {
    if (!service) service = KHostAddon(&KAddons::Notification);
    proxy->Register(new KApiNotificationShow(service));
    proxy->Register(new KApiNotificationClose(service));
}
