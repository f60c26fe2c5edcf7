#pragma once
// KContext: the client's application singleton. It owns the configuration, the settings
// store, the network access object, the cookie reader, the translator and the splash
// screen, starts the browser engine, carries the process-wide flags and runs the online,
// offline and exit transitions. Created by the start-up; every part of the client reaches
// it through KContext::Instance. Qt main thread, except the flag getters (any thread).

#include <QString>
#include <QTranslator>

#include <atomic>
#include <memory>

#include "platform/browser/browser.h"
#include "qorwork/src/addons/kaddonshost.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/browser/kbrowserhost.h"
#include "qorwork/src/context/kpaths.h"
#include "qorwork/src/shell/kshellhost.h"

class KApiHandlerProxy;
class KAddons;
class KConfigs;
class KInvokeQueryHandler;
class KListenerQueryHandler;
class KRendererApp;
class KxBrowserWindow;
class QJsonObject;
class KCookies;
class KNetwork;
class KSettings;
class KxSystemTray;
class KxWindowManager;
class QSplashScreen;
class QWidget;

class KContext : public KBrowserHost, public KShellHost, public KAddonsHost, public KApiHost {
public:
    // Pages get this long for their unload handling at exit; then their browsers close.
    static constexpr int kExitCloseTimeoutMs = 5000;

    // `appFolder`: where "qorwork.json" is looked for; empty: the program's folder.
    explicit KContext(const QString& appFolder = QString());
    virtual ~KContext();
    KContext(const KContext&) = delete;
    KContext& operator=(const KContext&) = delete;

    static KContext* Instance();

    // Starts the browser engine with `cefSettings` and builds the rest of the context.
    // False when the engine did not start; nothing else is created then.
    bool Init(const qor::browser::MainArgs& mainArgs, const qor::browser::Settings& cefSettings,
              qor::browser::App* app);
    bool IsInitialised() const { return initialised_; }
    void FillCefSettings(qor::browser::Settings& settings) const;
    void FillBrowserSettings(qor::browser::BrowserSettings& settings) const override;
    QString UserAgent() const override;
    // The start page: the main URL with "_=" and the seconds since 1970, after "?", or
    // after "&" when the main URL has a query already; a cached page is never reused.
    static QString StartUrl(const QString& mainUrl, qint64 secondsSinceEpoch);

    static QString DataLocation() { return KPaths::DataLocation(); }
    static QString CachePath() { return KPaths::CachePath(); }
    static QString NetworkCachePath() { return KPaths::NetworkCachePath(); }
    static QString LogFilePath() { return KPaths::LogFilePath(); }
    static QString LocalesPath() { return KPaths::LocalesPath(); }
    static QString DefaultDownloadPath() { return KPaths::DefaultDownloadPath(); }

    void SetAutoRun(bool autoRun);
    void SetSilent(bool silent) override { silent_ = silent; }
    bool IsSilent() const override { return silent_; }
    void SetSilentLogin(bool silentLogin) override;
    bool IsLoggedIn() const override { return loggedIn_; }
    bool IsExiting() const override { return exiting_; }
    bool IsOnline() const override { return online_; }
    bool IsSilentLogin() const override { return silentLogin_; }

    // The tray icon for the main window `parent`; replaces an earlier one.
    void CreateTray(QWidget* parent) override;

    // The language of the settings: the client's translation from LocalesPath and Qt's own
    // ("qtbase_<language>") from Qt's translations folder, each when there is one.
    void InstallTranslator();
    void ShowSplash();
    void CloseSplash() override;

    // Pushes an event to the pages listening for `name`: those of browser `browserId`, or
    // all when it is -1. False before Init and when no page listens. Any thread.
    bool EmitEvent(const QString& name, int browserId, const QJsonObject* document = nullptr) override;

    void OnLogin() override;
    void OnLoginFromLanding(const QString& url) override;
    void OnLogout(const QString& url) override;
    void onOnline();
    void onOffline();
    void OnExit() override;
    void RetryExit() override;
    void ShutdownCef();

    KConfigs* Configs() const override { return configs_; }
    KSettings* Settings() const override { return settings_; }
    KNetwork* Network() const override { return network_; }
    KCookies* Cookies() const override { return cookies_; }
    KxWindowManager* WindowManager() const override { return windowManager_; }
    KApiHandlerProxy* ApiProxy() const { return apiProxy_; }
    // The two page-query handlers the browser handler adds to each message router.
    std::shared_ptr<KInvokeQueryHandler> InvokeHandler() const { return invokeHandler_; }
    std::shared_ptr<KListenerQueryHandler> ListenerHandler() const { return listenerHandler_; }
    KxSystemTray* Tray() const override { return tray_; }
    KAddons* Addons() const override { return addons_; }

    // KBrowserHost
    std::shared_ptr<qor::browser::BrowserMessageRouter> CreateBrowserRouter() const override;
    qor::browser::Browser* MainBrowser() const override;
    bool MainPageFailed() const override;
    void OnMainNavigation() override;
    void CreateBrowserWindow(const QString& url, const QSize& size) override;
    void CreatePopupWindow(KBrowserHandlerProxy* proxy) override;
    bool OnBeforePopup(qor::browser::PopupRequest& request) override;

private:
    bool _WaitForPoolTasks();
    KxBrowserWindow* _MainWindow() const;

    std::atomic<bool> initialised_{false};
    std::atomic<bool> cefShutDown_{false};
    std::atomic<bool> loggedIn_{true};
    std::atomic<bool> exiting_{false};
    std::atomic<bool> autoRun_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> exited_{false};
    std::atomic<bool> silentLogin_{false};
    std::atomic<bool> online_{true};
    KxSystemTray* tray_ = nullptr;
    KxWindowManager* windowManager_ = nullptr;
    KAddons* addons_ = nullptr;
    KConfigs* configs_ = nullptr;
    KCookies* cookies_ = nullptr;
    KNetwork* network_ = nullptr;
    KSettings* settings_ = nullptr;
    KApiHandlerProxy* apiProxy_ = nullptr;
    std::shared_ptr<KInvokeQueryHandler> invokeHandler_;
    std::shared_ptr<KListenerQueryHandler> listenerHandler_;
    std::shared_ptr<KRendererApp> renderer_;
    QSplashScreen* splash_ = nullptr;
    QTranslator* translator_ = nullptr;
    QTranslator* qtTranslator_ = nullptr;  // Qt's own texts (standard buttons, file dialogs)
};
