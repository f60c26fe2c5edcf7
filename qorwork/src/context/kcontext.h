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

class KApiHandlerProxy;
class KAddons;
class KConfigs;
class KInvokeQueryHandler;
class KListenerQueryHandler;
class KRendererApp;
class QJsonObject;
class KCookies;
class KNetwork;
class KSettings;
class KxSystemTray;
class KxWindowManager;
class QSplashScreen;
class QWidget;

class KContext {
public:
    // Pool tasks (portal fetch) get this long to end once their requests are aborted.
    static constexpr int kPoolWaitMs = 15000;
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
    void FillBrowserSettings(qor::browser::BrowserSettings& settings) const;
    QString UserAgent() const;
    // The start page: the main URL with "_=" and the seconds since 1970, after "?", or
    // after "&" when the main URL has a query already; a cached page is never reused.
    static QString StartUrl(const QString& mainUrl, qint64 secondsSinceEpoch);

    static QString DataLocation();
    static QString CachePath();
    static QString NetworkCachePath();
    static QString LogFilePath();
    static QString LocalesPath();
    static QString DefaultDownloadPath();

    void SetAutoRun(bool autoRun);
    void SetSilent(bool silent) { silent_ = silent; }
    bool IsSilent() const { return silent_; }
    void SetSilentLogin(bool silentLogin);
    bool IsLoggedIn() const { return loggedIn_; }
    bool IsExiting() const { return exiting_; }
    bool IsOnline() const { return online_; }
    bool IsSilentLogin() const { return silentLogin_; }

    // The tray icon for the main window `parent`; replaces an earlier one.
    void CreateTray(QWidget* parent);

    void InstallTranslator();
    void ShowSplash();
    void CloseSplash();

    // Pushes an event to the pages listening for `name`: those of browser `browserId`, or
    // all when it is -1. False before Init and when no page listens. Any thread.
    bool EmitEvent(const QString& name, int browserId, const QJsonObject* document = nullptr);

    void OnLogin();
    void OnLoginFromLanding(const QString& url);
    void OnLogout(const QString& url);
    void onOnline();
    void onOffline();
    void OnExit();
    void RetryExit();
    void ShutdownCef();

    KConfigs* Configs() const { return configs_; }
    KSettings* Settings() const { return settings_; }
    KNetwork* Network() const { return network_; }
    KCookies* Cookies() const { return cookies_; }
    KxWindowManager* WindowManager() const { return windowManager_; }
    KApiHandlerProxy* ApiProxy() const { return apiProxy_; }
    // The two page-query handlers the browser handler adds to each message router.
    std::shared_ptr<KInvokeQueryHandler> InvokeHandler() const { return invokeHandler_; }
    std::shared_ptr<KListenerQueryHandler> ListenerHandler() const { return listenerHandler_; }
    KxSystemTray* Tray() const { return tray_; }
    KAddons* Addons() const { return addons_; }

private:
    bool _WaitForPoolTasks();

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
};
