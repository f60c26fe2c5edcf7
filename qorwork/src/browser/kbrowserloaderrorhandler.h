#pragma once
// KBrowserLoadErrorHandler: the page a browser window shows when a page cannot be loaded
// or its renderer died, built from the template ":/loaderror.html". Every value is
// HTML-escaped before it goes into the page (a failed URL comes from outside).
// Pure functions; any thread.

#include <QObject>
#include <QString>

class KBrowserLoadErrorHandler : public QObject {
    Q_OBJECT
public:
    static QString CrashPage(const QString& url);
    static QString LoadErrorPage(int errorCode, const QString& errorText, const QString& failedUrl);
    // The page of a service page answered with HTTP `status` (0: an error status that is
    // not known), reloading `url`.
    static QString HttpErrorPage(int status, const QString& url);
    // "HTTP 404"; "HTTP" for 0.
    static QString HttpStatusName(int status);
    static QString CrashSuggestions();
    static QString NetworkSuggestions();
    // The engine's name of a network error code, or the code in decimal.
    static QString _NetErrorName(int code);
    // `suggestions` is markup this class built; the other values are plain text.
    static QString _LoadErrorPage(const QString& header, const QString& errorCode, const QString& suggestionHeader,
                                  const QString& suggestions, const QString& reloadUrl);
};
