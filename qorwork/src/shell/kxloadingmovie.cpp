/*
 * Paints a rounded frame with a coloured arc in it, and a timer that runs while the widget is
 * visible turns the arc by a fixed step.
 */
#include "qorwork/src/shell/kxloadingmovie.h"

#include <QPainter>

KxLoadingMovie::KxLoadingMovie(QWidget* parent) : QWidget(parent) {
    timer_.setInterval(kInterval);
    connect(&timer_, &QTimer::timeout, this, &KxLoadingMovie::onUpdate);
}

void KxLoadingMovie::onUpdate() {
    startAngle_ = (startAngle_ + kStep) % 360;
    update();
}

// Turning only while visible costs nothing once the page is shown.
void KxLoadingMovie::showEvent(QShowEvent*) { timer_.start(); }

void KxLoadingMovie::hideEvent(QHideEvent*) { timer_.stop(); }

void KxLoadingMovie::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF frame = QRectF(rect()).adjusted(kBorderWidth, kBorderWidth, -kBorderWidth, -kBorderWidth);
    QPen border(QColor(QStringLiteral("#DADADA")), kBorderWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(border);
    painter.drawRoundedRect(frame, kRadius, kRadius);
    const int arcWidth = kArcRadius - kInnerRadius;
    QPen arc(QColor(QStringLiteral("#4988FB")), arcWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(arc);
    // Leaves a centred rectangle whose half width is kArcRadius + kBorderWidth. The same inset
    // applies to the height, so the arc is circular only in a square widget.
    const double inset = frame.width() / 2 - kArcRadius - kBorderWidth;
    // drawArc() counts in sixteenths of a degree, hence the factor 16.
    painter.drawArc(frame.adjusted(inset, inset, -inset, -inset), startAngle_ * 16, kArcSpan * 16);
}
