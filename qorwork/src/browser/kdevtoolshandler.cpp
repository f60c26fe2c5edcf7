/*
 * Keeps the list of open developer-tools browsers and reports each arrival and departure to the
 * delegate, if there is one. It also gives a failed tools page a small error text of its own.
 */
#include "qorwork/src/browser/kdevtoolshandler.h"

void KDevToolsHandler::onAfterCreated(qor::browser::Browser* browser) {
    browsers_.append(browser);
    if (delegate_) delegate_->OnDevToolsCreated();
}

bool KDevToolsHandler::doClose(qor::browser::Browser*) {
    if (browsers_.size() == 1) closing_ = true;
    return false;
}

void KDevToolsHandler::onBeforeClose(qor::browser::Browser* browser) {
    // Removed before the delegate is told, so Count() no longer includes this browser inside
    // OnDevToolsClosed.
    browsers_.removeOne(browser);
    if (delegate_) delegate_->OnDevToolsClosed();
}

void KDevToolsHandler::onLoadError(qor::browser::Browser* browser, int errorCode, const QString& errorText,
                                   const QString& failedUrl) {
    if (errorCode == -3) return;
    // Escaped: the URL and the text come from outside.
    QString html = QStringLiteral("<html><body bgcolor=\"white\"><h2>Failed to load URL %1 with error %2 (%3).</h2></body></html>")
                       .arg(failedUrl.toHtmlEscaped(), errorText.toHtmlEscaped(), QString::number(errorCode));
    browser->loadString(html, QUrl(failedUrl));
}
