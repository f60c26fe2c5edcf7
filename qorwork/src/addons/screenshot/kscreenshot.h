#pragma once
// KScreenshot: one screenshot at a time with the screenshot dialog (KClipshotDialog): the
// user drags out a region of the screen and the picture goes to the clipboard. The main
// window can be minimised for the shot and is restored afterwards.
//
// Qt main thread. A second Shot while one runs answers false at once; it never waits.

#include <QObject>

#include <functional>

class KClipshotDialog;
class KxBrowserWindow;

class KScreenshot : public QObject {
    Q_OBJECT
public:
    // Wait after minimising the main window, so that it is off the screen when the
    // dialog grabs it.
    static constexpr int kHideDelayMs = 400;

    // The main window of the context's window manager.
    KScreenshot();
    // `mainWindow` answers the window to hide (null: none).
    explicit KScreenshot(std::function<KxBrowserWindow*()> mainWindow);
    ~KScreenshot() override;

    bool IsEnabled() const { return enabled_; }
    void SetEnabled(bool enabled) { enabled_ = enabled; }
    // Starts a screenshot, minimising the main window first when `hideWindow`. False
    // when screenshots are disabled or one is running.
    bool Shot(bool hideWindow);

signals:
    // The dialog ended; true when a picture was taken.
    void Finished(bool ok);

private slots:
    void StartScreenShot();
    void OnFinished(int result);

private:
    std::function<KxBrowserWindow*()> mainWindow_;
    bool enabled_ = true;
    bool running_ = false;  // from Shot until the dialog ends
    KClipshotDialog* dialog_ = nullptr;
    bool hideWindow_ = false;
};
