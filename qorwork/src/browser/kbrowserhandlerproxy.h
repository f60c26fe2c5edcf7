#pragma once
// KBrowserHandlerProxy: the Qt-side end of a browser's handler. The handler's callbacks
// reach its slots as queued calls with copied arguments; the proxy passes them on to the
// window that hosts the browser (its WindowDelegate), or, for a popup no window has
// adopted yet, asks the window manager for one first. Lives on the Qt main thread.

#include <QObject>
#include <QRegion>
#include <QSize>
#include <QString>

#include <memory>

class KBrowserHandler;

class KBrowserHandlerProxy : public QObject {
    Q_OBJECT
public:
    class WindowDelegate {
    public:
        virtual ~WindowDelegate() = default;
        virtual void OnBrowserCreated() = 0;
        virtual void OnBrowserClosed() = 0;
        virtual void OnBrowserLoadEnd() = 0;
        virtual void OnBrowserLoadError(long errorCode, const QString& errorText, const QString& failedUrl) = 0;
        virtual void OnBrowserLoadStart() = 0;
        virtual void OnShowDevTools() = 0;
        virtual void OnDraggableRegionsChanged(int browserId, const QRegion& region) = 0;
        virtual void OnTitleChange(const QString& title) = 0;
        virtual void OnFullscreenModeChange(bool fullScreen) = 0;
    };

    explicit KBrowserHandlerProxy(QObject* parent = nullptr);
    ~KBrowserHandlerProxy() override;

    void SetDelegate(WindowDelegate* delegate) { delegate_ = delegate; }
    WindowDelegate* Delegate() const { return delegate_; }
    void SetHandler(std::shared_ptr<KBrowserHandler> handler);
    std::shared_ptr<KBrowserHandler> GetHandler() const { return handler_; }

public slots:
    void OnBrowserCreated();
    void OnBrowserClosed();
    void OnBrowserLoadEnd();
    void OnBrowserLoadError(long errorCode, const QString& errorText, const QString& failedUrl);
    void OnBrowserLoadStart();
    void OnShowDevTools();
    void OnDraggableRegionsChanged(int browserId, const QRegion& region);
    void OnTitleChange(const QString& title);
    void OnFullscreenModeChange(bool fullScreen);
    void CreateBrowserWindow(const QString& url, const QSize& size);

private:
    WindowDelegate* delegate_ = nullptr;
    std::shared_ptr<KBrowserHandler> handler_;
};
