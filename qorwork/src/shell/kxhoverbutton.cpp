/*
 * Swaps the label's picture as the mouse enters, leaves, presses and releases, with isPressed_
 * deciding whether hovering may change it.
 */
#include "qorwork/src/shell/kxhoverbutton.h"

#include <QMouseEvent>

KxHoverButton::KxHoverButton(QWidget* parent) : QLabel(parent) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAlignment(Qt::AlignCenter);
}

void KxHoverButton::SetPixmaps(const QString& normal, const QString& hover) {
    normal_ = normal;
    hover_ = hover;
    pressed_ = hover;
    _Show(normal_);
}

void KxHoverButton::_Show(const QString& path) { setPixmap(QPixmap(path)); }

void KxHoverButton::enterEvent(QEvent*) {
    if (!isPressed_) _Show(hover_);
}

void KxHoverButton::leaveEvent(QEvent*) {
    // While the button is held, the pressed picture stays even if the cursor leaves.
    if (!isPressed_) _Show(normal_);
}

void KxHoverButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    isPressed_ = true;
    _Show(pressed_);
}

void KxHoverButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    isPressed_ = false;
    _Show(hover_);
    // Qt sends the release to the widget that took the press, even when the cursor is outside it,
    // hence the test.
    if (rect().contains(event->pos())) emit clicked();
}
