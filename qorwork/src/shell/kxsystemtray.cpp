/*
 * Drives the tray icon: its menu, state picture, blinking, balloons and log extraction. Menu
 * actions and clicks mostly become events for the pages, while showing a window goes through the
 * application's message signal. The login flag decides the resting icon and whether the about
 * entry is enabled, so it outlives menu rebuilds and blinking. Log copying runs on a pool thread
 * and posts its balloons back to the tray's thread.
 */
#include "qorwork/src/shell/kxsystemtray.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMenu>
#include <QMutex>
#include <QMutexLocker>
#include <QPixmap>
#include <QThreadPool>
#include <QUrl>
#include <QWidget>

#include "platform/shell/shell_exec.h"
#include "qorwork/src/common/khelper.h"
#include "qorwork/src/common/kloadiconhelper.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kpaths.h"
#include "qorwork/src/shell/kshellhost.h"

const char KxSystemTray::kLoggedInIcon[] = ":/resource/logo.ico";
const char KxSystemTray::kLoggedOutIcon[] = ":/resource/logo_logout.ico";
const char KxSystemTray::kDefaultBlinkIcon[] = ":/icons/default_avatar.ico";

namespace {

// Guards every tray's blink loader: the loader is replaced and released from slots that
// may interleave with a new StartBlink.
QMutex gBlinkLoaderMutex;

QString productName() {
    KShellHost* host = KShellHost::Instance();
    return host ? host->Configs()->ProductName() : QString();
}

// The result matters to quit(), which exits by itself when this returns false, as it does without
// a host.
bool emitToEveryPage(const char* name) {
    KShellHost* host = KShellHost::Instance();
    return host && host->EmitEvent(QString::fromLatin1(name), -1);
}

}  // namespace

KxSystemTray::KxSystemTray(QWidget* parentWindow)
    : parentWindow_(parentWindow), blinkIcon_(QString::fromLatin1(kLoggedInIcon)) {
    setToolTip(productName());
    CreateMenu();
    // An icon is set before show(), since a tray icon without one has nothing to display.
    setIcon(QIcon(QString::fromLatin1(kLoggedOutIcon)));
    connect(this, &QSystemTrayIcon::activated, this, &KxSystemTray::onActivate);
    connect(this, &QSystemTrayIcon::messageClicked, this, &KxSystemTray::onMessageClicked);
    show();
    blinkTimer_.setInterval(kBlinkIntervalMs);
    connect(&blinkTimer_, &QTimer::timeout, this, &KxSystemTray::onBlink);
    if (parentWindow_) parentWindow_->installEventFilter(this);
    // The single-instance application forwards a second start's message; the tray's
    // "show" goes the same way to whichever window listens for it.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && app->metaObject()->indexOfSignal("messageReceived(QString)") >= 0) {
        // A signal connected to a signal: emitting the first makes the application emit the
        // second. The string form is needed because QCoreApplication itself does not declare
        // messageReceived.
        connect(this, SIGNAL(showMainWinSignal(QString)), app, SIGNAL(messageReceived(QString)));
    }
}

KxSystemTray::~KxSystemTray() {
    if (parentWindow_) parentWindow_->removeEventFilter(this);
    QMutexLocker lock(&gBlinkLoaderMutex);
    blinkLoader_.reset();
}

void KxSystemTray::CreateMenu() {
    // Deleting the menu also deletes the actions it created, with their connections, so
    // aboutAction_ must be set again below before anyone uses it.
    delete menu_;
    menu_ = new QMenu(parentWindow_);
    connect(menu_->addAction(tr("Show")), &QAction::triggered, this, &KxSystemTray::showMainWin);
    aboutAction_ = menu_->addAction(tr("About/Check for update"));
    connect(aboutAction_, &QAction::triggered, this, &KxSystemTray::showAboutDialog);
    // Takes over the current login state; a rebuild after a language change would otherwise enable
    // the entry for a signed-out client.
    aboutAction_->setEnabled(loggedIn_);
    connect(menu_->addAction(tr("Extract app log")), &QAction::triggered, this, &KxSystemTray::extractClientLog);
    connect(menu_->addAction(tr("Logout")), &QAction::triggered, this, &KxSystemTray::logout);
    connect(menu_->addAction(tr("Quit")), &QAction::triggered, this, &KxSystemTray::quit);
    setContextMenu(menu_);
}

void KxSystemTray::OnLogin() {
    loggedIn_ = true;
    // While the tray blinks, the next tick replaces this icon; StopBlink restores it from
    // loggedIn_.
    setIcon(QIcon(QString::fromLatin1(kLoggedInIcon)));
    if (aboutAction_) aboutAction_->setEnabled(true);
}

void KxSystemTray::OnLogout() {
    loggedIn_ = false;
    setIcon(QIcon(QString::fromLatin1(kLoggedOutIcon)));
    if (aboutAction_) aboutAction_->setEnabled(false);
}

void KxSystemTray::SetToolTip(const QJsonObject& args) {
    const QString tip = args.value(QStringLiteral("tip")).toString();
    // A missing or non-boolean value counts as true, so the product name is put on a line above
    // the tip unless the caller declines it.
    const bool withProduct = args.value(QStringLiteral("showproductname")).toBool(true);
    setToolTip(withProduct ? productName() + QLatin1Char('\n') + tip : tip);
}

void KxSystemTray::ShowBalloon(const QJsonObject& args) {
    if (args.isEmpty()) return;
    // With false as the last argument, a click opens the folder that contains the path, even when
    // the path is itself a folder.
    _ShowBalloon(args.value(QStringLiteral("title")).toString(), args.value(QStringLiteral("message")).toString(),
                 args.value(QStringLiteral("path")).toString(), false);
}

void KxSystemTray::_ShowBalloon(const QString& title, const QString& message, const QString& path,
                                bool revealsFile) {
    // The messageClicked signal does not say which balloon was clicked, so the path of the latest
    // one is remembered. An empty path makes a click do nothing.
    balloonPath_ = path;
    balloonRevealsFile_ = revealsFile;
    showMessage(title, message, QSystemTrayIcon::Information, kBalloonMs);
}

void KxSystemTray::StartBlink(const QJsonObject& args) {
    blinkIconUrl_ = args.value(QStringLiteral("iconUrl")).toString();
    {
        QMutexLocker lock(&gBlinkLoaderMutex);
        // A picture still on its way for an earlier URL must not replace the new one.
        if (blinkLoader_) disconnect(blinkLoader_.data(), nullptr, this, nullptr);
        blinkLoader_ = KLoadIconHelper::Load(QUrl(blinkIconUrl_), kBlinkIconTimeoutMs,
                                               KShellHost::Instance() ? KShellHost::Instance()->Network() : nullptr);
        connect(blinkLoader_.data(), &KLoadIconHelper::finished, this, &KxSystemTray::onLoadBlinkIconFinished);
    }
    // Blinking starts without waiting for the picture and uses the previous blink icon until it
    // arrives. A running timer is left alone, so repeated calls do not delay the next tick.
    if (!blinkTimer_.isActive()) blinkTimer_.start();
}

void KxSystemTray::StopBlink() {
    blinkTimer_.stop();
    // The picture of the current state: a signed-out client never shows the signed-in one.
    setIcon(QIcon(QString::fromLatin1(loggedIn_ ? kLoggedInIcon : kLoggedOutIcon)));
}

void KxSystemTray::onLoadBlinkIconFinished(const QByteArray& bytes) {
    QImage image;
    if (!bytes.isEmpty() && image.loadFromData(bytes)) {
        blinkIcon_ = QIcon(QPixmap::fromImage(image));
    } else {
        // Reached when no bytes came or they are not a readable image, so that blinking does not
        // go on with the picture of an earlier call.
        blinkIcon_ = QIcon(QString::fromLatin1(kDefaultBlinkIcon));
    }
    QMutexLocker lock(&gBlinkLoaderMutex);
    // Releases the loader only if it is the one that reported; StartBlink may have put a newer one
    // in its place.
    if (blinkLoader_.data() == sender()) blinkLoader_.reset();
}

void KxSystemTray::onBlink() {
    blinkPhase_ = !blinkPhase_;
    // The empty icon is the dark half of the blink, so one full cycle takes two timer intervals.
    setIcon(blinkPhase_ ? blinkIcon_ : QIcon());
}

void KxSystemTray::onActivate(QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click shows the window; the context menu set in CreateMenu needs no handling
    // here.
    if (reason == QSystemTrayIcon::Trigger) showMainWin();
}

void KxSystemTray::showMainWin() {
    // Cleared before the signal goes out, because the login and main windows stay hidden at their
    // load end while a silent login is set.
    if (KShellHost* host = KShellHost::Instance()) host->SetSilentLogin(false);
    emit showMainWinSignal(QStringLiteral("showMainWin"));
    emitToEveryPage("TrayActivate");
}

void KxSystemTray::showAboutDialog() {
    // The window is brought up first, so that the dialog the page is asked for can be seen.
    showMainWin();
    emitToEveryPage("ShowAboutDialog");
}

void KxSystemTray::logout() { emitToEveryPage("TrayLogout"); }

void KxSystemTray::quit() {
    // A page that listens runs its own exit handling and ends with systray.exit.
    if (emitToEveryPage("HandleExit")) return;
    if (KShellHost* host = KShellHost::Instance()) host->OnExit();
}

void KxSystemTray::onMessageClicked() {
    if (balloonPath_.isEmpty()) return;
    const QFileInfo info(balloonPath_);
    // File managers have no common "select this item" call: a revealed file shows its
    // folder, a revealed folder itself.
    const QString folder = balloonRevealsFile_ && info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    // A non-zero result is an error code; it is only logged, and the user sees no message.
    if (const int error = qor::shellOpenFolder(QDir::cleanPath(folder).toStdString())) {
        qWarning() << "KxSystemTray::onMessageClicked cannot open" << folder << "error" << error;
    }
}

bool KxSystemTray::eventFilter(QObject* watched, QEvent* event) {
    // Tooltip and menu texts were fixed when they were created, so a language change needs both to
    // be made again.
    if (watched == parentWindow_ && event->type() == QEvent::LanguageChange) {
        setToolTip(productName());
        CreateMenu();
    }
    return QSystemTrayIcon::eventFilter(watched, event);
}

QString KxSystemTray::LogTargetPath(const QString& folder, const QDateTime& now) {
    QString target = folder;
    if (!target.endsWith(QLatin1Char('/'))) target += QLatin1Char('/');
    // The time is written as 14 digits with a 24-hour clock, so names sort by age. Two extractions
    // into one folder within the same second get the same name.
    target += QStringLiteral("qorwork_debug_") + now.toString(QStringLiteral("yyyyMMddhhmmss")) +
              QStringLiteral(".log");
    return QDir::toNativeSeparators(target);
}

void KxSystemTray::extractClientLog() {
    // The dialog must run on the main thread, so the folder is chosen before the work moves to the
    // pool. An empty result ends the action without a message.
    const QString folder = KHelper::SelectDirectory(tr("Extract app log"), QString(), false);
    if (folder.isEmpty()) return;
    QThreadPool::globalInstance()->start([this, folder] { _extractClientLog(folder); });
}

void KxSystemTray::_extractClientLog(const QString& folder) {
    // The context deletes the tray only after the pool's tasks have ended, so `this` is
    // alive for the posts; the balloons themselves run on the main thread.
    auto post = [this](const QString& message, const QString& path, bool revealsFile) {
        // Queued, because this runs on a pool thread and the tray icon may only be used from its
        // own. The strings are captured by value, since the caller's are gone by the time the
        // balloon is shown.
        QMetaObject::invokeMethod(
            this, [this, message, path, revealsFile] { _ShowBalloon(productName(), message, path, revealsFile); },
            Qt::QueuedConnection);
    };
    const QString source = KPaths::LogFilePath();
    if (QFileInfo::exists(source)) {
        qInfo() << "Start to extract log";
        post(tr("Start to extract log"), QString(), false);
        const QString target = LogTargetPath(folder, QDateTime::currentDateTime());
        // QFile::copy does not overwrite: an existing target makes it return false and leads to
        // the failure balloon.
        if (QFile::copy(source, target)) {
            post(tr("Log extracted. Click to open the folder"), target, true);
            return;
        }
    }
    qWarning() << "Failed to extract log";
    // Shared by a missing log file and a failed copy; in the first case no start balloon came
    // before it.
    post(tr("Failed to extract log, please try again"), QString(), false);
}
