#include "qorwork/src/api/kapibrowserwindow.h"

#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxwindowmanager.h"

namespace {

// The window that hosts the calling page, or null.
KxBrowserWindow* callerWindow(int browserId) {
    KApiHost* host = KApiHost::Instance();
    KxWindowManager* windows = host ? host->WindowManager() : nullptr;
    return windows ? windows->FindWindowByBrowser(browserId) : nullptr;
}

}  // namespace

class KApiBrowserWindowClose : public KApiImpl {
public:
    KApiBrowserWindowClose() : KApiImpl(QStringLiteral("browserWindow.close")) {}
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        if (KxBrowserWindow* window = callerWindow(browserId)) window->close();
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

class KApiBrowserWindowGetState : public KApiImpl {
public:
    KApiBrowserWindowGetState() : KApiImpl(QStringLiteral("browserWindow.getState")) {}
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        KxBrowserWindow* window = callerWindow(browserId);
        const Qt::WindowStates state = window ? window->windowState() : Qt::WindowStates();
        CallbackResult(browserId, queryId, S_API_OK,
                       QJsonObject{{QStringLiteral("maximize"), bool(state & Qt::WindowMaximized)},
                                   {QStringLiteral("minimize"), bool(state & Qt::WindowMinimized)},
                                   {QStringLiteral("fullscreen"), bool(state & Qt::WindowFullScreen)},
                                   {QStringLiteral("visible"), window && window->isVisible()}});
    }
};

class KApiBrowserWindowHide : public KApiImpl {
public:
    KApiBrowserWindowHide() : KApiImpl(QStringLiteral("browserWindow.hide")) {}
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        if (KxBrowserWindow* window = callerWindow(browserId)) window->hide();
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

class KApiBrowserWindowShow : public KApiImpl {
public:
    KApiBrowserWindowShow() : KApiImpl(QStringLiteral("browserWindow.show")) {}
    // "maximize" 3, "unmaximize" 1, "minimize" 2, anything else 0 (restore and activate).
    static int Mode(const QString& mode) {
        if (mode == QLatin1String("maximize")) return 3;
        if (mode == QLatin1String("unmaximize")) return 1;
        if (mode == QLatin1String("minimize")) return 2;
        return 0;
    }
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (KxBrowserWindow* window = callerWindow(browserId)) {
            window->Show(Mode(args.value(QStringLiteral("mode")).toString()));
        }
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

void KApiBrowserWindow::Register(KApiHandlerProxy* proxy) {
    proxy->Register(new KApiBrowserWindowClose);
    proxy->Register(new KApiBrowserWindowGetState);
    proxy->Register(new KApiBrowserWindowHide);
    proxy->Register(new KApiBrowserWindowShow);
}
