/*
 * Passes show and close requests to the notification manager it owns, and turns that manager's
 * notificationEvent signal into a named event sent out through the addons host.
 */
#include "qorwork/src/addons/notification/knotification.h"

#include <QJsonObject>

#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/shell/kxnotificationmanager.h"

KNotification::KNotification() : manager_(new KxNotificationManager) {
    // The manager is also the connection's context object, so deleting it in the destructor ends
    // the connection before the captured this goes stale.
    QObject::connect(manager_, &KxNotificationManager::notificationEvent, manager_,
                     [this](long id, int type) { EmitEvent(id, type); });
}

KNotification::~KNotification() { delete manager_; }

void KNotification::Show(long id, const QString& tag, const QString& title, const QString& body,
                         const QString& icon) {
    manager_->Show(id, tag, title, body, icon);
}

void KNotification::Close(long id) { manager_->Close(id); }

void KNotification::EmitEvent(long id, int type) {
    static const char* const kNames[] = {"show", "close", "click", "error"};
    // The range check keeps the index inside kNames: 2 gives "click", while -1 or 4 gives an empty
    // name.
    const QString name = type >= 0 && type < 4 ? QString(kNames[type]) : QString();
    const QJsonObject data{{QStringLiteral("id"), static_cast<qint64>(id)}, {QStringLiteral("type"), name}};
    if (KAddonsHost* host = KAddonsHost::Instance()) host->EmitEvent(QStringLiteral("NotificationEvent"), -1, &data);
}
