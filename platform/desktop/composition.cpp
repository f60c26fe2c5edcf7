/*
 * Asks the X server, over a short-lived connection of its own, whether any client owns the
 * selection a compositing manager holds for the default screen.
 */
#include "platform/desktop/composition.h"

#include <QByteArray>
#include <QGuiApplication>

#include <X11/Xlib.h>

namespace qor::desktop {

bool compositionEnabled() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    // A compositing manager owns the selection _NET_WM_CM_S<screen>.
    QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
    // For screen 0 the name is _NET_WM_CM_S0.
    Atom atom = XInternAtom(display, name.constData(), False);
    bool owned = XGetSelectionOwner(display, atom) != None;
    XCloseDisplay(display);
    return owned;
}

}  // namespace qor::desktop
