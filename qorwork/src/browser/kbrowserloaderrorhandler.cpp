/*
 * Turns a failure into a complete HTML page by filling the placeholders of one resource template.
 * The crash, network and HTTP entry points choose a heading, a code line, a suggestion list and
 * the address to reload, and hand them to _LoadErrorPage, which escapes the plain values and
 * substitutes them in a single pass. The suggestion list arrives there as finished markup, so its
 * sentences are escaped while it is built. No state is kept between calls; the product name comes
 * from the application host when there is one.
 */
#include "qorwork/src/browser/kbrowserloaderrorhandler.h"

#include <QFile>
#include <QList>
#include <QPair>
#include <QTextStream>
#include <QUrl>

#include "qorwork/src/browser/kbrowserhost.h"
#include "qorwork/src/context/kconfigs.h"

namespace {

// Escapes here because _LoadErrorPage inserts the joined list items as they are; a sentence added
// without this helper would reach the page as raw markup.
QString suggestionItem(const QString& sentence) {
    return QStringLiteral("<li><h3 class=\"components-loadError-subTitle-text\">%1</h3></li>").arg(sentence.toHtmlEscaped());
}

// Falls back to the translated default when no host is registered, so a page can still be built
// then. The name is returned unescaped; the caller escapes it.
QString productName() {
    KBrowserHost* host = KBrowserHost::Instance();
    return host ? host->Configs()->ProductName() : KConfigs::tr("QorWork", "Product Name");
}

}  // namespace

QString KBrowserLoadErrorHandler::_LoadErrorPage(const QString& header, const QString& errorCode,
                                                 const QString& suggestionHeader, const QString& suggestions,
                                                 const QString& reloadUrl) {
    QString page;
    QFile file(QStringLiteral(":/loaderror.html"));
    // If the template cannot be opened, page stays empty and the result is just the line feed
    // added below.
    if (file.open(QIODevice::ReadOnly)) {
        QTextStream in(&file);
        // Without a set codec the stream would decode by the system locale, and non-ASCII template
        // text would depend on the machine.
        in.setCodec("UTF-8");
        page = in.readAll();
        file.close();
    }
    page += QLatin1Char('\n');
    const QString product = productName();
    const QList<QPair<QString, QString>> values = {
        {QStringLiteral("@PRODUCT_NAME@"), product.toHtmlEscaped()},
        {QStringLiteral("@HEADER@"), header.toHtmlEscaped()},
        {QStringLiteral("@ERROR_CODE@"), errorCode.toHtmlEscaped()},
        {QStringLiteral("@SUGGESTION_HEADER@"), suggestionHeader.toHtmlEscaped()},
        {QStringLiteral("@SUGGESTION@"), suggestions},
        // The link target is the parsed URL in its encoded form: nothing in it can end the
        // attribute or be read as a placeholder.
        {QStringLiteral("@RELOAD_URL@"), QUrl(reloadUrl).toString(QUrl::FullyEncoded).toHtmlEscaped()},
        {QStringLiteral("@RELOAD@"), tr("Reload").toHtmlEscaped()},
        {QStringLiteral("@CLOSE@"), tr("Close").toHtmlEscaped()},
        {QStringLiteral("@PRODUCT_VERSION@"),
         QStringLiteral("%1 v%2").arg(product, QString::fromLatin1(KConfigs::kVersion)).toHtmlEscaped()},
    };
    // One pass over the template: a value is never searched for later placeholders.
    QString out;
    // pos is the start of the text not yet copied to out. For "<h1>@HEADER@</h1>" the first '@' is
    // at 4, so "<h1>" and the value are appended and pos becomes 4 + 8 = 12, leaving "</h1>" for
    // the tail.
    int pos = 0;
    while (pos < page.size()) {
        int next = page.indexOf(QLatin1Char('@'), pos);
        if (next < 0) break;
        bool replaced = false;
        for (const auto& [placeholder, value] : values) {
            // Each placeholder ends in '@', so none is a prefix of another: "@RELOAD@" cannot
            // match at "@RELOAD_URL@", and the order of the list does not matter.
            if (page.midRef(next, placeholder.size()) == placeholder) {
                out += page.midRef(pos, next - pos);
                out += value;
                pos = next + placeholder.size();
                replaced = true;
                break;
            }
        }
        // An '@' that starts no known placeholder is ordinary text. It is copied along with what
        // precedes it, and stepping past it keeps the loop moving: in "a@b", "a@" is copied and
        // pos becomes 2.
        if (!replaced) {
            out += page.midRef(pos, next + 1 - pos);
            pos = next + 1;
        }
    }
    // Copies what follows the last '@' handled, or the whole template when it has none.
    out += page.midRef(pos);
    return out;
}

QString KBrowserLoadErrorHandler::CrashSuggestions() {
    return suggestionItem(tr("Try reload to solve this problem.")) +
           suggestionItem(tr("Try exit and reopen this application."));
}

QString KBrowserLoadErrorHandler::NetworkSuggestions() {
    return suggestionItem(tr("Check the network connection")) +
           suggestionItem(tr("Check the proxy server, firewall, and DNS configuration"));
}

// A crash has no error code here, so the address fills that place as well as the reload link.
QString KBrowserLoadErrorHandler::CrashPage(const QString& url) {
    return _LoadErrorPage(tr("Aw, Snap!"), url, tr("Something went wrong while displaying this page."),
                          CrashSuggestions(), url);
}

// The engine's error text is not shown; the name is looked up from the code, so -105 appears as
// ERR_NAME_NOT_RESOLVED.
QString KBrowserLoadErrorHandler::LoadErrorPage(int errorCode, const QString&, const QString& failedUrl) {
    return _LoadErrorPage(tr("Can not reach server"), _NetErrorName(errorCode), tr("Please try the following:"),
                          NetworkSuggestions(), failedUrl);
}

QString KBrowserLoadErrorHandler::HttpErrorPage(int status, const QString& url) {
    return _LoadErrorPage(tr("Server error"), HttpStatusName(status), tr("Please try the following:"),
                          suggestionItem(tr("Try reload to solve this problem.")), url);
}

// Negative values also give plain "HTTP".
QString KBrowserLoadErrorHandler::HttpStatusName(int status) {
    return status > 0 ? QStringLiteral("HTTP %1").arg(status) : QStringLiteral("HTTP");
}

QString KBrowserLoadErrorHandler::_NetErrorName(int code) {
    static const struct {
        int code;
        const char* name;
    } table[] = {
        {0, "ERR_NONE"}, {-2, "ERR_FAILED"}, {-3, "ERR_ABORTED"}, {-4, "ERR_INVALID_ARGUMENT"},
        {-5, "ERR_INVALID_HANDLE"}, {-6, "ERR_FILE_NOT_FOUND"}, {-7, "ERR_TIMED_OUT"}, {-8, "ERR_FILE_TOO_BIG"},
        {-9, "ERR_UNEXPECTED"}, {-10, "ERR_ACCESS_DENIED"}, {-11, "ERR_NOT_IMPLEMENTED"},
        {-100, "ERR_CONNECTION_CLOSED"}, {-101, "ERR_CONNECTION_RESET"}, {-102, "ERR_CONNECTION_REFUSED"},
        {-103, "ERR_CONNECTION_ABORTED"}, {-104, "ERR_CONNECTION_FAILED"}, {-105, "ERR_NAME_NOT_RESOLVED"},
        {-106, "ERR_INTERNET_DISCONNECTED"}, {-107, "ERR_SSL_PROTOCOL_ERROR"}, {-108, "ERR_ADDRESS_INVALID"},
        {-109, "ERR_ADDRESS_UNREACHABLE"}, {-110, "ERR_SSL_CLIENT_AUTH_CERT_NEEDED"},
        {-111, "ERR_TUNNEL_CONNECTION_FAILED"}, {-112, "ERR_NO_SSL_VERSIONS_ENABLED"},
        {-113, "ERR_SSL_VERSION_OR_CIPHER_MISMATCH"}, {-114, "ERR_SSL_RENEGOTIATION_REQUESTED"},
        {-200, "ERR_CERT_COMMON_NAME_INVALID"}, {-200, "ERR_CERT_BEGIN"}, {-201, "ERR_CERT_DATE_INVALID"},
        {-202, "ERR_CERT_AUTHORITY_INVALID"}, {-203, "ERR_CERT_CONTAINS_ERRORS"},
        {-204, "ERR_CERT_NO_REVOCATION_MECHANISM"}, {-205, "ERR_CERT_UNABLE_TO_CHECK_REVOCATION"},
        {-206, "ERR_CERT_REVOKED"}, {-207, "ERR_CERT_INVALID"}, {-208, "ERR_CERT_WEAK_SIGNATURE_ALGORITHM"},
        {-210, "ERR_CERT_NON_UNIQUE_NAME"}, {-211, "ERR_CERT_WEAK_KEY"},
        {-212, "ERR_CERT_NAME_CONSTRAINT_VIOLATION"}, {-213, "ERR_CERT_VALIDITY_TOO_LONG"}, {-213, "ERR_CERT_END"},
        {-300, "ERR_INVALID_URL"}, {-301, "ERR_DISALLOWED_URL_SCHEME"}, {-302, "ERR_UNKNOWN_URL_SCHEME"},
        {-310, "ERR_TOO_MANY_REDIRECTS"}, {-311, "ERR_UNSAFE_REDIRECT"}, {-312, "ERR_UNSAFE_PORT"},
        {-320, "ERR_INVALID_RESPONSE"}, {-321, "ERR_INVALID_CHUNKED_ENCODING"}, {-322, "ERR_METHOD_NOT_SUPPORTED"},
        {-323, "ERR_UNEXPECTED_PROXY_AUTH"}, {-324, "ERR_EMPTY_RESPONSE"}, {-325, "ERR_RESPONSE_HEADERS_TOO_BIG"},
        {-400, "ERR_CACHE_MISS"}, {-501, "ERR_INSECURE_RESPONSE"}, {-130, "ERR_PROXY_CONNECTION_FAILED"},
        {-118, "ERR_CONNECTION_TIMED_OUT"},
    };
    // The first match wins, which decides the codes listed twice: -200 gives
    // ERR_CERT_COMMON_NAME_INVALID and -213 gives ERR_CERT_VALIDITY_TOO_LONG. The table is not
    // sorted (-130 and -118 come last), so the search has to stay linear.
    for (const auto& entry : table) {
        if (entry.code == code) return QString::fromLatin1(entry.name);
    }
    return QString::number(code);
}
