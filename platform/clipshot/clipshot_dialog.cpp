/*
 * Grabs the virtual desktop into a pixmap and lets the user cut a rectangle out of it. Press, move
 * and release keep the anchor and the selection in widget coordinates, and painting shows that
 * selection over the dimmed grab. Only release turns it into an image, scaled to the grab's device
 * pixels, puts it on the clipboard and then accepts the dialog.
 */
#include "platform/clipshot/clipshot_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

KClipshotDialog::KClipshotDialog(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags | Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_QuitOnClose, false);
    setCursor(Qt::CrossCursor);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->virtualGeometry();
        screen_ = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        setGeometry(area);
    }
}

void KClipshotDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Escape must reach the dialog whichever window had the focus.
    raise();
    activateWindow();
}

void KClipshotDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(rect(), screen_);
    painter.fillRect(rect(), QColor(0, 0, 0, 96));
    if (selection_.isEmpty()) return;
    const qreal ratio = screen_.devicePixelRatio();
    // The source rectangle counts device pixels: at a ratio of 2, a selection at (100, 50) sized
    // 201 x 151 reads from (200, 100), 402 x 302. Drawn after the dimming, it shows the region at
    // full brightness.
    const QRect source(selection_.topLeft() * ratio, selection_.size() * ratio);
    painter.drawPixmap(selection_, screen_, source);
    painter.setPen(QPen(QColor(0, 160, 255), 1));
    // A one-pixel pen draws one pixel beyond the rectangle's width and height, so shrinking by one
    // keeps the frame inside the selection.
    painter.drawRect(selection_.adjusted(0, 0, -1, -1));
}

void KClipshotDialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    anchor_ = event->pos();
    selection_ = QRect();
    selecting_ = true;
    update();
}

void KClipshotDialog::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_) return QDialog::mouseMoveEvent(event);
    selection_ = QRect(anchor_, event->pos()).normalized();
    update();
}

void KClipshotDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !selecting_) return QDialog::mouseReleaseEvent(event);
    selecting_ = false;
    // A click is no region: the user may drag again.
    if (event->pos() == anchor_) {
        selection_ = QRect();
        update();
        return;
    }
    selection_ = QRect(anchor_, event->pos()).normalized().intersected(rect());
    const qreal ratio = screen_.devicePixelRatio();
    const QRect source(selection_.topLeft() * ratio, selection_.size() * ratio);
    QGuiApplication::clipboard()->setImage(screen_.copy(source).toImage());
    accept();
}
