/*
 * Lets a page close, hide, show and query the window it runs in. Register adds four APIs whose
 * work runs at once, and callerWindow looks the target up by the caller's browser id on each call,
 * so nothing about a window is kept between calls. A page names no window in its arguments and so
 * reaches only its own.
 */
#include "qorwork/src/api/kapibrowserwindow.h"

#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxwindowmanager.h"

namespace {

// The window that hosts the calling page, or null.
KxBrowserWindow* callerWindow(int browserId) {
    // The host and its window manager are looked up afresh and either may be null; the null passes
    // down to the result, so callers test one pointer.
    KApiHost* host = KApiHost::Instance();
    KxWindowManager* windows = host ? host->WindowManager() : nullptr;
    return windows ? windows->FindWindowByBrowser(browserId) : nullptr;
}

// "maximize" 3, "unmaximize" 1, "minimize" 2, anything else 0 (restore and activate).
int showMode(const QString& mode) {
    // The match is exact and case-sensitive: "Maximize", or a mode that is absent or not a string
    // (read as empty), ends at 0.
    if (mode == QLatin1String("maximize")) return 3;
    if (mode == QLatin1String("unmaximize")) return 1;
    if (mode == QLatin1String("minimize")) return 2;
    return 0;
}

}  // namespace

void KApiBrowserWindow::Register(KApiHandlerProxy* proxy) {
    KApiFunction::Add(proxy, "browserWindow.close", [](const QJsonObject&, int browserId, QJsonObject*) {
        // The code is S_API_OK even when no window was found, so a page can't tell the two cases
        // apart; hide and show below do the same.
        if (KxBrowserWindow* window = callerWindow(browserId)) window->close();
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "browserWindow.getState", [](const QJsonObject&, int browserId, QJsonObject* result) {
        KxBrowserWindow* window = callerWindow(browserId);
        // Without a window the empty state makes all four keys false. The state flags are
        // independent bits, so a minimized window that was maximized before can report both as
        // true.
        const Qt::WindowStates state = window ? window->windowState() : Qt::WindowStates();
        *result = QJsonObject{{QStringLiteral("maximize"), bool(state & Qt::WindowMaximized)},
                              {QStringLiteral("minimize"), bool(state & Qt::WindowMinimized)},
                              {QStringLiteral("fullscreen"), bool(state & Qt::WindowFullScreen)},
                              {QStringLiteral("visible"), window && window->isVisible()}};
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "browserWindow.hide", [](const QJsonObject&, int browserId, QJsonObject*) {
        if (KxBrowserWindow* window = callerWindow(browserId)) window->hide();
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "browserWindow.show", [](const QJsonObject& args, int browserId, QJsonObject*) {
        if (KxBrowserWindow* window = callerWindow(browserId))
            window->Show(showMode(args.value(QStringLiteral("mode")).toString()));
        return int(S_API_OK);
    });
}
