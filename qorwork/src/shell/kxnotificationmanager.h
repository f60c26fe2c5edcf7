#pragma once
// KxNotificationManager: shows the pages' desktop notifications as bubbles, one at a
// time: a new notification first closes the open bubble with the smallest id. What
// happens to a bubble is reported through `notificationEvent` with the type 0 show,
// 1 close, 2 click or 3 error; the notification service turns it into the page event.
// Qt main thread.

#include <QObject>
#include <QString>

#include <map>

class KxNotificationBubble;

class KxNotificationManager : public QObject {
    Q_OBJECT
public:
    enum EventType { ShowEvent = 0, CloseEvent = 1, ClickEvent = 2, ErrorEvent = 3 };

    KxNotificationManager();
    ~KxNotificationManager() override;

    // `tag` is not used.
    void Show(long id, const QString& tag, const QString& title, const QString& body, const QString& iconUrl);
    // Closes the bubble of `id`; nothing when there is none.
    void Close(long id);

    // The bubble of `id`, or null.
    KxNotificationBubble* Bubble(long id) const;
    int Count() const { return static_cast<int>(bubbles_.size()); }

signals:
    void notificationEvent(long id, int type);

public slots:
    void NotifyOnShow(long id);
    void NotifyOnClose(long id);
    void NotifyOnClick(long id);
    void NotifyOnError(long id);

private:
    std::map<long, KxNotificationBubble*> bubbles_;
};
