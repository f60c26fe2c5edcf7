#pragma once
// KxSystemTray: the client's icon in the desktop's tray. Its picture says whether a user
// is signed in; it carries the client's menu, shows balloon messages, blinks with a
// picture a page chooses and reports the user's tray actions to the pages as events.
// Created by KContext::CreateTray for the main window and owned by the context.
// Qt main thread; the log copy of extractClientLog runs on the global thread pool and
// hands its balloons back to the main thread.
//
// Without a tray host on the desktop the object still works: the icon is simply not shown.

#include <QByteArray>
#include <QDateTime>
#include <QIcon>
#include <QJsonObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

class KLoadIconHelper;
class QAction;
class QMenu;
class QWidget;

class KxSystemTray : public QSystemTrayIcon {
    Q_OBJECT
public:
    static constexpr int kBlinkIntervalMs = 500;
    static constexpr int kBlinkIconTimeoutMs = 500;
    static constexpr int kBalloonMs = 10000;

    static const char kLoggedInIcon[];   // ":/resource/logo.ico"
    static const char kLoggedOutIcon[];  // ":/resource/logo_logout.ico"
    static const char kDefaultBlinkIcon[];  // ":/icons/default_avatar.ico"

    // `parentWindow`: the main window; the menu's parent and the window whose language
    // changes rebuild the menu.
    explicit KxSystemTray(QWidget* parentWindow);
    ~KxSystemTray() override;

    void OnLogin();
    void OnLogout();
    // {"tip": text, "showproductname": bool (default true)}.
    void SetToolTip(const QJsonObject& args);
    // {"title", "message", "path"}; an empty object shows nothing. A click on the balloon
    // opens the folder that holds "path".
    void ShowBalloon(const QJsonObject& args);
    // {"iconUrl"}: alternates that picture (the default avatar when it cannot be loaded)
    // with an empty icon every kBlinkIntervalMs.
    void StartBlink(const QJsonObject& args);
    // Stops blinking and shows the picture of the current sign-in state.
    void StopBlink();

    bool IsBlinking() const { return blinkTimer_.isActive(); }
    bool IsLoggedIn() const { return loggedIn_; }
    // The picture shown in the blink phase (the loaded one or the default avatar).
    QIcon BlinkIcon() const { return blinkIcon_; }

    // The log copy's target: `folder`, a "/" unless it ends with one, then
    // "qorwork_debug_<yyyyMMddhhmmss>.log", in native separators.
    static QString LogTargetPath(const QString& folder, const QDateTime& now);

signals:
    void showMainWinSignal(const QString& message);

public slots:
    void showMainWin();
    void quit();
    void onActivate(QSystemTrayIcon::ActivationReason reason);
    void onMessageClicked();
    void onBlink();
    void onLoadBlinkIconFinished(const QByteArray& bytes);
    void logout();
    void showAboutDialog();
    void extractClientLog();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateMenu();
    void _ShowBalloon(const QString& title, const QString& message, const QString& path, bool revealsFile);
    // Runs on the global thread pool: copies the log into `folder`, balloons via the main thread.
    void _extractClientLog(const QString& folder);

    QPointer<QWidget> parentWindow_;
    QPointer<QMenu> menu_;
    QPointer<QAction> aboutAction_;
    QString balloonPath_;
    bool balloonRevealsFile_ = false;
    QTimer blinkTimer_;
    bool blinkPhase_ = false;
    QIcon blinkIcon_;
    QString blinkIconUrl_;
    QSharedPointer<KLoadIconHelper> blinkLoader_;  // guarded by the process-wide blink mutex
    bool loggedIn_ = false;
};
