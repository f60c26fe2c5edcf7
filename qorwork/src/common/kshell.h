#pragma once
// KShell: opens a link outside the client with the desktop's handler. Only http, https
// and mailto links, and links of the schemes registered for the suite (HKCR <scheme>
// with "URL Protocol" and its open command), are handed on; a link of any other scheme,
// a file among them, is refused, so nothing a page names is ever run as a program.
//
// Any thread.

#include <QString>

class KShell {
public:
    // Texts longer than this (UTF-8 bytes, with the quotes a command line would add)
    // are refused.
    static constexpr int kMaxTextBytes = 2048;

    // True when the link's handler was started.
    bool OpenExternal(const QString& url);
};
