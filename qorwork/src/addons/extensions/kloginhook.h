#pragma once
// KLoginHook: calls the optional login-hook library libqorgate.so. The library is loaded
// by its absolute path in the program folder (never by bare name, so no search path can
// put another library in its place) at the first call that finds it, and stays loaded;
// installing it while the client runs takes effect at the next call.
//
// Each operation hands the JSON text to the hook of the same name in a zero-filled
// buffer of kBufferUnits UTF-16 units (the text cut to kBufferUnits - 1) and gives back
// the buffer's text up to its first zero, with the hook's result; kHookMissing, text
// unchanged, when the library or the hook is missing. Qt main thread; the hook runs
// synchronously.

#include <QString>

class KLoginHook {
public:
    static constexpr int kHookMissing = 4100;
    static constexpr int kBufferUnits = 4096;

    // `folder`: where libqorgate.so is; empty: the program's folder.
    explicit KLoginHook(const QString& folder = QString());

    int AfterLogin(QString& json) { return Call("AfterLogin", json); }
    int AfterLogout(QString& json) { return Call("AfterLogout", json); }
    int AutoLogin(QString& json) { return Call("AutoLogin", json); }
    int AutoLoginFailed(QString& json) { return Call("AutoLoginFailed", json); }
    int BeforeLogin(QString& json) { return Call("BeforeLogin", json); }
    int BeforeLogout(QString& json) { return Call("BeforeLogout", json); }
    int ReadTokenInfo(QString& json) { return Call("ReadTokenInfo", json); }

    int Call(const char* exportName, QString& json);

    QString LibraryPath() const { return libraryPath_; }

private:
    const QString libraryPath_;
};
