#pragma once
// KNotification: the pages' desktop notifications. Shows and closes them through the
// notification manager it owns, and reports what happens to each bubble to every page
// as the event "NotificationEvent" {"id": id, "type": "show" | "close" | "click" |
// "error"}. Qt main thread.

#include <QString>

class KxNotificationManager;

class KNotification {
public:
    KNotification();
    ~KNotification();
    KNotification(const KNotification&) = delete;
    KNotification& operator=(const KNotification&) = delete;

    void Show(long id, const QString& tag, const QString& title, const QString& body, const QString& icon);
    void Close(long id);
    // Sends "NotificationEvent" for bubble `id` to every page; a type other than 0 to 3
    // is named with an empty text.
    void EmitEvent(long id, int type);

    KxNotificationManager* Manager() const { return manager_; }

private:
    KxNotificationManager* manager_;
};
