/*
 * Maps notification ids to open bubbles and passes the bubbles' signals on as one event signal.
 * Show makes room, registers and wires a new bubble before giving it content; the close signal
 * later removes it from the map.
 */
#include "qorwork/src/shell/kxnotificationmanager.h"

#include "qorwork/src/shell/kxnotificationbubble.h"

KxNotificationManager::KxNotificationManager() = default;

KxNotificationManager::~KxNotificationManager() {
    // Disconnecting first keeps a dying bubble from calling back into the map while it is being
    // walked.
    for (auto& entry : bubbles_) {
        entry.second->disconnect(this);
        delete entry.second;
    }
}

void KxNotificationManager::Show(long id, const QString& tag, const QString& title, const QString& body,
                                 const QString& iconUrl) {
    Q_UNUSED(tag);
    // Must come before the lookup below, because closing can erase an entry through NotifyOnClose.
    // With 3 and 7 open, Show for 7 closes 3 and then replaces 7.
    if (!bubbles_.empty()) bubbles_.begin()->second->Close();
    auto* bubble = new KxNotificationBubble(id);
    auto existing = bubbles_.find(id);
    if (existing != bubbles_.end()) {
        // Replaced under its id: the old bubble no longer reports, and goes.
        existing->second->disconnect(this);
        existing->second->deleteLater();
    }
    bubbles_[id] = bubble;
    connect(bubble, &KxNotificationBubble::onShow, this, &KxNotificationManager::NotifyOnShow);
    connect(bubble, &KxNotificationBubble::onClose, this, &KxNotificationManager::NotifyOnClose);
    connect(bubble, &KxNotificationBubble::onClick, this, &KxNotificationManager::NotifyOnClick);
    connect(bubble, &KxNotificationBubble::onError, this, &KxNotificationManager::NotifyOnError);
    bubble->SetContent(title, body, iconUrl);
}

void KxNotificationManager::Close(long id) {
    if (KxNotificationBubble* bubble = Bubble(id)) bubble->Close();
}

KxNotificationBubble* KxNotificationManager::Bubble(long id) const {
    auto it = bubbles_.find(id);
    return it == bubbles_.end() ? nullptr : it->second;
}

void KxNotificationManager::NotifyOnShow(long id) { emit notificationEvent(id, ShowEvent); }

void KxNotificationManager::NotifyOnClose(long id) {
    auto it = bubbles_.find(id);
    if (it != bubbles_.end() && it->second == sender()) {
        // The bubble is still inside its own closeEvent when this slot runs, so it must not be
        // deleted directly. The sender test leaves a newer bubble under the same id alone.
        it->second->deleteLater();
        bubbles_.erase(it);
    }
    emit notificationEvent(id, CloseEvent);
}

void KxNotificationManager::NotifyOnClick(long id) { emit notificationEvent(id, ClickEvent); }

void KxNotificationManager::NotifyOnError(long id) { emit notificationEvent(id, ErrorEvent); }
