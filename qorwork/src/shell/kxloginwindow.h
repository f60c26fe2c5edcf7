#pragma once
// KxLoginWindow: the fixed-size window of the login page, centred on the screen, that the
// context opens at sign-out when the configuration asks for a separate login window. It
// shows itself at its first load end and ends once the main window has loaded after the
// user signed in.

#include "qorwork/src/shell/kxbrowserwindow.h"

class KxLoginWindow : public KxBrowserWindow {
    Q_OBJECT
public:
    KxLoginWindow();

    void ShowAndActivate() override;

public slots:
    void onAppReopen(const QString& message);
    void onMainWinLoaded();

protected:
    void showEvent(QShowEvent* event) override;
    void OnBrowserLoadEnd() override;

private:
    bool firstLoad_ = true;
};
