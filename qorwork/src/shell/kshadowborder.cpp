/*
 * Draws a shadow around a window as a separate translucent window, and lets the user resize the
 * window by that shadow. Events of `parent`, seen through the event filter, decide when the shadow
 * is shown, moved or hidden, while `target` supplies the geometry and receives the resizing.
 * Nearly all changes go through _Reposition, which also decides whether a shadow is wanted at all.
 * For the mouse, a move stores the edges under the pointer in pending_, and a press acts on them.
 */
#include "qorwork/src/shell/kshadowborder.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>


#include "platform/desktop/composition.h"
#include "qorwork/src/shell/kshadowpainter.h"

KShadowBorder::KShadowBorder(QWidget* target, QWidget* parent, bool resizable, int borderWidth)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), target_(target), borderWidth_(borderWidth),
      resizable_(resizable), composited_(qor::desktop::compositionEnabled()) {
    setProperty("winClassName", QStringLiteral("QWidget"));
    setProperty("BorderWidget", true);
    setAttribute(Qt::WA_TranslucentBackground);
    // Keeps the shadow from taking the activation away from its window when it appears.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Without tracking, moves arrive only while a button is held, so neither the cursor nor
    // pending_ would be set before the press.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    hide();
    delayedShow_.setSingleShot(true);
    // An interval of 0 fires once the event loop is reached again, after the window's own show
    // handling is done.
    delayedShow_.setInterval(0);
    connect(&delayedShow_, &QTimer::timeout, this, &KShadowBorder::onDelayedShowTimer);
    if (parent) {
        parent->installEventFilter(this);
        // The shadow is a window of its own: it goes when the window it belongs to goes.
        connect(parent, &QObject::destroyed, this, &QObject::deleteLater);
    }
}

bool KShadowBorder::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize: _Reposition(); break;
    case QEvent::Show:
        if (!delayedShow_.isActive()) delayedShow_.start();
        break;
    case QEvent::Hide: hide(); break;
    case QEvent::WindowActivate:
        _StackBelowTarget();
        update();
        break;
    case QEvent::WindowDeactivate: update(); break;
    case QEvent::WindowStateChange: _Reposition(); break;
    default: break;
    }
    // The base class returns false, so the watched window still gets each event.
    return QWidget::eventFilter(watched, event);
}

void KShadowBorder::onDelayedShowTimer() { _Reposition(); }

// Right below its own window, not at the bottom of the stack: there the client's other
// windows would hide it.
void KShadowBorder::_StackBelowTarget() {
    if (!keepBelow_ || isHidden()) return;
    // The order matters: the shadow goes to the top first and the target then goes above it, which
    // leaves nothing between the two.
    raise();
    target_->raise();
}

void KShadowBorder::_Reposition() {
    // Without a compositing manager a translucent window shows black: no shadow then.
    if (!composited_ || target_->isFullScreen() || target_->isMaximized() || target_->isMinimized()) {
        hide();
        return;
    }
    if (!target_->isVisible()) return;
    // While the delayed show is pending, a move or resize only updates the geometry. A single-shot
    // timer is no longer active when its timeout arrives, so the call from onDelayedShowTimer does
    // show the shadow.
    if (isHidden() && !delayedShow_.isActive()) {
        show();
        _StackBelowTarget();
    }
    QRect frame = target_->frameGeometry();
    // With a border of 10, a frame of 800 x 600 at (100, 100) gives a shadow of 820 x 620 at (90,
    // 90).
    setGeometry(frame.adjusted(-borderWidth_, -borderWidth_, borderWidth_, borderWidth_));
}

void KShadowBorder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    KShadowPainter::Paint(painter, rect(), borderWidth_);
}

// A corner yields two edges. With a width of 220 and a border of 10, x from 0 to 9 is left and 210
// to 219 is right; between them only the top or bottom can match.
Qt::Edges KShadowBorder::EdgesAt(const QPoint& pos) const {
    Qt::Edges edges;
    if (pos.y() < borderWidth_) edges |= Qt::TopEdge;
    else if (pos.y() >= height() - borderWidth_) edges |= Qt::BottomEdge;
    if (pos.x() < borderWidth_) edges |= Qt::LeftEdge;
    else if (pos.x() >= width() - borderWidth_) edges |= Qt::RightEdge;
    return edges;
}

Qt::CursorShape KShadowBorder::CursorFor(Qt::Edges edges) {
    const bool top = edges & Qt::TopEdge, bottom = edges & Qt::BottomEdge;
    const bool left = edges & Qt::LeftEdge, right = edges & Qt::RightEdge;
    if ((top && left) || (bottom && right)) return Qt::SizeFDiagCursor;
    if ((top && right) || (bottom && left)) return Qt::SizeBDiagCursor;
    if (top || bottom) return Qt::SizeVerCursor;
    if (left || right) return Qt::SizeHorCursor;
    return Qt::ArrowCursor;
}

void KShadowBorder::mouseMoveEvent(QMouseEvent* event) {
    if (!resizable_) return;
    pending_ = EdgesAt(event->pos());
    setCursor(CursorFor(pending_));
}

void KShadowBorder::mousePressEvent(QMouseEvent* event) {
    if (!resizable_ || event->button() != Qt::LeftButton || !pending_) return;
    QWindow* window = target_->windowHandle();
    resizing_ = pending_;
    // Hands the drag over to the window system, which resizes the target itself. A target without
    // a native window of its own has no handle, and nothing is resized.
    if (window) window->startSystemResize(resizing_);
}

void KShadowBorder::mouseReleaseEvent(QMouseEvent*) { resizing_ = Qt::Edges(); }

void KShadowBorder::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double click on the top edge stretches the window to the screen's full height.
    if (!resizable_ || event->button() != Qt::LeftButton || EdgesAt(event->pos()) != Qt::TopEdge) return;
    QScreen* screen = target_->screen() ? target_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    QRect frame = target_->frameGeometry();
    QRect inner = target_->geometry();
    // setGeometry takes the area inside the frame, so the frame's share is taken off. With a
    // screen area from 0 to 1040, a 30 pixel title bar and 8 pixels of frame below, the inner top
    // is 30 and the height 1002, and the frame fills the 1040 exactly.
    target_->setGeometry(inner.x(), area.top() + (inner.top() - frame.top()), inner.width(),
                         area.height() - (frame.height() - inner.height()));
}
