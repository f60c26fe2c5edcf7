/*
 * Draws a window's shadow as nested one-pixel outlines that fade outwards.
 */
#include "qorwork/src/shell/kshadowpainter.h"

#include <QColor>
#include <QPainter>
#include <QRegion>

#include <cmath>

namespace KShadowPainter {

int Alpha(int i) {
    // The 0.1 keeps the logarithm finite at i = 0, which gives 107; i = 6 gives 4, and from i = 7
    // on the result is 0.
    const int alpha = static_cast<int>((2.0 - std::log(i + 0.1)) * 25.0);
    return alpha < 0 ? 0 : alpha;
}

void Paint(QPainter& painter, const QRect& outer, int width) {
    painter.save();
    const QRect inner = outer.adjusted(width, width, -width, -width);
    // Outline 0 runs along the edge of inner, so without the clip its antialiased pixels would
    // spill into the window's area.
    painter.setClipRegion(QRegion(outer).subtracted(QRegion(inner)));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < width; ++i) {
        const int inset = width - i;
        painter.setPen(QColor(0, 0, 0, Alpha(i)));
        painter.drawRect(outer.adjusted(inset, inset, -inset, -inset));
    }
    painter.restore();
}

}  // namespace KShadowPainter
