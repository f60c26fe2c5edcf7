#pragma once
// KxMainWindow: the window of the service's main page. It lives as long as the client
// runs (closing it only hides it), becomes visible at its first load end unless the
// client started silently, closes the splash screen, shows itself again when a second
// client instance starts, runs the connectivity check while a page is shown, and says
// when an automatic update check is due.

#include <QTimer>

#include "qorwork/src/shell/kxbrowserwindow.h"

class KxMainWindow : public KxBrowserWindow {
    Q_OBJECT
public:
    // The longest single wait of the update timer; a later check time is reached in
    // steps of this length, so no interval overflows.
    static constexpr qint64 kMaxTimerStepMs = 24LL * 3600 * 1000;

    KxMainWindow();

    Q_INVOKABLE void SetFirstLoad(bool pending) { firstLoad_ = pending; }
    bool IsFirstLoadPending() const { return firstLoad_; }
    bool IsUpdateCheckDue() const { return updateCheckDue_; }
    // Milliseconds until the update timer fires; -1 when it is not running.
    int UpdateTimerRemaining() const { return updateTimer_.isActive() ? updateTimer_.remainingTime() : -1; }
    void ShowAndActivate() override;
    void OnActivationChanged(bool active) override;

signals:
    // An update check is to start now (the automatic updater runs it).
    void checkUpdateRequested();

public slots:
    void onAppReopen(const QString& message);
    void onCheckUpdateTimeout();
    void onCheckUpdate();
    void onCheckUpdateNextTime();

protected:
    void OnBrowserLoadStart() override;
    void OnBrowserLoadEnd() override;
    void OnBrowserLoadError(long errorCode, const QString& errorText, const QString& failedUrl) override;

private:
    void _StartUpdateCheck();

    bool firstLoad_ = true;
    bool updateCheckDue_ = false;
    QTimer updateTimer_;
};
