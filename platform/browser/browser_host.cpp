/*
 * Wraps one Qt WebEngine view and page per browser and turns their signals, virtual calls and
 * input events into calls on a client. createBrowser builds the object and announces it from the
 * event loop; the page's overrides then ask it about navigations, popups, certificates and console
 * text, while a process-wide map leads profile downloads back to it. Each started load gets a
 * number, and deferred work compares numbers to notice that a newer load took over. Closing is
 * queued: the view is deleted first, the client is told last, and the object then deletes itself.
 */
#include "platform/browser/browser_host.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QHostInfo>
#include <QDragEnterEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegion>
#include <QTcpSocket>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadItem>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "platform/shell/shell_exec.h"

namespace qor::browser {
namespace {

// The first browser gets 1. Popups and developer tools windows draw from the same counter, so a
// popup that is refused still uses up a number.
std::atomic<int> gNextIdentifier{1};

// Schemes the engine loads itself; a navigation to any other one is a protocol execution.
bool engineHandlesScheme(const QString& scheme) {
    // The comparison is exact and in lower case, so the caller lowers the scheme first. "mailto"
    // is not listed and therefore goes to the client as a protocol execution.
    static const char* const kSchemes[] = {"http", "https", "data", "about", "blob", "file", "qrc",
                                           "chrome", "devtools", "view-source", "ws", "wss", "javascript"};
    for (const char* s : kSchemes) {
        if (scheme == QLatin1String(s)) return true;
    }
    return false;
}

// Letters, digits and function keys are mapped by their offset in Qt's consecutive ranges:
// Qt::Key_C gives 0x41 + 2 = 0x43 and Qt::Key_F5 gives 0x70 + 4 = 0x74. Return and Enter share one
// code, and a key not covered here gives 0, which the client still receives.
int windowsKeyCode(int qtKey) {
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return 0x41 + (qtKey - Qt::Key_A);
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return 0x30 + (qtKey - Qt::Key_0);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return 0x70 + (qtKey - Qt::Key_F1);
    switch (qtKey) {
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab: return 0x09;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_Delete: return 0x2E;
    default: return 0;
    }
}

// Only Shift, Control and Alt are carried over; other modifiers, such as Meta or the keypad flag,
// are dropped.
uint32_t eventFlags(Qt::KeyboardModifiers modifiers) {
    uint32_t flags = 0;
    if (modifiers & Qt::ShiftModifier) flags |= kShiftDown;
    if (modifiers & Qt::ControlModifier) flags |= kControlDown;
    if (modifiers & Qt::AltModifier) flags |= kAltDown;
    return flags;
}

// The marker that tells the region reports of our own script from the page's console
// output; pages cannot read it (the script runs in its own world).
const QString& regionToken() {
    // The token is made once per process, because the script that sends it and consoleMessage,
    // which compares it, must agree for every page. The 64-bit number is padded to 16 hex digits,
    // so the prefix has a constant length.
    static const QString token = QStringLiteral("qor-regions-%1:").arg(QRandomGenerator::system()->generate64(), 16, 16,
                                                                       QLatin1Char('0'));
    return token;
}

// Reports the main frame's "-webkit-app-region" boxes whenever they change.
QString regionScript() {
    // `last` starts as "[]", so a page without regions sends nothing, while a page that loses its
    // last region sends "[]" and so clears the earlier ones. The 100 ms delay gathers a burst of
    // DOM changes into one report. Each box is left, top, width, height and 1 for drag or 0 for
    // no-drag, in main-frame viewport coordinates. The "%1" is filled with the token below, so the
    // script text must hold no other such placeholder.
    return QStringLiteral(R"JS((function () {
  if (window.top !== window) return;
  var token = '%1', last = '[]', pending = false;
  function region(el) {
    var s = getComputedStyle(el);
    return s.webkitAppRegion || s.getPropertyValue('-webkit-app-region');
  }
  function report() {
    pending = false;
    var out = [], all = document.getElementsByTagName('*');
    for (var i = 0; i < all.length; i++) {
      var r = region(all[i]);
      if (r !== 'drag' && r !== 'no-drag') continue;
      var b = all[i].getBoundingClientRect();
      if (b.width > 0 && b.height > 0)
        out.push([Math.floor(b.left), Math.floor(b.top), Math.ceil(b.width), Math.ceil(b.height), r === 'drag' ? 1 : 0]);
    }
    var text = JSON.stringify(out);
    if (text !== last) { last = text; console.debug(token + text); }
  }
  function schedule() { if (!pending) { pending = true; setTimeout(report, 100); } }
  new MutationObserver(schedule).observe(document, {subtree: true, childList: true, attributes: true});
  window.addEventListener('resize', schedule);
  window.addEventListener('load', schedule);
  schedule();
})();)JS")
        .arg(regionToken());
}

class QtBrowser;

// Routes a page's answers and questions to its browser.
class Page : public QWebEnginePage {
public:
    // No profile is passed, so the page belongs to the default profile, the one watchDownloads
    // listens to.
    Page(QtBrowser* browser, QObject* parent) : QWebEnginePage(parent), browser_(browser) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool certificateError(const QWebEngineCertificateError& error) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    QtBrowser* browser_;
};

// A borrowed, read-only look at an engine download: each getter reads the item at the time of the
// call. It does not own the item and is built on the stack for a single handler call, so a handler
// must not keep it.
class DownloadItemView : public DownloadItem {
public:
    explicit DownloadItemView(QWebEngineDownloadItem* item) : item_(item) {}
    uint32_t id() const override { return item_->id(); }
    QUrl url() const override { return item_->url(); }
    QString fullPath() const override { return item_->downloadDirectory() + QLatin1Char('/') + item_->downloadFileName(); }
    QString mimeType() const override { return item_->mimeType(); }
    qint64 receivedBytes() const override { return item_->receivedBytes(); }
    qint64 totalBytes() const override { return item_->totalBytes(); }
    // These three tests do not cover every state: a download that is only requested, or was
    // interrupted, answers false to all of them.
    bool isInProgress() const override { return item_->state() == QWebEngineDownloadItem::DownloadInProgress; }
    bool isComplete() const override { return item_->state() == QWebEngineDownloadItem::DownloadCompleted; }
    bool isCanceled() const override { return item_->state() == QWebEngineDownloadItem::DownloadCancelled; }

private:
    QWebEngineDownloadItem* item_;
};

// The profile's download signal names only a page, so this map finds the browser behind it. It has
// no lock and belongs to the Qt main thread. An entry has to go before its page's address can be
// taken for a live browser.
std::map<QWebEnginePage*, QtBrowser*>& browsersByPage() {
    static std::map<QWebEnginePage*, QtBrowser*> map;
    return map;
}

// Owns itself: it has no QObject parent and ends through deleteLater, after finishClose or a
// refused popup. The view usually sits in a foreign widget tree and can be deleted from there, and
// the page is the view's child and dies with it. That is why methods test view_ before they use
// page_.
class QtBrowser : public QObject, public Browser {
public:
    // A browser whose view lives in `parent`. `client` may be null for a popup that waits
    // for its opener's decision.
    QtBrowser(QWidget* parent, Client* client, const BrowserSettings& settings, QtBrowser* opener = nullptr)
        : client_(client), id_(gNextIdentifier++), popup_(opener != nullptr), view_(new QWebEngineView(parent)),
          page_(new Page(this, view_)), opener_(opener) {
        view_->setPage(page_);
        view_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // This catches events sent to the view itself; the child widgets that the engine puts
        // inside it are added in eventFilter as they appear.
        view_->installEventFilter(this);
        browsersByPage()[page_] = this;
        page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, settings.javascriptDomPaste);
        page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
        page_->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
        // loadFinished recognises a network failure by the absence of a new history entry, so it
        // depends on this staying off.
        page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
        // Every navigation to an unknown scheme comes to acceptNavigationRequest, where the
        // client decides; the engine never hands one to the desktop itself.
        page_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
        QWebEngineScript script;
        script.setName(QStringLiteral("qor-draggable-regions"));
        script.setSourceCode(regionScript());
        // The document must exist by then, because the script observes it and walks its elements.
        // The separate world shares the DOM with the page but not its script variables, which
        // keeps the token out of the page's reach.
        script.setInjectionPoint(QWebEngineScript::DocumentReady);
        script.setWorldId(QWebEngineScript::ApplicationWorld);
        script.setRunsOnSubFrames(false);
        page_->scripts().insert(script);

        // Raising loads_ makes every deferred callback of the previous load stale. The certificate
        // error is cleared here so that an old refusal is not reported for a new load.
        connect(page_, &QWebEnginePage::loadStarted, this, [this] {
            ++loads_;
            // The engine stamps history entries with the wall-clock time they commit at.
            loadStartMs_ = QDateTime::currentMSecsSinceEpoch();
            certificateError_ = 0;
            if (client_) client_->onLoadStart(this);
        });
        connect(page_, &QWebEnginePage::loadFinished, this, &QtBrowser::loadFinished);
        connect(page_, &QWebEnginePage::titleChanged, this, [this](const QString& t) {
            if (client_) client_->onTitleChange(this, t);
        });
        // By this time the page has agreed to close or has asked for it, so the close is forced;
        // an unforced one would only ask the page again.
        connect(page_, &QWebEnginePage::windowCloseRequested, this, [this] { closeBrowser(true); });
        // The request is granted in every case; the client only learns of the change, true on
        // entering full screen and false on leaving, and has to adapt its window.
        connect(page_, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
            request.accept();
            if (client_) client_->onFullscreenModeChange(this, request.toggleOn());
        });
        connect(page_, &QWebEnginePage::renderProcessTerminated, this,
                [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                    if (!client_) return;
                    // Whatever is neither killed nor crashed, a normal exit included, is reported
                    // as kAbnormalTermination.
                    TerminationStatus s = status == QWebEnginePage::KilledTerminationStatus ? kProcessWasKilled
                                          : status == QWebEnginePage::CrashedTerminationStatus
                                              ? kProcessCrashed
                                              : kAbnormalTermination;
                    client_->onRenderProcessTerminated(this, s);
                });
    }

    // finishClose has usually removed the entry already, and erasing an absent key does nothing. A
    // popup that was refused or never decided does not pass through finishClose, so its entry goes
    // here.
    ~QtBrowser() override { browsersByPage().erase(page_); }

    int identifier() const override { return id_; }
    bool isPopup() const override { return popup_; }
    QWidget* view() const override { return view_; }
    QString url() const override { return view_ ? page_->url().toString() : QString(); }
    void loadUrl(const QUrl& url) override {
        if (view_) page_->load(url);
    }
    void loadString(const QString& html, const QUrl& url) override {
        if (view_) page_->setHtml(html, url);
    }
    void reload() override {
        if (view_) page_->triggerAction(QWebEnginePage::Reload);
    }
    void stopLoad() override {
        if (view_) page_->triggerAction(QWebEnginePage::Stop);
    }
    // An unforced close only asks the page: if the page refuses, closing_ stays false and the
    // browser lives on; if it agrees, windowCloseRequested comes back with force set. Without a
    // view there is nobody to ask, so the close goes ahead at once.
    void closeBrowser(bool force) override {
        if (closing_) return;
        if (!force && view_) {
            // The page's unload handling decides; it ends in windowCloseRequested.
            page_->triggerAction(QWebEnginePage::RequestClose);
            return;
        }
        // Set before queueing, so that a second call does nothing and callbacks still waiting drop
        // out. The deletion itself is deferred because this may run inside a signal of the page or
        // an event of the view that would be deleted.
        closing_ = true;
        QMetaObject::invokeMethod(this, [this] { finishClose(); }, Qt::QueuedConnection);
    }

    // While a tools window is open, a further call only brings it to the front, and the client and
    // title passed then are ignored.
    void showDevTools(Client* client, const QString& title) override {
        if (devTools_ && !devTools_->closing_) {
            devTools_->view()->raise();
            devTools_->view()->activateWindow();
            return;
        }
        if (!view_ || !client) return;
        devTools_ = new QtBrowser(nullptr, client, BrowserSettings());
        devTools_->view()->setWindowTitle(title);
        // Deleting the view is left to finishClose, which also tells the client. For the same
        // reason topLevel_ makes eventFilter turn the window's close event into closeBrowser.
        devTools_->view()->setAttribute(Qt::WA_DeleteOnClose, false);
        devTools_->topLevel_ = true;
        page_->setDevToolsPage(devTools_->page_);
        devTools_->view()->show();
        // The address is empty because the engine itself fills a page that serves as developer
        // tools.
        devTools_->announce(QUrl());
        connect(devTools_, &QObject::destroyed, this, [this] { devTools_ = nullptr; });
    }

    // Reports creation (and loads `url` when given) from the event loop.
    void announce(const QUrl& url) {
        // Queued so that createBrowser returns before the client hears of the browser.
        // onAfterCreated comes ahead of the load, so the client knows the browser before its first
        // onLoadStart. A browser closed in the meantime is never announced.
        QMetaObject::invokeMethod(this, [this, url] {
            if (closing_) return;
            if (client_) client_->onAfterCreated(this);
            if (!url.isEmpty()) loadUrl(url);
        }, Qt::QueuedConnection);
    }

    // Page callbacks.
    bool navigationRequested(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame) {
        // A popup has no client yet, so its first navigation goes to the opener's client through
        // onBeforePopup, and onBeforeBrowse is not asked for it.
        if (pendingPopup_) return decidePopup(url);
        if (!client_) return true;
        // The main frame's last navigation is what a failed load failed to reach: the
        // page's requestedUrl() follows only loads started from this side, not a link or
        // location.href, nor a redirect.
        if (isMainFrame) navigation_ = url;
        // For a "mailto:" link the client is asked, and only if it sets allow does the shell open
        // the address. The engine is refused in both cases. When the main frame was concerned,
        // refused_ makes loadFinished end the load quietly, without an error.
        if (!engineHandlesScheme(url.scheme().toLower())) {
            bool allow = false;
            client_->onProtocolExecution(this, url, allow);
            // A URL that nothing handles stays unopened; the load stops either way.
            if (allow) (void)qor::shellOpen(url.toString(QUrl::FullyEncoded).toStdU16String());
            if (isMainFrame) refused_ = true;
            // Deferred because the engine is still waiting for this method's answer.
            QMetaObject::invokeMethod(this, [this] { stopLoad(); }, Qt::QueuedConnection);
            return false;
        }
        bool cancel = client_->onBeforeBrowse(this, isMainFrame, url, type == QWebEnginePage::NavigationTypeRedirect);
        // A cancelled subframe leaves the main page's load running, so only the main frame sets
        // the flag.
        if (cancel && isMainFrame) refused_ = true;
        return !cancel;
    }

    QWebEnginePage* newWindow() {
        // Returning null refuses the window; script that called window.open gets no new page.
        if (!client_ || closing_) return nullptr;
        // Until its opener decides, the popup lives hidden inside the opener's view and goes
        // with it (a popup that never navigates is never decided).
        auto* popup = new QtBrowser(view_, nullptr, BrowserSettings(), this);
        popup->view_->hide();
        popup->pendingPopup_ = true;
        // The popup object has no QObject parent, so the death of the opener's view would take the
        // popup's view but leave the object behind. Once the popup is decided, pendingPopup_ is
        // false and this connection has no effect.
        connect(view_, &QObject::destroyed, popup, [popup] {
            if (popup->pendingPopup_) popup->deleteLater();
        });
        return popup->page_;
    }

    // True lets the load go on despite the error; without a client the answer is no. The refused
    // error is kept so that loadFinished can report it rather than probe the network for a cause.
    bool certificateError(const QWebEngineCertificateError& error) {
        const bool goOn = client_ && client_->onCertificateError(this, int(error.error()), error.url());
        if (!goOn) {
            certificateError_ = int(error.error());
            certificateErrorText_ = error.errorDescription();
        }
        return goOn;
    }

    void consoleMessage(const QString& message) {
        // Ordinary console output ends here, because it lacks the token.
        if (!client_ || !message.startsWith(regionToken())) return;
        // The text "[[0,0,800,32,1]]" after the token gives one draggable rectangle, 800 wide and
        // 32 high. Text that does not parse yields an empty array, which reports that there are no
        // regions; an entry without exactly five values is skipped.
        QJsonArray boxes = QJsonDocument::fromJson(message.mid(regionToken().size()).toUtf8()).array();
        QVector<DraggableRegion> regions;
        for (const QJsonValue& v : boxes) {
            QJsonArray b = v.toArray();
            if (b.size() != 5) continue;
            regions.push_back({QRect(b[0].toInt(), b[1].toInt(), b[2].toInt(), b[3].toInt()), b[4].toInt() == 1});
        }
        client_->onDraggableRegionsChanged(this, regions);
    }

    void download(QWebEngineDownloadItem* item) {
        DownloadHandler* handler = client_ ? client_->downloadHandler() : nullptr;
        // Returning without accept() is how a download is turned down: the engine cancels an item
        // that nobody accepted during the signal. The same holds when the handler gives no path.
        if (!handler) return;
        DownloadItemView view(item);
        bool accepted = false;
        // The path counts only if the handler supplies it before onBeforeDownload returns, since
        // `accepted` is a local that is read right afterwards. "/tmp/a/report.pdf" is split into
        // folder "/tmp/a" and name "report.pdf", and both must be set before accept().
        handler->onBeforeDownload(this, view, item->suggestedFileName(), [item, &accepted](const QString& path) {
            QFileInfo target(path);
            item->setDownloadDirectory(target.absolutePath());
            item->setDownloadFileName(target.fileName());
            accepted = true;
        });
        if (!accepted) return;
        item->accept();
        QPointer<QtBrowser> self = this;
        QPointer<QWebEngineDownloadItem> watched = item;
        // Runs on progress, state and pause changes, each time checking that the browser and item
        // still exist and that the client still offers the same handler. The bare handler pointer
        // is used only after that comparison. The callback given to the handler may be kept, as it
        // watches the item by itself; an unknown action is ignored.
        auto update = [self, watched, handler] {
            if (!self || !watched || !self->client_ || self->client_->downloadHandler() != handler) return;
            DownloadItemView current(watched);
            handler->onDownloadUpdated(self, current, [watched](const QString& action) {
                if (!watched) return;
                if (action == QLatin1String("cancel")) watched->cancel();
                else if (action == QLatin1String("pause")) watched->pause();
                else if (action == QLatin1String("resume")) watched->resume();
            });
        };
        connect(item, &QWebEngineDownloadItem::downloadProgress, this, update);
        connect(item, &QWebEngineDownloadItem::stateChanged, this, update);
        connect(item, &QWebEngineDownloadItem::isPausedChanged, this, update);
        // Gives the handler a first report, and with it the means to cancel or pause, before any
        // progress arrives.
        update();
    }

    // Set once the browser leaves pending-popup state: the opener's client took it.
    void adopt(Client* client, QWidget* parent) {
        client_ = client;
        pendingPopup_ = false;
        // Without a parent in the request, the view stays a child of the opener's view.
        if (parent && parent != view_->parentWidget()) view_->setParent(parent);
    }

    void startDownload(const QUrl& url) override { page_->download(url); }
    void setDragRegion(const QRegion& region) override { dragRegion_ = region; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::ChildAdded:
        case QEvent::ChildPolished:
            if (watched == view_) {
                QObject* child = static_cast<QChildEvent*>(event)->child();
                // The engine's inner widgets receive the keyboard, mouse and drag events, so the
                // filter has to sit on them as well. Both event types can name the same child, and
                // filtered_ keeps it from being handled twice.
                if (child->isWidgetType() && !filtered_.contains(child)) {
                    filtered_.push_back(child);
                    child->installEventFilter(this);
                }
            }
            break;
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            if (!client_) break;
            auto* key = static_cast<QKeyEvent*>(event);
            KeyEvent k;
            k.type = event->type() == QEvent::KeyPress ? KeyEvent::RawKeyDown : KeyEvent::KeyUp;
            k.windowsKeyCode = windowsKeyCode(key->key());
            k.modifiers = eventFlags(key->modifiers());
            // True swallows the key, so the page does not see it.
            if (client_->onPreKeyEvent(this, k)) return true;
            break;
        }
        case QEvent::DragEnter: {
            if (!client_) break;
            auto* drag = static_cast<QDragEnterEvent*>(event);
            QStringList files;
            // Only local files are listed; for dragged text or a web link the client gets an empty
            // list and still decides. Its true refuses the drag.
            for (const QUrl& u : drag->mimeData()->urls()) {
                if (u.isLocalFile()) files << u.toLocalFile();
            }
            int ops = 0;
            if (drag->possibleActions() & Qt::CopyAction) ops |= kDragCopy;
            if (drag->possibleActions() & Qt::MoveAction) ops |= kDragMove;
            if (client_->onDragEnter(this, files, ops)) {
                drag->ignore();
                return true;
            }
            break;
        }
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton || dragRegion_.isEmpty() || !view_) break;
            // The event may have been sent to an inner widget with its own origin, so the global
            // position is mapped to the view, whose coordinates dragRegion_ uses.
            QPoint at = view_->mapFromGlobal(mouse->globalPos());
            QWindow* window = view_->window()->windowHandle();
            // The press is swallowed only if the window system really starts a move; otherwise the
            // page gets it as a normal click.
            if (dragRegion_.contains(at) && window && window->startSystemMove()) return true;
            break;
        }
        case QEvent::ContextMenu:
            // The engine's own menu only when the client wants one.
            if (watched == view_ && client_ && !client_->onBeforeContextMenu(this)) return true;
            break;
        case QEvent::Close:
            // Only a window of our own, such as the developer tools, is handled here. Ignoring the
            // event keeps the window until the queued finishClose deletes it.
            if (watched == view_ && topLevel_) {
                closeBrowser(true);
                static_cast<QCloseEvent*>(event)->ignore();
                return true;
            }
            break;
        default: break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Refuses the popup when the opener or its client is gone, when onBeforePopup returns true, or
    // when it names no client for the new browser.
    bool decidePopup(const QUrl& url) {
        pendingPopup_ = false;
        PopupRequest request;
        request.targetUrl = url;
        bool cancel = !opener_ || !opener_->client_ || opener_->client_->onBeforePopup(opener_, request);
        if (cancel || !request.client) {
            closing_ = true;
            // The engine is still calling into this page, so the deletion waits for the event
            // loop. No client was attached, so none is told.
            QMetaObject::invokeMethod(this, [this] {
                if (view_) {
                    view_->setParent(nullptr);
                    view_->deleteLater();
                }
                deleteLater();
            }, Qt::QueuedConnection);
            return false;
        }
        adopt(request.client, request.parent);
        // The true returned below lets the engine carry on with the navigation it asked about;
        // passing the address here would load it a second time.
        announce(QUrl());
        return true;
    }

    // Sorts a finished load into one outcome: a plain end, an end followed by a status query, or,
    // decided one event-loop turn later, aborted, refused, certificate error or diagnosed network
    // failure.
    void loadFinished(bool ok) {
        if (!client_) return;
        if (ok) {
            refused_ = false;
            client_->onLoadEnd(this);
            return;
        }
        // Qt WebEngine also reports a server's HTTP error status as a failed load, yet that
        // page committed and shows. With the engine's error pages off, a network failure
        // commits nothing: the current history entry is then older than this load.
        const QWebEngineHistoryItem current = page_->history()->currentItem();
        // With a load started at 1000 ms, an entry visited at 1200 means that a page committed and
        // only its HTTP status may be bad; an entry from 800 is the previous page, so nothing
        // arrived.
        if (current.isValid() && current.lastVisited().toMSecsSinceEpoch() >= loadStartMs_) {
            refused_ = false;
            client_->onLoadEnd(this);
            askHttpStatus(loads_);
            return;
        }
        // A load that a newer one replaced was aborted, not failed: it gets no error page;
        // nor does a navigation this side refused (the refusal may come just after).
        QString failed = navigation_.toString();
        // The number and the certificate details are copied now, because a newer load would
        // overwrite them before the queued part runs. refused_ is read there instead, as it may be
        // set only after this point.
        quint64 load = loads_;
        const int certificate = certificateError_;
        const QString certificateText = certificateErrorText_;
        QMetaObject::invokeMethod(this, [this, failed, load, certificate, certificateText] {
            if (closing_ || !client_) return;
            const bool refused = refused_;
            refused_ = false;
            // Tested first: once a newer load has started, the other flags may describe that one.
            if (loads_ != load) {
                client_->onLoadError(this, -3, QStringLiteral("ERR_ABORTED"), failed);
            } else if (refused) {
                // The engine reports a navigation's start before this side refuses it; the
                // page that shows stays, so its load ends here rather than hanging open.
                client_->onLoadEnd(this);
            } else if (certificate != 0) {
                client_->onLoadError(this, certificate, certificateText, failed);
            } else {
                diagnoseFailure(QUrl(failed), [this, failed, load](int code, const QString& text) {
                    if (closing_ || !client_) return;
                    // Checked again because the lookup and connection attempt take time, during
                    // which another load can start.
                    if (loads_ != load) client_->onLoadError(this, -3, QStringLiteral("ERR_ABORTED"), failed);
                    else client_->onLoadError(this, code, text, failed);
                });
            }
        }, Qt::QueuedConnection);
    }

    // Asks, from the page's own world of scripts that the page cannot see, the server
    // for the page's address again, and reports the status through onHttpError.
    void askHttpStatus(quint64 load) {
        // The variable holds -1 until the request ends, whether it succeeds or fails. The request
        // is asynchronous, so its result cannot be returned by this call and is polled for. The
        // no-cache header asks for the server's answer rather than a stored one.
        static const QString ask = QStringLiteral(
            "(function () { var x = new XMLHttpRequest(); window.__qorHttpStatus = -1;"
            " x.onloadend = function () { window.__qorHttpStatus = x.status; };"
            " x.open('GET', location.href); x.setRequestHeader('Cache-Control', 'no-cache'); x.send(); })()");
        if (!view_) return;
        const QString url = page_->url().toString();
        page_->runJavaScript(ask, QWebEngineScript::ApplicationWorld);
        // 10000 / 50 allows 200 repeats, about ten seconds of waiting.
        pollHttpStatus(load, url, kProbeTimeoutMs / kStatusPollMs);
    }
    // Each round waits, reads the variable and either repeats with one try fewer or reports. It
    // stops without a report when the browser closes or another load begins.
    void pollHttpStatus(quint64 load, const QString& url, int triesLeft) {
        QTimer::singleShot(kStatusPollMs, this, [this, load, url, triesLeft] {
            if (closing_ || !client_ || !view_ || loads_ != load) return;
            // The answer comes later and is not tied to this object's life, hence the QPointer and
            // the repeated checks.
            page_->runJavaScript(
                QStringLiteral("window.__qorHttpStatus"), QWebEngineScript::ApplicationWorld,
                [self = QPointer<QtBrowser>(this), load, url, triesLeft](const QVariant& answer) {
                    if (!self || self->closing_ || !self->client_ || self->loads_ != load) return;
                    const int status = answer.isValid() ? answer.toInt() : -1;
                    if (status < 0 && triesLeft > 0) return self->pollHttpStatus(load, url, triesLeft - 1);
                    // A 404 is reported as 404. A status outside 400 to 599, or no answer before
                    // the tries ran out, is reported as 0, so the client is called in these cases
                    // too.
                    self->client_->onHttpError(self, status >= 400 && status <= 599 ? status : 0, url);
                });
        });
    }

    // Qt WebEngine gives no reason for a network failure; an unresolved host and a refused
    // or timed-out connection are told apart by looking the host up and connecting to it.
    // `done` runs once, on this object's thread, unless this object goes first.
    void diagnoseFailure(const QUrl& url, const std::function<void(int, const QString&)>& done) {
        const QString scheme = url.scheme().toLower();
        if (url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            done(-2, QStringLiteral("ERR_FAILED"));
            return;
        }
        const quint16 port = quint16(url.port(scheme == QLatin1String("https") ? 443 : 80));
        QHostInfo::lookupHost(url.host(), this, [this, port, done](const QHostInfo& info) {
            if (info.error() == QHostInfo::HostNotFound) return done(-105, QStringLiteral("ERR_NAME_NOT_RESOLVED"));
            if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
                return done(-2, QStringLiteral("ERR_FAILED"));
            }
            auto* socket = new QTcpSocket(this);
            // Connection, socket error and timer compete, and the first to call finish decides.
            // The flag is set before abort(), so a signal raised by the abort cannot report a
            // second time.
            auto finished = std::make_shared<bool>(false);
            const auto finish = [socket, finished, done](int code, const char* text) {
                if (*finished) return;
                *finished = true;
                socket->abort();
                socket->deleteLater();
                done(code, QString::fromLatin1(text));
            };
            // A host that accepts the connection rules out the causes this probe can name, so only
            // the general failure is left.
            connect(socket, &QTcpSocket::connected, socket, [finish] { finish(-2, "ERR_FAILED"); });
            connect(socket, &QAbstractSocket::errorOccurred, socket, [finish](QAbstractSocket::SocketError error) {
                if (error == QAbstractSocket::ConnectionRefusedError) finish(-102, "ERR_CONNECTION_REFUSED");
                else if (error == QAbstractSocket::SocketTimeoutError) finish(-118, "ERR_CONNECTION_TIMED_OUT");
                else finish(-2, "ERR_FAILED");
            });
            // The socket is the timer's context, so deleting the socket also drops the timer. Only
            // the first address found is tried.
            QTimer::singleShot(kProbeTimeoutMs, socket, [finish] { finish(-118, "ERR_CONNECTION_TIMED_OUT"); });
            socket->connectToHost(info.addresses().first(), port);
        });
    }

    // The order matters: the client is asked through doClose while the view still exists, and
    // onBeforeClose follows when it is gone. After that last call client_ is not used again.
    void finishClose() {
        if (devTools_) devTools_->closeBrowser(true);
        bool keepWindow = client_ && client_->doClose(this);
        if (view_) {
            QWidget* top = view_->window();
            // The surrounding window is closed too unless the client asked to keep it, the view is
            // itself the window, or the popup is still undecided and sits in its opener's window.
            if (!keepWindow && !topLevel_ && top != view_ && !pendingPopup_) top->close();
            // The view is taken out of the window first, and the map entry is removed while page_
            // is still valid, because deleting the view deletes the page.
            view_->setParent(nullptr);
            browsersByPage().erase(page_);
            delete view_;
        }
        if (client_) client_->onBeforeClose(this);
        deleteLater();
    }

    Client* client_;
    int id_;
    bool popup_;
    // Declared before page_, whose initialiser passes this view as the parent; members are
    // initialised in declaration order. It becomes null when the surrounding window deletes the
    // view.
    QPointer<QWebEngineView> view_;
    Page* page_;
    // Weak, since the opener may be gone by the time the popup first navigates; decidePopup then
    // refuses it.
    QPointer<QtBrowser> opener_;
    QPointer<QtBrowser> devTools_;
    QList<QObject*> filtered_;
    QRegion dragRegion_;
    // True from newWindow until the first navigation is decided; client_ is null during that time.
    bool pendingPopup_ = false;
    bool topLevel_ = false;
    bool closing_ = false;
    // How long the failure diagnosis waits for a connection.
    static constexpr int kProbeTimeoutMs = 10000;
    static constexpr int kStatusPollMs = 50;

    // The number of the current load. Deferred work keeps a copy and treats a difference as having
    // been overtaken.
    quint64 loads_ = 0;
    // Set when a main-frame navigation is refused and cleared when a load's outcome is settled.
    bool refused_ = false;
    QUrl navigation_;
    qint64 loadStartMs_ = 0;
    int certificateError_ = 0;  // of the current load, when the client refused it
    QString certificateErrorText_;
};

// The overrides are defined here because they need the complete QtBrowser, which is only declared
// ahead of Page.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    return browser_->navigationRequested(url, type, isMainFrame);
}

QWebEnginePage* Page::createWindow(WebWindowType) { return browser_->newWindow(); }

bool Page::certificateError(const QWebEngineCertificateError& error) { return browser_->certificateError(error); }

// The base class is not called, so a page's console output is dropped apart from the region
// reports.
void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) {
    browser_->consoleMessage(message);
}

// The profile is shared by all browsers, so one connection serves the process; a second would
// handle each download twice. An item whose page is not in the map is left unaccepted.
void watchDownloads() {
    static bool connected = false;
    if (connected) return;
    connected = true;
    QObject::connect(QWebEngineProfile::defaultProfile(), &QWebEngineProfile::downloadRequested,
                     [](QWebEngineDownloadItem* item) {
                         auto it = browsersByPage().find(item->page());
                         if (it != browsersByPage().end()) it->second->download(item);
                     });
}

}  // namespace

// True means that creation is under way: onAfterCreated and the load of `url` follow from the
// event loop. The client is held as a bare pointer and must stay alive until onBeforeClose. If
// `parent` has no layout, placing and sizing the view is up to the caller.
bool createBrowser(QWidget* parent, Client* client, const QUrl& url, const BrowserSettings& settings) {
    if (!parent || !client || !isInitialized()) return false;
    watchDownloads();
    auto* browser = new QtBrowser(parent, client, settings);
    if (parent->layout()) parent->layout()->addWidget(browser->view());
    browser->announce(url);
    return true;
}

}  // namespace qor::browser
