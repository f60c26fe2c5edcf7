// Cold start of the client to its context ready (the start-up up to an initialised
// KContext, browser engine included) against a bare Qt WebEngine program that starts the
// same engine with the same profile settings. Each iteration starts a new process; the
// time runs from its start until it reports ready. Each benchmark has its own home, made
// by one untimed start first (a user's daily start, not the very first one).
//
//   qorwork_start_bench [--benchmark_repetitions=N]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QWebEngineProfile>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/browser/testing/headless.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/app/kstartup.h"

namespace {

void reportReady() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    std::_Exit(0);
}

int runQorwork(int argc, char** argv) { return KStartup::Run(argc, argv, reportReady); }

int runBare(int argc, char** argv) {
    QCoreApplication::setOrganizationName(QStringLiteral("Marbrook"));
    QCoreApplication::setApplicationName(QStringLiteral("QorWork"));
    QApplication app(argc, argv);
    QString cache = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/QorWork/User Data");
    QDir().mkpath(cache);
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    profile->setPersistentStoragePath(cache);
    profile->setCachePath(cache + QStringLiteral("/Cache"));
    profile->setHttpUserAgent(QStringLiteral("bench"));
    reportReady();
    return 0;
}

// Starts this program in `mode` and waits for its "ready"; false when it failed.
bool startChild(const char* mode) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execl("/proc/self/exe", "qorwork_start_bench", mode, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[64] = {};
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer - 1);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return n > 0 && std::strncmp(buffer, "ready", 5) == 0;
}

void coldStart(benchmark::State& state, const char* mode) {
    qor::testing::ScopedTestEnv env;
    if (!startChild(mode)) {
        state.SkipWithError("the child did not get ready");
        return;
    }
    for (auto _ : state) {
        if (!startChild(mode)) {
            state.SkipWithError("the child did not get ready");
            break;
        }
    }
}

void BM_QorworkToContextReady(benchmark::State& state) { coldStart(state, "--child=qorwork"); }
void BM_BareWebEngineToProfileReady(benchmark::State& state) { coldStart(state, "--child=bare"); }

BENCHMARK(BM_QorworkToContextReady)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_BareWebEngineToProfileReady)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qor::browser::testing::useHeadlessEngine();
    if (argc == 2 && std::strcmp(argv[1], "--child=qorwork") == 0) {
        char* childArgv[] = {argv[0], nullptr};
        return runQorwork(1, childArgv);
    }
    if (argc == 2 && std::strcmp(argv[1], "--child=bare") == 0) {
        char* childArgv[] = {argv[0], nullptr};
        return runBare(1, childArgv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
