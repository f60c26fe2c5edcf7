/*
 * Two page calls are turned into calls on the notification add-on. The service getter runs at each
 * call through a shared wrapper, which answers E_API_UNKNOWN when no add-on is found.
 */
#include "qorwork/src/api/kapinotification.h"

#include "qorwork/src/addons/notification/knotification.h"

namespace {

// Going through QVariant lets a page send the id as a number or as decimal text; a missing or
// unreadable id becomes 0.
long notificationId(const QJsonObject& args) {
    return static_cast<long>(args.value(QStringLiteral("id")).toVariant().toLongLong());
}

}  // namespace

void KApiNotification::Register(KApiHandlerProxy* proxy, KApiService<KNotification> service) {
    if (!service) service = KHostAddon(&KAddons::Notification);
    using Work = std::function<int(KNotification&, const QJsonObject&, QJsonObject*)>;
    // Captures by reference because it is used only before Register returns; the stored function
    // gets the service itself.
    const auto add = [&](const char* name, Work work) {
        KApiFunction::Add(proxy, name, KApiFunction::With<KNotification>(service, E_API_UNKNOWN, std::move(work)));
    };
    add("notification.show", [](KNotification& notification, const QJsonObject& args, QJsonObject*) {
        notification.Show(notificationId(args), args.value(QStringLiteral("tag")).toString(),
                          args.value(QStringLiteral("title")).toString(), args.value(QStringLiteral("body")).toString(),
                          args.value(QStringLiteral("icon")).toString());
        return int(S_API_OK);
    });
    add("notification.close", [](KNotification& notification, const QJsonObject& args, QJsonObject*) {
        notification.Close(notificationId(args));
        return int(S_API_OK);
    });
}
