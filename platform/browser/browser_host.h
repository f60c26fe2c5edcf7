#pragma once
// Browsers: one page view each, created inside a widget the caller owns. The engine
// reports to the browser's client on the Qt main thread (the engine's UI thread here),
// always from the event loop, never from inside the call that caused the report, except
// where a callback answers a question the engine asks (popups, navigation, keys, drags,
// certificates, downloads): those run while the engine waits for the answer.
//
// Only the main frame is reported: Qt WebEngine tells nothing about sub-frame loads.

#include <QRect>
#include <QRegion>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <cstdint>
#include <functional>

#include "platform/browser/browser.h"

class QWidget;

namespace qor::browser {

class Browser;
class DownloadHandler;

// Modifier bits of a key event.
enum EventFlags : uint32_t {
    kShiftDown = 1u << 1,
    kControlDown = 1u << 2,
    kAltDown = 1u << 3,
};

struct KeyEvent {
    enum Type { RawKeyDown, KeyUp };
    Type type = RawKeyDown;
    // The Windows virtual-key code: letters and digits are their upper-case ASCII
    // values, F1.. from 0x70; 0 for a key without one.
    int windowsKeyCode = 0;
    uint32_t modifiers = 0;
};

// Operations a drag source allows.
enum DragOperation : int { kDragCopy = 0x01, kDragMove = 0x10 };

enum TerminationStatus { kAbnormalTermination = 0, kProcessWasKilled = 1, kProcessCrashed = 2 };

// A rectangle of the page (CSS pixels) that drags the window, or one that does not.
struct DraggableRegion {
    QRect bounds;
    bool draggable = false;
};

// The engine asks whether a page may open `targetUrl` in a new browser. To let it go on,
// the client sets `client` (the new browser's client) and may set `parent`, the widget
// the new view lives in until someone adopts it.
struct PopupRequest {
    QUrl targetUrl;
    class Client* client = nullptr;
    QWidget* parent = nullptr;
};

class Client {
public:
    virtual ~Client() = default;

    // Life span.
    virtual void onAfterCreated(Browser* browser) = 0;
    // The browser is closing; returning false lets the engine close the top-level window
    // of its view (a close event reaches that window) before onBeforeClose.
    virtual bool doClose(Browser*) { return false; }
    // The browser is gone after this call; its view has been removed from its parent.
    virtual void onBeforeClose(Browser* browser) = 0;
    // Returns true to cancel the popup; false with `request.client` set lets it go on.
    virtual bool onBeforePopup(Browser*, PopupRequest&) { return true; }

    // Load (main frame).
    virtual void onLoadStart(Browser*) {}
    virtual void onLoadEnd(Browser*) {}
    // A main-frame load failed. `errorCode` is the engine's network error: a refused
    // certificate's (-200..-213), -105 for a host that does not resolve, -102 for a refused
    // connection, -118 for a connection that timed out, -2 when there is no finer reason,
    // -3 when the load was aborted by another one. A server's answer with an HTTP error
    // status (404, 401) is no failure: its page shows and ends in onLoadEnd, and
    // onHttpError follows; a navigation refused here (onBeforeBrowse, onProtocolExecution)
    // ends in onLoadEnd too, its page staying.
    virtual void onLoadError(Browser*, int /*errorCode*/, const QString& /*errorText*/, const QString& /*failedUrl*/) {}
    // The main frame's page `url` is a server's answer with an HTTP error status. Qt
    // WebEngine does not tell the status, so the page asks the server once more for the
    // same address (a GET with the page's cookies, bounded in time): `status` is that
    // answer's status (400 to 599), or 0 when it was no error status this time. Not
    // reported when another load has begun meanwhile.
    virtual void onHttpError(Browser*, int /*status*/, const QString& /*url*/) {}

    // Display.
    virtual void onTitleChange(Browser*, const QString&) {}
    virtual void onFullscreenModeChange(Browser*, bool) {}

    // Keyboard: true consumes the key before the page sees it.
    virtual bool onPreKeyEvent(Browser*, const KeyEvent&) { return false; }

    // Requests. onBeforeBrowse returns true to cancel the navigation.
    virtual bool onBeforeBrowse(Browser*, bool /*isMainFrame*/, const QUrl&, bool /*isRedirect*/) { return false; }
    // A navigation to a scheme the engine does not handle: the URL is handed to the shell
    // (qor::shellOpen, which opens only what it knows) when `allow` is set. The browser's
    // load stops either way.
    virtual void onProtocolExecution(Browser*, const QUrl&, bool& /*allow*/) {}
    // Returns true to go on despite the certificate error (a net error code, -200..-213).
    virtual bool onCertificateError(Browser*, int /*errorCode*/, const QUrl&) { return false; }
    virtual void onRenderProcessTerminated(Browser*, TerminationStatus) {}

    // Drag: true refuses the drop. `fileNames` are the local files the drag carries.
    virtual bool onDragEnter(Browser*, const QStringList& /*fileNames*/, int /*allowedOps*/) { return false; }
    // The page's draggable regions (CSS "-webkit-app-region"), in CSS pixels.
    virtual void onDraggableRegionsChanged(Browser*, const QVector<DraggableRegion>&) {}

    // Context menu: false shows none.
    virtual bool onBeforeContextMenu(Browser*) { return true; }

    // Downloads of this browser; null: a download does not start.
    virtual DownloadHandler* downloadHandler() { return nullptr; }
};

class Browser {
public:
    virtual ~Browser() = default;
    // Unique within the process, from 1 up.
    virtual int identifier() const = 0;
    virtual bool isPopup() const = 0;
    // The view that shows the page, a child of the widget given at creation (or of the
    // popup's parent); the caller may re-parent it.
    virtual QWidget* view() const = 0;
    // The main frame's current URL.
    virtual QString url() const = 0;
    virtual void loadUrl(const QUrl& url) = 0;
    // Shows `html` in the main frame under the address `url`.
    virtual void loadString(const QString& html, const QUrl& url) = 0;
    virtual void reload() = 0;
    virtual void stopLoad() = 0;
    // Closes the browser; doClose and onBeforeClose follow. Without `force` the page's
    // unload handling runs first and may keep the page.
    virtual void closeBrowser(bool force) = 0;
    // Opens the developer tools of this page in a top-level window titled `title`, with
    // `client` as the tools browser's client (it must outlive that browser). A second call
    // while they are open raises them.
    virtual void showDevTools(Client* client, const QString& title) = 0;
    // Downloads `url` as a link of this page would; the download handler is asked first.
    virtual void startDownload(const QUrl& url) = 0;
    // The part of the view (its own coordinates) in which a left press moves the
    // top-level window through the window manager, as a title bar would.
    virtual void setDragRegion(const QRegion& region) = 0;
};

// Starts creating a browser inside `parent` that loads `url`; onAfterCreated follows.
// False when the engine is not running or an argument is missing. `client` must outlive
// the browser (until onBeforeClose).
[[nodiscard]] bool createBrowser(QWidget* parent, Client* client, const QUrl& url, const BrowserSettings& settings);

// A download. Valid only during the handler call it is passed to.
class DownloadItem {
public:
    virtual ~DownloadItem() = default;
    virtual uint32_t id() const = 0;
    virtual QUrl url() const = 0;
    virtual QString fullPath() const = 0;
    virtual QString mimeType() const = 0;
    virtual qint64 receivedBytes() const = 0;
    // -1 when unknown.
    virtual qint64 totalBytes() const = 0;
    virtual bool isInProgress() const = 0;
    virtual bool isComplete() const = 0;
    virtual bool isCanceled() const = 0;
};

class DownloadHandler {
public:
    virtual ~DownloadHandler() = default;
    // A download asks to start. Calling `accept(path)` before returning starts it into
    // `path`; otherwise it is cancelled.
    virtual void onBeforeDownload(Browser* browser, const DownloadItem& item, const QString& suggestedName,
                                  const std::function<void(const QString& path)>& accept) = 0;
    // Progress or an end of an accepted download. `control` takes "cancel", "pause" or
    // "resume". The first call comes at once when the download is accepted, before any
    // byte arrives, so that a handler can hold it.
    virtual void onDownloadUpdated(Browser* browser, const DownloadItem& item,
                                   const std::function<void(const QString& action)>& control) = 0;
};

}  // namespace qor::browser
