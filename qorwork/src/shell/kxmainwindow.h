#pragma once
// KxMainWindow: the window of the service's main page. It lives as long as the client
// runs (closing it only hides it), becomes visible at its first load end unless the
// client started silently, closes the splash screen, shows itself again when a second
// client instance starts, and runs the connectivity check while a page is shown.

#include "qorwork/src/shell/kxbrowserwindow.h"

class KxMainWindow : public KxBrowserWindow {
    Q_OBJECT
public:
    KxMainWindow();

    void SetFirstLoad(bool pending) { firstLoad_ = pending; }
    void ShowAndActivate() override;

public slots:
    void onAppReopen(const QString& message);

protected:
    void OnBrowserLoadStart() override;
    void OnBrowserLoadEnd() override;
    void OnBrowserLoadError(int code, const QString& text, const QString& url) override;

private:
    bool firstLoad_ = true;
};
