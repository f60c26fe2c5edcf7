#pragma once
// The browser engine as the client uses it, backed by Qt WebEngine: the process-kind
// dispatch of a program that is also the engine's sub-process, engine start and end, and
// the global cookie store (cookies.h).
//
// Threads: the engine's UI thread is the Qt main thread here; the engine has one IO
// thread of its own (cookie visits run there). initialize and shutdown run on the Qt main
// thread.

#include <QString>
#include <QStringList>

namespace qor::browser {

// The engine's command line: a program, switches ("--name", "--name=value"; one leading
// "-" is accepted as well) and other arguments. Switch names compare case-insensitively;
// everything after a lone "--" is an argument.
class CommandLine {
public:
    void initFromArgv(int argc, const char* const* argv);
    void initFromList(const QStringList& words);

    bool hasSwitch(const QString& name) const;
    // The value after "=", empty when absent or given without one.
    QString switchValue(const QString& name) const;
    // Appends a switch; a name without leading dashes gets "--".
    void appendSwitch(const QString& name);

    // Program and arguments as given, the program first.
    const QStringList& words() const { return words_; }
    // Switches in order of appearance, each as written ("--name" or "--name=value").
    QStringList switches() const;
    // The words joined by blanks; a word holding a blank, a tab, a double quote or
    // nothing is put in double quotes with its quotes and backslashes escaped.
    QString commandLineString() const;

private:
    QStringList words_;
};

// The process's own arguments, as `main` got them.
struct MainArgs {
    int argc = 0;
    char** argv = nullptr;
};

// The application object a process hands to the engine. The engine keeps no reference
// beyond the call it is given to.
class App {
public:
    virtual ~App() = default;
    // Called before the engine reads its command line: by initialize in the browser
    // process (processType empty) and by executeProcess in a sub-process. Switches
    // appended here reach the engine.
    virtual void onBeforeCommandLineProcessing(const QString& processType, CommandLine& commandLine);
};

// Engine settings; every field not set stays off or empty.
struct Settings {
    bool noSandbox = false;
    // The engine runs its UI thread beside the caller's (always the case here).
    bool multiThreadedMessageLoop = false;
    QString locale;           // e.g. "zh-CN"; the pages' language
    QString cachePath;        // profile folder: cookies, caches, storage; created when missing
    QString userAgent;        // empty: the engine's own
    int logSeverity = 0;      // 99: engine logging off
    bool ignoreCertificateErrors = false;
};

// Per-browser settings.
struct BrowserSettings {
    bool javascriptDomPaste = false;
};

// Sub-process dispatch. In the browser process (no "type" switch) returns -1 at once.
// Otherwise this is an engine sub-process: `app` (may be null) sees the command line,
// then the engine's helper program runs it (env QTWEBENGINEPROCESS_PATH, else Qt's
// QtWebEngineProcess) and its exit code is returned (128 + signal when it died of one;
// 1 when it could not be started). Call before creating the QApplication.
int executeProcess(const MainArgs& args, App* app);

// Starts the engine. REQUIRES: a QApplication exists; the Qt main thread; once per
// process. `app` (may be null) adds switches first. Returns false, starting nothing, when
// the cache folder cannot be created or used, the engine's helper program is missing, or
// the engine already ran in this process.
[[nodiscard]] bool initialize(const MainArgs& args, const Settings& settings, App* app);

// Ends what initialize started: stops the IO thread and drops the cookie store. The
// engine's own threads end with the QApplication. Safe to call when not initialised.
void shutdown();

bool isInitialized();

// Turns on high-DPI scaling for pages; before the QApplication exists.
void enableHighDpiSupport();

// The helper program sub-processes run.
QString helperProgramPath();

}  // namespace qor::browser
