#pragma once
// Shared helpers of the client-core tests.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QThread>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/process_events.h"

namespace qorwork::testing {

// eventually() with the event loop running, limited to `ms`.
inline bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    return qor::testing::eventually(done, std::chrono::milliseconds(ms), qor::testing::processEvents);
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

inline QString q(const std::string& text) { return QString::fromStdString(text); }

// Collects the client's log messages that `keep` accepts (all without one) while it
// lives. The client logs from its pool and network threads too, so every access is
// locked. One capture at a time.
class LogCapture {
public:
    using Filter = std::function<bool(const QString&)>;
    explicit LogCapture(Filter keep = {}) : keep_(std::move(keep)) {
        std::lock_guard<std::mutex> lock(mutex());
        current() = this;
        qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(nullptr);
        std::lock_guard<std::mutex> lock(mutex());
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines_;
    }
    // The lines that start with `prefix`.
    QStringList startingWith(const QString& prefix) const {
        QStringList out;
        for (const QString& line : lines()) {
            if (line.startsWith(prefix)) out << line;
        }
        return out;
    }
    bool contains(const QString& line) const { return lines().contains(line); }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines_.clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static LogCapture*& current() {
        static LogCapture* c = nullptr;
        return c;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        std::lock_guard<std::mutex> lock(mutex());
        LogCapture* c = current();
        if (c && (!c->keep_ || c->keep_(message))) c->lines_ << message;
    }

    Filter keep_;
    QStringList lines_;
};

// Processes running the program at `path` (zombies left out).
inline std::vector<pid_t> processesOf(const std::string& path) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path() / "exe", linkError) != path) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close != std::string::npos && line.compare(close + 2, 1, "Z") == 0) continue;
        pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

}  // namespace qorwork::testing

#include <QNetworkCookie>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <memory>

#include "platform/browser/browser.h"
#include "platform/browser/cookies.h"

namespace qorwork::testing {

// Starts the engine for this test process with its profile under `home`.
inline bool startEngine(const std::string& home) {
    static char program[] = "qorwork_core_test";
    static char* argv[] = {program, nullptr};
    qor::browser::Settings s;
    s.noSandbox = true;
    s.multiThreadedMessageLoop = true;
    s.cachePath = q(home) + "/User Data";
    s.logSeverity = 99;
    return qor::browser::initialize({1, argv}, s, nullptr);
}

// The page that makes the engine's cookie store live; deleted by releaseEnginePage.
inline std::unique_ptr<QWebEnginePage>& enginePage() {
    static std::unique_ptr<QWebEnginePage> page;
    return page;
}

// Pages must go before the engine and the application do.
inline void releaseEnginePage() { enginePage().reset(); }

// Puts a cookie into the engine's store and waits until visits see it.
inline bool setEngineCookie(const QUrl& origin, const QByteArray& name, const QByteArray& value) {
    if (!enginePage()) {
        enginePage() = std::make_unique<QWebEnginePage>();
        enginePage()->setHtml("<p>x</p>");
    }
    QNetworkCookie cookie(name, value);
    cookie.setPath("/");
    QWebEngineProfile::defaultProfile()->cookieStore()->setCookie(cookie, origin);
    return waitFor([&] {
        struct Seen : qor::browser::CookieVisitor {
            QByteArray name, value;
            std::atomic<bool> found{false}, ended{false};
            bool visit(const qor::browser::Cookie& c, int, int, bool&) override {
                if (c.name.toUtf8() == name && c.value.toUtf8() == value) found = true;
                return true;
            }
            void visitEnded() override { ended = true; }
        };
        auto seen = std::make_shared<Seen>();
        seen->name = name;
        seen->value = value;
        auto manager = qor::browser::CookieManager::globalManager();
        if (!manager || !manager->visitUrlCookies(origin, true, seen)) return false;
        qor::testing::eventually([&] { return seen->ended.load(); }, std::chrono::seconds(5));
        return seen->found.load();
    });
}

}  // namespace qorwork::testing
