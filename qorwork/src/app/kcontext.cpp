/*
 * Owns the client's long-lived objects and links them together: settings and configuration come
 * from the constructor, the browser engine, query handlers, cookies, network and add-ons from
 * Init, the tray and splash screen on request. Init must succeed before windows can be created,
 * because it makes the window manager. Login, logout and connection changes share the loggedIn_
 * and online_ flags, which decide whether a call is ignored or reloads the main page. OnExit can
 * take several passes while cloud tasks stop, and the destructor waits for pool tasks before it
 * frees what they use.
 */
#include "qorwork/src/app/kcontext.h"

#include <QApplication>
#include <QDateTime>
#include <QIcon>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QLocale>
#include <QSplashScreen>
#include <QSysInfo>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QWidget>

#include "qorwork/src/addons/autoupdater/kautoupdater.h"
#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/nimbokit/knimbokit.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"
#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kinvokequeryhandler.h"
#include "qorwork/src/api/klistenerqueryhandler.h"
#include "qorwork/src/browser/kbrowserhandler.h"
#include "qorwork/src/browser/kquerybridge.h"
#include "qorwork/src/browser/krendererapp.h"
#include "qorwork/src/common/khelper.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcookies.h"
#include "qorwork/src/context/knetwork.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/src/shell/kxbrowserwindow.h"
#include "qorwork/src/shell/kxmainwindow.h"
#include "qorwork/src/shell/kxsystemtray.h"
#include "qorwork/src/shell/kxwindowmanager.h"

namespace {

// Set at the start of the constructor and cleared at the start of the destructor, so code running
// during teardown already sees null.
KContext* gInstance = nullptr;

}  // namespace

KContext::KContext(const QString& appFolder) {
    gInstance = this;
    KBrowserHost::Install(this);
    KShellHost::Install(this);
    KAddonsHost::Install(this);
    KApiHost::Install(this);
    settings_ = new KSettings(LocalesPath());
    settings_->SetLocaleChangedHandler([this] { InstallTranslator(); });
    KHelper::SetFolderSettings(settings_);
    // The configuration is built on settings_, so the settings must exist first. An empty
    // appFolder falls back to the executable's folder, which Qt can only tell once the application
    // object exists.
    configs_ = new KConfigs(settings_, appFolder.isEmpty() ? QCoreApplication::applicationDirPath() : appFolder);
    configs_->Load();
}

KContext::~KContext() {
    gInstance = nullptr;
    KBrowserHost::Install(nullptr);
    KShellHost::Install(nullptr);
    KAddonsHost::Install(nullptr);
    KApiHost::Install(nullptr);
    KHelper::SetFolderSettings(nullptr);
    KBrowserHandler::SetDragFilesReceiver(nullptr);
    // Pool tasks (conversions, portal fetches, update checks) use the API objects and the
    // query handlers they answer through, the services, the network, the cookie reader and
    // the configuration: abort their requests and let them end before any of those go.
    // Objects that a task still uses after the bounded wait are left to the process's end
    // rather than freed under it.
    if (network_) emit network_->onAbort();
    if (!_WaitForPoolTasks()) {
        qCritical() << "KContext: pool tasks still running at exit";
        return;
    }
    delete windowManager_;
    delete apiProxy_;
    apiProxy_ = nullptr;
    delete translator_;
    delete qtTranslator_;
    invokeHandler_.reset();
    listenerHandler_.reset();
    delete splash_;
    delete addons_;
    delete tray_;
    delete configs_;
    delete settings_;
    delete network_;
    delete cookies_;
}

KContext* KContext::Instance() { return gInstance; }

// Covers the global pool only and blocks for at most kPoolWaitMs; false means that some task was
// still running when the time ran out.
bool KContext::_WaitForPoolTasks() { return QThreadPool::globalInstance()->waitForDone(kPoolWaitMs); }

// Creates objects in dependency order: the proxy before the invoke handler that calls it, the
// cookies before the network, and the network before the add-ons. When the engine fails to
// initialise, it returns false before any of them is made.
bool KContext::Init(const qor::browser::MainArgs& mainArgs, const qor::browser::Settings& cefSettings,
                    qor::browser::App* app) {
    if (!qor::browser::initialize(mainArgs, cefSettings, app)) return false;
    // The renderer side (page scripts, page end of the query bridge) runs in our pages
    // as scripts registered from here: Qt WebEngine's renderer runs no code of ours.
    renderer_ = std::make_shared<KRendererApp>();
    // Cannot fail right after initialize, before any browser exists.
    (void)qor::browser::registerRenderProcessHandler(renderer_);
    windowManager_ = new KxWindowManager;
    apiProxy_ = new KApiHandlerProxy;
    apiProxy_->RegisterAll();
    invokeHandler_ = std::make_shared<KInvokeQueryHandler>(apiProxy_);
    invokeHandler_->SetOriginFilter(KQueryRouter::ServiceOrigins(configs_));
    cookies_ = new KCookies(configs_, settings_);
    network_ = new KNetwork(configs_, settings_, cookies_, NetworkCachePath());
    // With network_ as the context object, these connections end when it is deleted.
    QObject::connect(network_, &KNetwork::online, network_, [this] { onOnline(); });
    QObject::connect(network_, &KNetwork::offline, network_, [this] { onOffline(); });
    network_->SetRetryWanted([this] { return MainPageFailed(); });
    listenerHandler_ = std::make_shared<KListenerQueryHandler>();
    listenerHandler_->SetOriginFilter(KQueryRouter::ServiceOrigins(configs_));
    // The configuration was built before any network existed, so it receives one here, ahead of
    // the portal settings load.
    configs_->SetNetwork(network_);
    configs_->LoadPortalSettingsAsync();
    addons_ = new KAddons(configs_, settings_, network_, cookies_);
    // The main window says when an automatic update check is due; the updater runs it.
    KAutoUpdater* updater = addons_->AutoUpdater();
    QObject::connect(windowManager_, &KxWindowManager::mainWindowCreated, updater, [updater](KxMainWindow* main) {
        QObject::connect(main, &KxMainWindow::checkUpdateRequested, updater, &KAutoUpdater::CheckUpdateAsync);
    });
    // Files dragged onto the main window are the list nimbokit.uploadForDrag uploads.
    KBrowserHandler::SetDragFilesReceiver([](const QStringList& files) {
        if (KNimboKit* kit = KNimboKit::Instance()) kit->DragFiles() = files;
    });
    // The sync engine's bubbles show at the tray once there is one.
    QObject::connect(addons_->SyncService(), &KSyncService::ShowMessage, addons_->SyncService(),
                     [this](const QJsonObject& bubble) {
                         // tray_ is read at each message rather than captured, because CreateTray
                         // runs later and may replace the tray.
                         if (tray_) tray_->ShowBalloon(bubble);
                     });
    initialised_ = true;
    // Channel 3 starts without stored cookies; the same clearing happens when the network goes
    // offline and on exit.
    if (configs_->IsChannel(3)) cookies_->ClearCookies();
    return true;
}

void KContext::FillCefSettings(qor::browser::Settings& settings) const {
    settings.noSandbox = true;
    settings.multiThreadedMessageLoop = true;
    settings.locale = settings_->Locale();
    settings.cachePath = CachePath();
    settings.userAgent = UserAgent();
    settings.logSeverity = 99;
    settings.ignoreCertificateErrors = configs_->IgnoreCertificateErrors();
}

void KContext::FillBrowserSettings(qor::browser::BrowserSettings& settings) const {
    settings.javascriptDomPaste = true;
}

// With product name P on x86_64, %1 becomes "P; x86_64", %2 becomes "QorWork_pc" and %3 is the
// configured version.
QString KContext::UserAgent() const {
    return QStringLiteral("Mozilla/5.0 (%1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/49.0.2623.110 Safari/537.36 %2/%3")
        .arg(QSysInfo::prettyProductName() + QStringLiteral("; ") + QSysInfo::currentCpuArchitecture(),
             QStringLiteral("QorWork_") + QStringLiteral("pc"), configs_->Version());
}

// Appends the time so that starts in different seconds request different URLs, which a cached copy
// of an earlier one does not match. At second 1700000000, a URL ending in "?x=1" gains
// "&_=1700000000", and one without a query gains "?_=1700000000".
QString KContext::StartUrl(const QString& mainUrl, qint64 secondsSinceEpoch) {
    QChar separator = QUrl(mainUrl).hasQuery() ? QLatin1Char('&') : QLatin1Char('?');
    return mainUrl + separator + QStringLiteral("_=") + QString::number(secondsSinceEpoch);
}

void KContext::SetAutoRun(bool autoRun) {
    autoRun_ = autoRun;
    // The silent state follows every call, so passing false clears it too.
    silent_ = autoRun;
}

void KContext::SetSilentLogin(bool silentLogin) {
    qInfo() << "SilentLogin : " << silentLogin;
    silentLogin_ = silentLogin;
}

void KContext::CreateTray(QWidget* parent) {
    delete tray_;
    tray_ = new KxSystemTray(parent);
}

namespace {

// The translation `name` from `folder`, installed; null when there is none.
QTranslator* installTranslation(const QString& name, const QString& folder) {
    // The translator has no parent: the caller owns the returned object and must remove and delete
    // it, as InstallTranslator does.
    auto* translator = new QTranslator;
    if (translator->load(name, folder)) {
        QCoreApplication::installTranslator(translator);
        return translator;
    }
    delete translator;
    return nullptr;
}

}  // namespace

// Runs again whenever the settings report a changed locale, so it first takes out the translators
// of the previous run. Either pointer may stay null when no translation file is found, and the
// texts then remain untranslated.
void KContext::InstallTranslator() {
    for (QTranslator** installed : {&translator_, &qtTranslator_}) {
        if (!*installed) continue;
        QCoreApplication::removeTranslator(*installed);
        delete *installed;
        *installed = nullptr;
    }
    QString locale = settings_->Locale();
    // Qt names its translation files with an underscore: "zh-CN" loads "qtbase_zh_CN", while the
    // client's own file is looked up under the unchanged "zh-CN".
    const QString qtLocale = QString(locale).replace(QLatin1Char('-'), QLatin1Char('_'));
    QLocale::setDefault(QLocale(qtLocale));
    translator_ = installTranslation(locale, LocalesPath());
    // Qt's dialogs and buttons speak the same language as the client's own texts.
    qtTranslator_ = installTranslation(QStringLiteral("qtbase_") + qtLocale,
                                       QLibraryInfo::location(QLibraryInfo::TranslationsPath));
}

void KContext::ShowSplash() {
    QIcon icon(QStringLiteral(":/resource/splashscreen.png"));
    QList<QSize> sizes = icon.availableSizes();
    // An icon that reports no sizes, as when the image cannot be loaded, falls back to a request
    // for 480 by 300.
    QPixmap pixmap = icon.pixmap(sizes.isEmpty() ? QSize(480, 300) : sizes.first());
    delete splash_;
    splash_ = new QSplashScreen(pixmap);
    splash_->show();
}

void KContext::CloseSplash() {
    if (!splash_) return;
    splash_->close();
    delete splash_;
    splash_ = nullptr;
}

bool KContext::EmitEvent(const QString& name, int browserId, const QJsonObject* document) {
    // The handler exists only after Init, so an earlier event returns false, just like an event
    // without listeners.
    KListenerQueryHandler* handler = KListenerQueryHandler::Instance();
    return handler ? handler->EmitEvent(name, browserId, document) : false;
}

void KContext::OnLogin() {
    qInfo() << "OnLogin";
    loggedIn_ = true;
    online_ = true;
    if (addons_) addons_->NimboKit()->OnLogin();
    if (tray_) tray_->OnLogin();
}

// Unlike OnLogin, this sets only loggedIn_: online_, the kit and the tray are left alone. A call
// after either kind of login is ignored. The main window loads the given URL, or the main URL when
// it is empty, only if the configuration uses a login window.
void KContext::OnLoginFromLanding(const QString& url) {
    qInfo() << "OnLoginFromLanding:" << url;
    if (loggedIn_) {
        qInfo() << "Already login, Ignore this call";
        return;
    }
    loggedIn_ = true;
    if (!configs_->IsLoginWindow()) return;
    if (KxBrowserWindow* main = windowManager_ ? windowManager_->MainWindow() : nullptr) {
        main->Load(url.isEmpty() ? configs_->MainUrl() : url);
    }
}

void KContext::OnLogout(const QString& url) {
    qInfo() << "OnLogout:" << url;
    if (!loggedIn_) {
        qInfo() << "Already logout, Ignore this call";
        return;
    }
    // The flags drop before the kit and the tray are told, so a logout that arrives again during
    // those calls stops at the check above.
    loggedIn_ = false;
    online_ = false;
    if (addons_) addons_->NimboKit()->OnLogout();
    if (tray_) tray_->OnLogout();
    if (!windowManager_) return;
    windowManager_->CloseAllButMain();
    if (!configs_->IsLoginWindow()) {
        if (KxBrowserWindow* main = windowManager_->MainWindow()) main->Show(0);
        return;
    }
    // Reached only in login window mode, where a new login window opens after the others, except
    // the main one, were told to close.
    windowManager_->CreateWindow(configs_->LoginWindowSize(), url.isEmpty() ? configs_->LoginUrl() : url,
                                 KxBrowserWindow::LoginKind);
}

void KContext::onOffline() {
    qInfo() << "offline";
    online_ = false;
    if (configs_->IsChannel(3) && cookies_) cookies_->ClearCookies();
}

void KContext::onOnline() {
    qInfo() << "online";
    // Reloading needs three things: online_ is false, the channel is 3 and the user is logged in.
    // This method does not set online_ itself; OnLogin does.
    if (online_) return;
    if (!(configs_->IsChannel(3) && loggedIn_)) return;
    SetSilentLogin(true);
    if (KxBrowserWindow* main = windowManager_ ? windowManager_->MainWindow() : nullptr) {
        main->Load(StartUrl(configs_->MainUrl(), QDateTime::currentSecsSinceEpoch()));
    }
}

// The first pass cancels the uploads and downloads' kit and hides the interface; exiting_ keeps
// later passes from repeating that. Each pass returns early while tasks remain, and the one that
// finds them all stopped aborts requests and closes the windows.
void KContext::OnExit() {
    if (!exiting_) {
        exiting_ = true;
        if (addons_) addons_->NimboKit()->Cancel(QJsonObject());
        if (windowManager_) windowManager_->HideAll();
        if (tray_) tray_->hide();
    }
    // Each cloud task that stops during exit comes back here through RetryExit.
    if (addons_ && !addons_->NimboKit()->IsAllTasksStopped()) return;
    qInfo() << "OnExit";
    if (configs_->IsChannel(3) && cookies_) cookies_->ClearCookies();
    if (network_) emit network_->onAbort();
    CloseSplash();
    // Open modal dialogs are closed before the windows, since they block input to the windows
    // behind them.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isModal()) widget->close();
    }
    // The last window to close ends the event loop; without windows it ends here.
    const bool hasWindows = windowManager_ && windowManager_->MainWindow();
    if (hasWindows) {
        windowManager_->CloseAll();
        // A page whose unload handling never ends must not keep the client running.
        KxWindowManager* windows = windowManager_;
        // The manager is the timer's context object, so the forced close is dropped if the manager
        // is deleted first.
        QTimer::singleShot(kExitCloseTimeoutMs, windows, [windows] { windows->ForceCloseAll(); });
    }
    if (addons_) {
        addons_->SyncService()->OnExit();
        // Erasing is allowed here because the check above has confirmed that every task has
        // stopped.
        addons_->NimboKit()->EraseAll();
    }
    if (!hasWindows) QCoreApplication::quit();
    exited_ = true;
}

void KContext::RetryExit() {
    // A task calls this while it finishes; the exit path erases the tasks, so it runs once
    // the task's own call has returned.
    QTimer::singleShot(0, QCoreApplication::instance(), [] {
        // The context is looked up when the timer fires, as it may have been destroyed since. If
        // two tasks queue a retry each and the first completes the exit, exited_ turns the second
        // into a no-op.
        KContext* context = KContext::Instance();
        if (context && !context->exited_) context->OnExit();
    });
}

KxBrowserWindow* KContext::_MainWindow() const { return windowManager_ ? windowManager_->MainWindow() : nullptr; }

std::shared_ptr<qor::browser::BrowserMessageRouter> KContext::CreateBrowserRouter() const {
    return KQueryBridge::CreateBrowserRouter(invokeHandler_, listenerHandler_);
}

qor::browser::Browser* KContext::MainBrowser() const {
    KxBrowserWindow* main = _MainWindow();
    return main ? main->GetBrowser() : nullptr;
}

// Init gives this to the network as its test for whether a retry is wanted; without a main window
// the answer is false.
bool KContext::MainPageFailed() const {
    KxBrowserWindow* main = _MainWindow();
    return main && main->HasFirstShowFailedUrl();
}

void KContext::OnMainNavigation() {
    if (auto* main = qobject_cast<KxMainWindow*>(_MainWindow())) {
        // The method is found by name at run time, so renaming SetFirstLoad would still compile
        // but break this call. Queuing makes it run later, from the window's event loop.
        QMetaObject::invokeMethod(main, "SetFirstLoad", Qt::QueuedConnection, Q_ARG(bool, true));
    }
}

void KContext::CreateBrowserWindow(const QString& url, const QSize& size) {
    if (windowManager_) windowManager_->CreateWindow(size, url, KxBrowserWindow::PlainKind);
}

void KContext::CreatePopupWindow(KBrowserHandlerProxy* proxy) {
    if (windowManager_) windowManager_->CreatePopupWindow(proxy);
}

bool KContext::OnBeforePopup(qor::browser::PopupRequest& request) {
    // False tells the caller that no window manager exists and the request was left untouched.
    if (!windowManager_) return false;
    windowManager_->OnBeforePopup(request);
    return true;
}

void KContext::ShutdownCef() {
    qor::browser::shutdown();
    cefShutDown_ = true;
}
