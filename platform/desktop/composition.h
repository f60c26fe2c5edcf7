#pragma once
// Desktop composition, asked of the X server: whether a compositing manager runs on the
// application's screen, so translucent windows (shadows) look as drawn. False on any
// platform but X11 (offscreen included). Qt main thread, after the QGuiApplication exists.

namespace qor::desktop {

bool compositionEnabled();

}  // namespace qor::desktop
