// The engine's per-file costs outside the synchroniser, each beside its floor:
//   - a log line (one and two threads writing, as the sync and watch threads do), as text
//     and as a formatted message, and the bare lock around it;
//   - a new 16 KiB file created, written and closed through the file layer against the
//     same calls made directly;
//   - a shell change notice sent while nothing listens.
//
//   build/bin/engine_io_bench [--benchmark_filter=...]

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/fs/fs.h"
#include "platform/shell/shell_notify.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/spin_lock.h"

namespace {

constexpr size_t kFileBytes = 16 * 1024;
// Files written before the folder is emptied (outside the timing).
constexpr int kFilesPerFolder = 256;

qor::testing::ScopedTestEnv& env() {
    static qor::testing::ScopedTestEnv scope;
    return scope;
}

// A typical engine line: level, source location, function, a path.
const std::u16string& sampleLine() {
    static const std::u16string line = qor::u16(
        "DEBUG qorworksync/src/sync/propagation.cpp(412): SyncController::downloadFile: "
        "Download finished: 100/folder-07/file-004711.txt");
    return line;
}

void BM_LogLine(benchmark::State& state) {
    static Logger logger(qor::u16(env().home() + "/logs"));
    for (auto _ : state) logger.writeLine(sampleLine());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(2)->UseRealTime();

// The engine's own way in: a formatted UTF-8 message through the process's logger.
void BM_LogA(benchmark::State& state) {
    env();  // the process's logger writes below the home of the first line
    for (auto _ : state) {
        logA("DEBUG %s(%d): %s: Add watch ignored file %s", "qorworksync/engine/sync_application.cpp", 275,
             "SyncApplication::addWatchIgnoredFile", "/home/u/同步目录/Team/folder-07/file-004711.txt");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogA)->Threads(1)->Threads(2)->UseRealTime();

void BM_SpinLock(benchmark::State& state) {
    static SpinLock lock;
    static int64_t counter = 0;
    for (auto _ : state) {
        SpinLockGuard guard(lock);
        benchmark::DoNotOptimize(++counter);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpinLock)->Threads(1)->Threads(2)->UseRealTime();

// Runs `createOne(path)` for a fresh path each iteration; the folder is emptied outside
// the timing every kFilesPerFolder files.
template <typename CreateOne>
void createFiles(benchmark::State& state, const char* name, CreateOne createOne) {
    const std::string folder = env().tmp() + "/" + name;
    std::filesystem::create_directories(folder);
    int n = 0;
    for (auto _ : state) {
        if (!createOne(folder + "/f" + std::to_string(n))) {
            state.SkipWithError("cannot write a file");
            break;
        }
        if (++n == kFilesPerFolder) {
            state.PauseTiming();
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            n = 0;
            state.ResumeTiming();
        }
    }
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(state.iterations());
}

const std::string& fileBytes() {
    static const std::string bytes(kFileBytes, 'q');
    return bytes;
}

void BM_NewFileThroughFileLayer(benchmark::State& state) {
    createFiles(state, "layer", [](const std::string& path) {
        std::unique_ptr<qor::File> file;
        return qor::fileSystem().openFile(path, qor::Access::Write, qor::Disposition::CreateAlways,
                                          &file) == 0 &&
               file->write(fileBytes()) == 0 && file->close() == 0;
    });
}
BENCHMARK(BM_NewFileThroughFileLayer)->UseRealTime();

void BM_NewFileDirect(benchmark::State& state) {
    createFiles(state, "direct", [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        const bool written = ::write(fd, fileBytes().data(), kFileBytes) == static_cast<ssize_t>(kFileBytes);
        return ::close(fd) == 0 && written;
    });
}
BENCHMARK(BM_NewFileDirect)->UseRealTime();

void BM_ShellNoticeWithoutListener(benchmark::State& state) {
    env();
    const std::u16string path = qor::u16(env().home() + "/Qor Work/100/folder-07/file-004711.txt");
    for (auto _ : state) qor::shellNotifyItemUpdated(path);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShellNoticeWithoutListener);

}  // namespace

BENCHMARK_MAIN();
