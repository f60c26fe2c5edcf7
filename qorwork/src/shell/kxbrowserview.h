#pragma once
// KxBrowserView: the widget inside a browser window that holds the browser's own view and
// keeps it at its size.

#include <QString>
#include <QWidget>

#include <memory>

#include "platform/browser/browser_host.h"

class KBrowserHandler;

class KxBrowserView : public QWidget {
    Q_OBJECT
public:
    KxBrowserView(std::shared_ptr<KBrowserHandler> handler, QWidget* parent);

    // Starts creating the browser inside this view; false when the engine refused.
    bool CreateBrowser(const qor::browser::BrowserSettings& settings, const QString& url);
    // Takes in a browser that exists already (a popup).
    void AdoptBrowser(qor::browser::Browser* browser);
    void ResizeBrowser(int width, int height);
    void ResizeBrowser();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::shared_ptr<KBrowserHandler> handler_;
};
