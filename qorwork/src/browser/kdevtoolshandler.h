#pragma once
// KDevToolsHandler: the client of the developer-tools browsers a window opens. It tells
// the window when its tools come and go, so the window ends only once they are closed.

#include <QList>

#include "platform/browser/browser_host.h"

class KDevToolsHandler : public qor::browser::Client {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void OnDevToolsCreated() = 0;
        virtual void OnDevToolsClosed() = 0;
    };

    explicit KDevToolsHandler(Delegate* delegate) : delegate_(delegate) {}

    bool IsClosing() const { return closing_; }
    int Count() const { return browsers_.size(); }

    void onAfterCreated(qor::browser::Browser* browser) override;
    bool doClose(qor::browser::Browser* browser) override;
    void onBeforeClose(qor::browser::Browser* browser) override;
    void onLoadError(qor::browser::Browser* browser, int errorCode, const QString& errorText,
                     const QString& failedUrl) override;

private:
    QList<qor::browser::Browser*> browsers_;
    bool closing_ = false;
    Delegate* delegate_;
};
