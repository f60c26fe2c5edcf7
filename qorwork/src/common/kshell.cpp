#include "qorwork/src/common/kshell.h"

#include <QDebug>
#include <QUrl>

#include "platform/shell/shell_exec.h"

namespace {

// Hands `target` to the desktop. When nothing starts, the log says why, naming the scheme
// only: the link itself may carry a page's secrets.
bool Open(const QString& target) {
    const int error = qor::shellOpen(std::u16string_view(reinterpret_cast<const char16_t*>(target.utf16()),
                                                         static_cast<size_t>(target.size())));
    if (error == 0) return true;
    qWarning() << "OpenExternal: nothing started for scheme" << QUrl(target).scheme()
               << "(http, https and mailto need xdg-open on PATH, other schemes a registered command):"
               << qt_error_string(error);
    return false;
}

}  // namespace

bool KShell::OpenExternal(const QString& url) {
    const QUrl parsed(url);
    if (parsed.isValid()) return Open(QString::fromUtf8(parsed.toEncoded()));
    // Qt cannot read the text: only a scheme registered for the suite may take it as it is.
    if (url.toUtf8().size() + 2 > kMaxTextBytes) return false;
    const int colon = url.indexOf(':');
    if (colon <= 0) return false;
    const std::string scheme = url.left(colon).toStdString();
    if (qor::urlProtocolCommand(scheme, url.toStdString()).empty()) return false;
    return Open(url);
}
