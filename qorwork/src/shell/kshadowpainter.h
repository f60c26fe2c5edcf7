#pragma once
// The soft shadow drawn around the client's frameless windows and popups.

#include <QRect>

class QPainter;

namespace KShadowPainter {

// Alpha of the outline `i` pixels out from the window (i = 0 touches it):
// (2 - ln(i + 0.1)) * 25, truncated, never below 0.
int Alpha(int i);

// Paints the shadow of `width` pixels inside `outer` around the rectangle `outer` inset by
// `width`: clipped to the four border strips, outline i (for i = 0 .. width - 1) inset by
// width - i from `outer`, black with Alpha(i).
void Paint(QPainter& painter, const QRect& outer, int width);

}  // namespace KShadowPainter
