#include "platform/browser/browser_host.h"

#include <QLayout>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <atomic>

namespace qor::browser {
namespace {

std::atomic<int> gNextIdentifier{1};

class QtBrowser : public QObject, public Browser {
public:
    QtBrowser(QWidget* parent, Client* client, const BrowserSettings& settings)
        : client_(client), id_(gNextIdentifier++), view_(new QWebEngineView(parent)) {
        view_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        view_->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, settings.javascriptDomPaste);
        QWebEnginePage* page = view_->page();
        connect(page, &QWebEnginePage::loadStarted, this, [this] { client_->onLoadStart(this); });
        connect(page, &QWebEnginePage::loadFinished, this, &QtBrowser::loadFinished);
        connect(page, &QWebEnginePage::titleChanged, this, [this](const QString& t) { client_->onTitleChange(this, t); });
        connect(page, &QWebEnginePage::windowCloseRequested, this, [this] { closeBrowser(true); });
    }

    int identifier() const override { return id_; }
    QWidget* view() const override { return view_; }
    QString url() const override { return view_ ? view_->page()->url().toString() : QString(); }
    void loadUrl(const QUrl& url) override {
        if (view_) view_->page()->load(url);
    }
    void reload() override {
        if (view_) view_->page()->triggerAction(QWebEnginePage::Reload);
    }
    void stopLoad() override {
        if (view_) view_->page()->triggerAction(QWebEnginePage::Stop);
    }
    void closeBrowser(bool force) override {
        if (closing_) return;
        if (!force && view_) {
            // The page's unload handling decides; it ends in windowCloseRequested.
            view_->page()->triggerAction(QWebEnginePage::RequestClose);
            return;
        }
        closing_ = true;
        QMetaObject::invokeMethod(this, [this] {
            if (view_) {
                view_->setParent(nullptr);
                delete view_;
            }
            client_->onBeforeClose(this);
            deleteLater();
        }, Qt::QueuedConnection);
    }

    void announce(const QUrl& url) {
        QMetaObject::invokeMethod(this, [this, url] {
            client_->onAfterCreated(this);
            loadUrl(url);
        }, Qt::QueuedConnection);
    }

private:
    void loadFinished(bool ok) {
        if (ok) {
            client_->onLoadEnd(this);
        } else {
            client_->onLoadError(this, -2, QStringLiteral("ERR_FAILED"), view_->page()->requestedUrl().toString());
        }
    }

    Client* client_;
    int id_;
    QPointer<QWebEngineView> view_;
    bool closing_ = false;
};

}  // namespace

bool createBrowser(QWidget* parent, Client* client, const QUrl& url, const BrowserSettings& settings) {
    if (!parent || !client || !isInitialized()) return false;
    auto* browser = new QtBrowser(parent, client, settings);
    if (parent->layout()) parent->layout()->addWidget(browser->view());
    browser->announce(url);
    return true;
}

}  // namespace qor::browser
