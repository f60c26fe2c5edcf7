/*
 * Starts and stops one Qt WebEngine engine per process and lets callers visit its cookies on a
 * separate thread. A command line with a "type" switch makes executeProcess run the helper program
 * and hand back its exit code; otherwise initialize turns added switches and settings into engine
 * flags, then sets up the default profile. From then on the store's signals feed a mutex-guarded
 * copy of the cookies, and visits read that copy from tasks queued on the IO thread. One shared
 * state object, under its own mutex, ties these together until shutdown drains the queue and joins
 * the thread.
 */
#include "platform/browser/browser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QNetworkCookie>
#include <QPointer>
#include <QThread>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/browser/cookies.h"

extern char** environ;

namespace qor::browser {
namespace {

// Splits "--name=value" / "-name" into the lower-case name and the value; false for a
// word that is not a switch.
bool parseSwitch(const QString& word, QString* name, QString* value) {
    int dashes = word.startsWith(QLatin1String("--")) ? 2 : word.startsWith(QLatin1Char('-')) ? 1 : 0;
    // A bare "-" or "--" has no name and is refused. For "--Lang=De" the name becomes "lang" while
    // the value keeps its case, "De".
    if (dashes == 0 || word.size() == dashes) return false;
    int eq = word.indexOf(QLatin1Char('='), dashes);
    *name = word.mid(dashes, eq < 0 ? -1 : eq - dashes).toLower();
    *value = eq < 0 ? QString() : word.mid(eq + 1);
    return true;
}

// The value of switch `name` (lower case) in `words`; false when absent.
bool findSwitch(const QStringList& words, const QString& name, QString* value) {
    // Word 0 is the program name, so the search starts at 1. The first match wins when a switch is
    // repeated, and words after a lone "--" are plain arguments.
    for (int i = 1; i < words.size(); ++i) {
        if (words[i] == QLatin1String("--")) break;
        QString n, v;
        if (parseSwitch(words[i], &n, &v) && n == name) {
            *value = v;
            return true;
        }
    }
    return false;
}

// The engine's IO thread: runs posted tasks in order. A task gets `true` when it runs
// because the thread is stopping (it must then only finish up).
class IoThread {
public:
    using Task = std::function<void(bool stopping)>;

    IoThread() : thread_([this] { run(); }) {}
    ~IoThread() { stop(); }

    // False means the task was dropped and will not run at all; true means it will run, possibly
    // with `stopping` set.
    bool post(Task task) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
        cv_.notify_one();
        return true;
    }

    // Blocks until the running task and everything still queued have finished. Call it from
    // another thread, since a thread cannot join itself. A later call, once the thread is joined,
    // returns at once.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ && !thread_.joinable()) return;
            stopping_ = true;
            cv_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        for (;;) {
            Task task;
            bool stopping = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                // Reached with an empty queue only when stopping, so the thread leaves after the
                // last accepted task and not before.
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
                // Read under the same lock as the pop: a task taken before the stop runs normally
                // to its end, one taken after it is told to finish up.
                stopping = stopping_;
            }
            // Runs without the lock, so a task may itself post another one.
            task(stopping);
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    // Declared last because the thread starts in the constructor and uses the members above at
    // once; they must already be built.
    std::thread thread_;
};

// The store as the IO thread sees it: a copy of Qt WebEngine's cookies, kept up to date
// from the store's signals on the Qt main thread.
class QtCookieManager : public CookieManager, public std::enable_shared_from_this<QtCookieManager> {
public:
    QtCookieManager(QWebEngineCookieStore* store, std::weak_ptr<IoThread> io) : store_(store), io_(std::move(io)) {}

    void added(const QNetworkCookie& qc) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* old = find(qc);
        QDateTime now = QDateTime::currentDateTimeUtc();
        // A cookie with the same identifier (name, domain and path) is replaced in place and keeps
        // its first creation time. That time is when this copy first saw the cookie, as
        // QNetworkCookie carries none.
        Entry entry{qc, toCookie(qc, old ? old->cookie.creation : now, now)};
        if (old) *old = entry;
        else entries_.push_back(entry);
    }

    void removed(const QNetworkCookie& qc) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->raw.hasSameIdentifier(qc)) {
                entries_.erase(it);
                return;
            }
        }
    }

    bool visitAllCookies(std::shared_ptr<CookieVisitor> visitor) override {
        return startVisit(std::move(visitor), [](const Cookie&) { return true; });
    }

    bool visitUrlCookies(const QUrl& url, bool includeHttpOnly, std::shared_ptr<CookieVisitor> visitor) override {
        // A false result here, as in startVisit, means the visitor gets no call, not even
        // visitEnded.
        if (!url.isValid()) return false;
        return startVisit(std::move(visitor), [url, includeHttpOnly](const Cookie& c) {
            return (includeHttpOnly || !c.httpOnly) && cookieMatchesUrl(c, url, QDateTime::currentDateTimeUtc());
        });
    }

private:
    // `raw` serves to compare identifiers and to delete from the store; `cookie` is the converted
    // form that filters and visitors see.
    struct Entry {
        QNetworkCookie raw;
        Cookie cookie;
    };

    static Cookie toCookie(const QNetworkCookie& qc, const QDateTime& creation, const QDateTime& access) {
        Cookie c;
        c.name = QString::fromUtf8(qc.name());
        c.value = QString::fromUtf8(qc.value());
        c.domain = qc.domain();
        c.path = qc.path().isEmpty() ? QStringLiteral("/") : qc.path();
        c.secure = qc.isSecure();
        c.httpOnly = qc.isHttpOnly();
        c.creation = creation;
        c.lastAccess = access;
        c.hasExpires = !qc.isSessionCookie();
        c.expires = qc.expirationDate();
        return c;
    }

    Entry* find(const QNetworkCookie& qc) {
        for (Entry& e : entries_) {
            if (e.raw.hasSameIdentifier(qc)) return &e;
        }
        return nullptr;
    }

    // Once this returns true, visitEnded follows on the IO thread even if nothing matched or the
    // thread is stopping, so a caller can wait for it. The task holds `self` and the visitor,
    // keeping both alive until then.
    bool startVisit(std::shared_ptr<CookieVisitor> visitor, std::function<bool(const Cookie&)> filter) {
        std::shared_ptr<IoThread> io = io_.lock();
        if (!visitor || !io) return false;
        std::shared_ptr<QtCookieManager> self = shared_from_this();
        return io->post([self, visitor, filter](bool stopping) {
            if (!stopping) self->runVisit(*visitor, filter);
            visitor->visitEnded();
        });
    }

    // IO thread.
    void runVisit(CookieVisitor& visitor, const std::function<bool(const Cookie&)>& filter) {
        // Matches are copied first so that the visitor runs without the mutex: erase locks it
        // again through removed(), which would deadlock otherwise. It also fixes `total` and the
        // indexes for the whole visit, whatever is added or removed meanwhile.
        std::vector<Entry> matching;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Entry& e : entries_) {
                if (filter(e.cookie)) matching.push_back(e);
            }
        }
        int total = int(matching.size());
        for (int i = 0; i < total; ++i) {
            bool deleteCookie = false;
            bool goOn = visitor.visit(matching[size_t(i)].cookie, i, total, deleteCookie);
            // Deletion comes before the check of `goOn`, so a visitor can delete a cookie and stop
            // in the same call.
            if (deleteCookie) erase(matching[size_t(i)].raw);
            if (!goOn) break;
        }
    }

    // Drops the cookie from the copy at once, then queues the real deletion to the store's thread,
    // since this runs on the IO thread. The store's own removal signal later finds no entry and
    // changes nothing.
    void erase(const QNetworkCookie& qc) {
        removed(qc);
        QPointer<QWebEngineCookieStore> store = store_;
        if (!store) return;
        QMetaObject::invokeMethod(
            store, [store, qc] { if (store) store->deleteCookie(qc); }, Qt::QueuedConnection);
    }

    QPointer<QWebEngineCookieStore> store_;
    std::weak_ptr<IoThread> io_;  // the engine state owns the thread
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// `ran` stays true after shutdown while `running` goes back to false, so the engine can be started
// only once per process.
struct EngineState {
    std::mutex mutex;
    bool ran = false;
    bool running = false;
    std::shared_ptr<IoThread> io;
    std::shared_ptr<QtCookieManager> cookies;
    std::vector<QMetaObject::Connection> connections;
};

EngineState& state() {
    // Never deleted, so no destructor of this state runs during static destruction at exit.
    static EngineState* s = new EngineState;
    return *s;
}

void appendEnvFlags(const QStringList& flags) {
    QByteArray current = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    QByteArray joined = flags.join(QLatin1Char(' ')).toUtf8();
    // Flags already in the environment are kept and come first: "--a" plus the list "--b", "--c"
    // gives "--a --b --c".
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", current.isEmpty() ? joined : current + ' ' + joined);
}

}  // namespace

void App::onBeforeCommandLineProcessing(const QString&, CommandLine&) {}

void CommandLine::initFromArgv(int argc, const char* const* argv) {
    words_.clear();
    for (int i = 0; i < argc; ++i) words_ << QString::fromLocal8Bit(argv[i]);
}

void CommandLine::initFromList(const QStringList& words) { words_ = words; }

bool CommandLine::hasSwitch(const QString& name) const {
    QString value;
    return findSwitch(words_, name.toLower(), &value);
}

// Empty both for an absent switch and for one without a value; hasSwitch tells them apart.
QString CommandLine::switchValue(const QString& name) const {
    QString value;
    findSwitch(words_, name.toLower(), &value);
    return value;
}

void CommandLine::appendSwitch(const QString& name) {
    QString word = name.startsWith(QLatin1Char('-')) ? name : QStringLiteral("--") + name;
    // Inserted before a lone "--", or it would count as a plain argument: "app -- file" plus "x"
    // becomes "app --x -- file".
    int end = words_.indexOf(QStringLiteral("--"), 1);
    if (end < 0) words_ << word;
    else words_.insert(end, word);
}

QStringList CommandLine::switches() const {
    QStringList out;
    for (int i = 1; i < words_.size(); ++i) {
        if (words_[i] == QLatin1String("--")) break;
        QString n, v;
        if (parseSwitch(words_[i], &n, &v)) out << words_[i];
    }
    return out;
}

QString CommandLine::commandLineString() const {
    QStringList quoted;
    for (const QString& w : words_) {
        if (!w.isEmpty() && !w.contains(QLatin1Char(' ')) && !w.contains(QLatin1Char('\t')) &&
            !w.contains(QLatin1Char('"'))) {
            quoted << w;
            continue;
        }
        QString q = w;
        // Backslashes are doubled before quotes are escaped; in the other order the backslashes
        // added for the quotes would be doubled too. The word a "b" comes out as "a \"b\"".
        q.replace(QLatin1String("\\"), QLatin1String("\\\\")).replace(QLatin1String("\""), QLatin1String("\\\""));
        quoted << QLatin1Char('"') + q + QLatin1Char('"');
    }
    return quoted.join(QLatin1Char(' '));
}

QString helperProgramPath() {
    QString fromEnv = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (!fromEnv.isEmpty()) return fromEnv;
    return QLibraryInfo::location(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
}

// Returns -1 when there is no "type" switch, which tells the caller to carry on as the main
// process. Otherwise it blocks until the helper ends.
int executeProcess(const MainArgs& args, App* app) {
    CommandLine commandLine;
    commandLine.initFromArgv(args.argc, args.argv);
    if (!commandLine.hasSwitch(QStringLiteral("type"))) return -1;
    if (app) app->onBeforeCommandLineProcessing(commandLine.switchValue(QStringLiteral("type")), commandLine);

    QByteArray helper = QFile::encodeName(helperProgramPath());
    std::vector<QByteArray> words{helper};
    for (int i = 1; i < commandLine.words().size(); ++i) words.push_back(commandLine.words()[i].toLocal8Bit());
    std::vector<char*> argv;
    // These pointers refer to the buffers inside `words`, which must not change or go away before
    // the spawn.
    for (QByteArray& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (::posix_spawn(&pid, helper.constData(), nullptr, nullptr, argv.data(), environ) != 0) return 1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait; only other errors end it.
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal is reported the shell's way: signal 9 gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// Must run on the thread of an existing QCoreApplication. The checks come before `ran` is set, so
// a call that fails in them can be repeated.
bool initialize(const MainArgs& args, const Settings& settings, App* app) {
    QCoreApplication* qapp = QCoreApplication::instance();
    if (!qapp || QThread::currentThread() != qapp->thread()) return false;
    EngineState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.ran) return false;

    QFileInfo helper(helperProgramPath());
    if (!helper.isFile() || !helper.isExecutable()) return false;
    if (settings.cachePath.isEmpty() || !QDir().mkpath(settings.cachePath)) return false;
    QFileInfo cache(settings.cachePath);
    if (!cache.isDir() || !cache.isWritable()) return false;

    CommandLine commandLine;
    commandLine.initFromArgv(args.argc, args.argv);
    QStringList before = commandLine.switches();
    // The state mutex is held here, so this callback must not call isInitialized, shutdown or
    // globalManager, which would lock it again.
    if (app) app->onBeforeCommandLineProcessing(QString(), commandLine);
    QStringList flags;
    for (const QString& sw : commandLine.switches()) {
        // Only switches the callback added are passed on. Whole words are compared, so "--a=2"
        // counts as new beside an existing "--a=1".
        if (!before.contains(sw)) flags << sw;
    }
    if (!settings.locale.isEmpty()) flags << QStringLiteral("--lang=") + settings.locale;
    if (settings.ignoreCertificateErrors) flags << QStringLiteral("--ignore-certificate-errors");
    if (settings.logSeverity == 99) flags << QStringLiteral("--disable-logging");
    if (settings.noSandbox) {
        flags << QStringLiteral("--no-sandbox");
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    // Has to happen before the profile is touched below, because the engine reads this variable as
    // it starts.
    appendEnvFlags(flags);
    s.ran = true;

    // The first use of the default profile starts the engine.
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    profile->setPersistentStoragePath(settings.cachePath);
    profile->setCachePath(settings.cachePath + QStringLiteral("/Cache"));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    if (!settings.userAgent.isEmpty()) profile->setHttpUserAgent(settings.userAgent);
    if (!settings.locale.isEmpty()) profile->setHttpAcceptLanguage(settings.locale);

    s.io = std::make_shared<IoThread>();
    QWebEngineCookieStore* store = profile->cookieStore();
    auto cookies = std::make_shared<QtCookieManager>(store, s.io);
    s.cookies = cookies;
    // The connections hold only a weak pointer, so they do not keep the manager alive.
    std::weak_ptr<QtCookieManager> weak = cookies;
    s.connections.push_back(QObject::connect(store, &QWebEngineCookieStore::cookieAdded, [weak](const QNetworkCookie& c) {
        if (auto m = weak.lock()) m->added(c);
    }));
    s.connections.push_back(QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, [weak](const QNetworkCookie& c) {
        if (auto m = weak.lock()) m->removed(c);
    }));
    // Stored cookies arrive through cookieAdded, so the connections must exist first or the copy
    // would miss them.
    store->loadAllCookies();
    s.running = true;
    return true;
}

void shutdown() {
    EngineState& s = state();
    std::shared_ptr<IoThread> io;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.running) return;
        s.running = false;
        for (const auto& c : s.connections) QObject::disconnect(c);
        s.connections.clear();
        // Callers may still hold the manager; its new visits return false once the IO thread is
        // gone.
        s.cookies.reset();
        io = std::move(s.io);
    }
    // Stopped after the mutex is released: a visitor still running may call globalManager or
    // isInitialized, and joining under the lock would then deadlock.
    if (io) io->stop();
}

bool isInitialized() {
    EngineState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.running;
}

// Qt requires this attribute to be set before the application object is created.
void enableHighDpiSupport() { QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling); }

// Null before a successful initialize and again after shutdown, so callers must check it.
std::shared_ptr<CookieManager> CookieManager::globalManager() {
    EngineState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.cookies;
}

bool cookieMatchesUrl(const Cookie& cookie, const QUrl& url, const QDateTime& now) {
    QString host = url.host().toLower();
    QString domain = cookie.domain.toLower();
    if (host.isEmpty() || domain.isEmpty()) return false;
    if (domain.startsWith(QLatin1Char('.'))) {
        QString bare = domain.mid(1);
        // The leading dot stays in the comparison: ".a.test" matches "a.test" and "x.a.test" but
        // not "xa.test". A domain without the dot matches that host alone.
        if (host != bare && !host.endsWith(domain)) return false;
    } else if (host != domain) {
        return false;
    }
    QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    QString cookiePath = cookie.path.isEmpty() ? QStringLiteral("/") : cookie.path;
    if (path != cookiePath) {
        if (!path.startsWith(cookiePath)) return false;
        // The prefix must end at a segment border: "/docs" covers "/docs/a" but not "/docsx". The
        // index is valid because the paths differ and one starts with the other, so `path` is
        // longer.
        if (!cookiePath.endsWith(QLatin1Char('/')) && path.at(cookiePath.size()) != QLatin1Char('/')) return false;
    }
    if (cookie.secure && url.scheme().toLower() != QLatin1String("https")) return false;
    // A cookie expiring exactly at `now` is already expired. Session cookies and those with an
    // invalid date pass.
    if (cookie.hasExpires && cookie.expires.isValid() && cookie.expires <= now) return false;
    return true;
}

}  // namespace qor::browser
