// Initial sync of many small files from devcloud on loopback: the engine's full sync
// against a plain libcurl client making the same calls (listing pages, download
// addresses, downloads) over one reused handle, twice: the synchroniser in this process,
// and the real engine program as users run it (activated through COM, its watcher and
// shell notices running), a registered copy handed session, data root and group by
// synctl as scripts/run does; devcloud's CPU is shown for each client's run. Then a
// second full sync with no change, and incremental rounds (the event feed) with no
// change over the same tree. Then two engines of two users on one small group: the time
// one local edit takes to reach devcloud and to arrive in the other engine's folder.
//
//   build/bin/sync_bench [files] [folders] [http]   (default 10000 files in 20 folders,
//                                                   over TLS; "http": plain HTTP)
//
// The scale mode measures only the real engine program on a large tree: its first full
// sync (time, CPU, peak memory) and the first minute after it (CPU, peak and final
// memory: the rounds that take the watcher's reports of the sync's own writes), its CPU
// over the 30 s after that minute, and a full sync with nothing changed (the sync
// switched off and on, as a restart of the sync thread runs one) with its peak and the
// first minute after it. With QOR_BENCH_BASELINE set to a folder holding another
// build's qorworksync, that engine runs the same steps first on the same server and
// both columns are printed side by side.
//
//   build/bin/sync_bench scale [files] [folders]    (default 100000 files in 200 folders)

#include <curl/curl.h>
#include <json/json.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/program_run.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/engine/tests/engine_copy.h"
#include "qorworksync/src/sync/local_changes.h"
#include "qorworksync/src/sync/sync_controller.h"
#include "qorworksync/src/sync/testing/test_host.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kGroup = 100;
constexpr char kSid[] = "sid-bench";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The plain client: one easy handle, so the connection is reused.
class PlainClient {
public:
    PlainClient(const std::string& base, const std::string& ca) : base_(base), curl_(curl_easy_init()) {
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl_, CURLOPT_COOKIE, (std::string("qor_sid=") + kSid).c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
    }
    ~PlainClient() { curl_easy_cleanup(curl_); }

    bool get(const std::string& url, std::string* body) {
        body->clear();
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, body);
        long status = 0;
        const bool ok = curl_easy_perform(curl_) == CURLE_OK;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return ok && status == 200;
    }
    Json::Value getJson(const std::string& url) {
        std::string body;
        Json::Value value;
        if (get(url, &body)) Json::Reader().parse(body, value);
        return value;
    }

    // Lists the tree and downloads every file below `folder`; returns the files written.
    int syncInto(const std::string& folder, int64_t parent, const std::string& prefix) {
        int files = 0;
        for (int offset = 0;; offset += 50) {
            const Json::Value page = getJson(base_ + "/api/v3/groups/100/files?parentid=" + std::to_string(parent) +
                                             "&offset=" + std::to_string(offset) + "&count=50&filter=all");
            const Json::Value& items = page["files"];
            if (!items.isArray() || items.empty()) break;
            for (const Json::Value& item : items) {
                const std::string path = prefix + "/" + item["fname"].asString();
                if (item["ftype"].asString() == "folder") {
                    std::filesystem::create_directories(folder + path);
                    files += syncInto(folder, item["id"].asInt64(), path);
                    continue;
                }
                const Json::Value info = getJson(base_ + "/api/v3/groups/100/files/" +
                                                 std::to_string(item["fileid"].asInt64()) +
                                                 "/download?isblocks=false&store=zd4&action=download");
                std::string bytes;
                if (!get(info["fileinfo"]["url"].asString(), &bytes)) continue;
                std::ofstream(folder + path, std::ios::binary) << bytes;
                ++files;
            }
        }
        return files;
    }

private:
    std::string base_;
    CURL* curl_;
};

// The folder of this program, where the build puts the engine and synctl too.
std::string programFolder() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// The /proc folder of the running process whose program is `program`; empty when none runs.
std::filesystem::path processFolder(const std::string& program) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        if (std::filesystem::read_symlink(entry.path() / "exe", ec).string() == program) return entry.path();
    }
    return {};
}

// User and system CPU seconds of a process by its /proc folder; 0 when it is gone.
double cpuSecondsOf(const std::filesystem::path& proc) {
    std::ifstream in(proc / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system CPU seconds of the running process whose program is `program`; 0 when
// none runs.
double processCpuSeconds(const std::string& program) {
    const std::filesystem::path proc = processFolder(program);
    return proc.empty() ? 0 : cpuSecondsOf(proc);
}

// A memory figure of /proc/<pid>/status ("VmHWM", "VmRSS") in MiB; 0 when unreadable.
double statusMib(const std::filesystem::path& proc, const std::string& key) {
    std::ifstream in(proc / "status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::atof(line.c_str() + key.size() + 1) / 1024;
    }
    return 0;
}

// The synced files below `folder`: the engine's own folder and temporary files left out.
int filesBelow(const std::string& folder) {
    int files = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory(ec)) {
            if (name == ".qorwork_sync") it.disable_recursion_pending();
        } else if (name.find(".qorsync.tmp") == std::string::npos) {
            ++files;
        }
    }
    return files;
}

// Runs synctl (beside this program) with the arguments; true when it succeeded.
bool synctl(std::vector<std::string> args) {
    args.insert(args.begin(), programFolder() + "/synctl");
    return qor::testing::runProgram(args).exitCode == 0;
}

// Installs a copy of bin/qorworksync in root/engine and hands it the session, the data
// root root/real and group 100 as the client does; `start` gets the time of the group's
// hand-over, when the first sync begins. False when any step failed.
bool startEngine(devcloud::testing::DevCloud& cloud, const std::string& bin, const std::string& root,
                 Clock::time_point* start) {
    ::setenv("QOR_TEST_BIN", bin.c_str(), 1);
    if (!installEngineCopy(root + "/engine", cloud.url())) return false;
    if (!synctl({"session", kSid}) || !synctl({"set-location", root + "/real"})) return false;
    cloud.counters(true);
    *start = Clock::now();
    return synctl({"add-group", std::to_string(kGroup)}) && synctl({"set-sync", "1"});
}

struct EngineRun {
    double seconds = -1;  // negative: the sync did not complete in time
    double cpuSeconds = 0;
};

// The real engine's first full sync of group 100 into root/real: from the group's
// hand-over until devcloud has served every file and all of them are on disk.
EngineRun realEngineSync(devcloud::testing::DevCloud& cloud, const std::string& root, int files) {
    EngineRun run;
    Clock::time_point start;
    const bool handed = startEngine(cloud, programFolder(), root, &start);
    const std::string team = root + "/real/同步目录/Team";
    const auto limit = start + std::chrono::minutes(10);
    bool served = false;
    while (handed && Clock::now() < limit) {
        if (!served) served = cloud.count("downloadFile") >= files;
        if (served && filesBelow(team) >= files) {
            run.seconds = secondsSince(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.cpuSeconds = processCpuSeconds(root + "/engine/qorworksync");
    synctl({"exit"});
    return run;
}

// Group 100 ("Team") of user 1 with `files` small files spread over `folders` folders.
void seedTree(devcloud::testing::DevCloud& cloud, int files, int folders) {
    cloud.seed(R"({"users": [{"id": 1, "name": "Bench", "sid": "sid-bench"}],
                   "groups": [{"id": 100, "name": "Team", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}]})");
    std::printf("seeding %d files in %d folders ...\n", files, folders);
    const auto seedStart = Clock::now();
    for (int first = 0; first < files; first += 500) {
        Json::Value seed(Json::objectValue);
        Json::Value& list = seed["files"] = Json::Value(Json::arrayValue);
        for (int i = first; i < std::min(files, first + 500); ++i) {
            Json::Value file(Json::objectValue);
            file["group"] = 100;
            file["path"] = "folder" + std::to_string(i % folders) + "/file" + std::to_string(i) + ".txt";
            file["content"] = "small file number " + std::to_string(i) + "\n";
            list.append(file);
        }
        cloud.seed(Json::FastWriter().write(seed));
    }
    std::printf("seeded in %.1f s\n", secondsSince(seedStart));
    cloud.exportCaBundle();
}

// The first minute after a sync: the engine's CPU, its peak and its RSS at the end.
struct Minute {
    double cpu = 0;
    double peakMib = 0;
    double endMib = 0;
};

struct ScaleRun {
    double firstSeconds = -1;  // negative: not done in time
    double firstCpu = 0;
    double firstPeakMib = 0;  // peak RSS up to the end of the first sync
    Minute afterFirst;
    double idleCpu = 0;        // CPU seconds over kIdleWindow with nothing changed
    double idleMib = 0;
    double fullSeconds = -1;   // a full sync with nothing changed
    double fullCpu = 0;
    double fullPeakMib = 0;
    Minute afterFull;
    int64_t fullPages = 0;     // listing pages that full sync asked for
    int64_t fullDownloads = 0;
    double peakMib = 0;        // peak RSS over the whole run
};

constexpr double kIdleWindow = 30;

// Resets the peak RSS the kernel keeps for the process.
void resetPeak(const std::filesystem::path& proc) { std::ofstream(proc / "clear_refs") << "5"; }

// The minute from now, which follows a sync: its CPU and peak (from a reset).
Minute minuteAfter(const std::filesystem::path& proc) {
    Minute minute;
    const double cpuBefore = cpuSecondsOf(proc);
    resetPeak(proc);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    minute.cpu = cpuSecondsOf(proc) - cpuBefore;
    minute.peakMib = statusMib(proc, "VmHWM");
    minute.endMib = statusMib(proc, "VmRSS");
    return minute;
}

// The engine program found in `bin` through every scale step on group 100 below `root`.
ScaleRun scaleRun(devcloud::testing::DevCloud& cloud, const std::string& bin, const std::string& root, int files) {
    ScaleRun run;
    Clock::time_point start;
    const bool handed = startEngine(cloud, bin, root, &start);
    const std::string engine = root + "/engine";
    const std::string team = root + "/real/同步目录/Team";
    const std::filesystem::path proc = processFolder(engine + "/qorworksync");
    const auto limit = start + std::chrono::minutes(30);
    bool served = false;
    while (handed && !proc.empty() && Clock::now() < limit) {
        // Walking the tree costs the machine too: only once everything was served.
        if (!served) served = cloud.count("downloadFile") >= files;
        if (served && filesBelow(team) >= files) {
            run.firstSeconds = secondsSince(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(served ? 250 : 100));
    }
    if (run.firstSeconds < 0) {
        synctl({"exit"});
        return run;
    }
    run.firstCpu = cpuSecondsOf(proc);
    run.firstPeakMib = statusMib(proc, "VmHWM");
    run.peakMib = run.firstPeakMib;
    std::printf("  first sync done in %.1f s (pid %s); the minute after it\n", run.firstSeconds,
                proc.filename().c_str());
    std::fflush(stdout);
    // The rounds after the first sync take the watcher's reports of the engine's own writes.
    run.afterFirst = minuteAfter(proc);
    run.peakMib = std::max(run.peakMib, run.afterFirst.peakMib);
    std::printf("  idle window of %.0f s begins\n", kIdleWindow);
    std::fflush(stdout);
    const double idleBefore = cpuSecondsOf(proc);
    resetPeak(proc);
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleWindow));
    run.idleCpu = cpuSecondsOf(proc) - idleBefore;
    run.idleMib = statusMib(proc, "VmRSS");
    run.peakMib = std::max(run.peakMib, statusMib(proc, "VmHWM"));

    // Off and on again: the new sync thread begins with a full sync of every group; its
    // end is the feed request of the round after it.
    resetPeak(proc);
    if (synctl({"set-sync", "0"})) {
        cloud.counters(true);
        std::printf("  no-change full sync begins\n");
        std::fflush(stdout);
        const double cpuBefore = cpuSecondsOf(proc);
        const auto fullStart = Clock::now();
        bool on = synctl({"set-sync", "1"});
        while (on && Clock::now() < fullStart + std::chrono::minutes(10)) {
            if (cloud.count("getGroupEvents") > 0) {
                run.fullSeconds = secondsSince(fullStart);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        run.fullCpu = cpuSecondsOf(proc) - cpuBefore;
        run.fullPeakMib = statusMib(proc, "VmHWM");
        run.fullPages = cloud.count("listFiles");
        run.fullDownloads = cloud.count("downloadFile");
        if (run.fullSeconds > 0) {
            std::printf("  no-change full sync done in %.1f s; the minute after it\n", run.fullSeconds);
            std::fflush(stdout);
            run.afterFull = minuteAfter(proc);
        }
    }
    run.peakMib = std::max({run.peakMib, run.fullPeakMib, run.afterFull.peakMib});
    synctl({"exit"});
    for (int i = 0; i < 200 && !processFolder(engine + "/qorworksync").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return run;
}

int scaleBench(int files, int folders) {
    qor::testing::ScopedTestEnv env;
    devcloud::testing::DevCloud cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "devcloud: %s\n", cloud.error().c_str());
        return 1;
    }
    seedTree(cloud, files, folders);
    std::vector<std::pair<std::string, std::string>> engines;
    if (const char* baseline = std::getenv("QOR_BENCH_BASELINE")) engines.emplace_back("baseline", baseline);
    engines.emplace_back("this build", programFolder());
    std::vector<ScaleRun> runs;
    double load[3] = {};
    for (const auto& [name, bin] : engines) {
        std::printf("%s: %s/qorworksync ...\n", name.c_str(), bin.c_str());
        std::fflush(stdout);
        runs.push_back(scaleRun(cloud, bin, env.root() + "/" + std::to_string(runs.size()), files));
        double now[3] = {};
        getloadavg(now, 3);
        for (int i = 0; i < 3; ++i) load[i] = std::max(load[i], now[i]);
    }

    std::printf("\nreal engine program, %d files in %d folders; highest load average %.2f %.2f %.2f\n", files,
                folders, load[0], load[1], load[2]);
    std::printf("%-46s", "");
    for (const auto& engine : engines) std::printf(" %12s", engine.first.c_str());
    if (runs.size() == 2) std::printf(" %8s", "ratio");
    std::printf("\n");
    auto row = [&](const char* label, double ScaleRun::*field, const char* format) {
        std::printf("%-46s", label);
        for (const ScaleRun& run : runs) std::printf(format, run.*field);
        if (runs.size() == 2 && runs[0].*field != 0) std::printf(" %7.2fx", runs[1].*field / runs[0].*field);
        std::printf("\n");
    };
    auto minuteRows = [&](const char* what, Minute ScaleRun::*minute) {
        std::printf("%-46s", (std::string("minute after ") + what + ", CPU seconds").c_str());
        for (const ScaleRun& run : runs) std::printf(" %12.2f", (run.*minute).cpu);
        std::printf("\n%-46s", (std::string("minute after ") + what + ", peak RSS MiB").c_str());
        for (const ScaleRun& run : runs) std::printf(" %12.1f", (run.*minute).peakMib);
        std::printf("\n%-46s", (std::string("minute after ") + what + ", RSS at its end MiB").c_str());
        for (const ScaleRun& run : runs) std::printf(" %12.1f", (run.*minute).endMib);
        std::printf("\n");
    };
    row("first sync, seconds", &ScaleRun::firstSeconds, " %12.1f");
    row("first sync, engine CPU seconds", &ScaleRun::firstCpu, " %12.1f");
    row("first sync, peak RSS MiB", &ScaleRun::firstPeakMib, " %12.1f");
    minuteRows("the first sync", &ScaleRun::afterFirst);
    row("idle CPU seconds over the 30 s after that", &ScaleRun::idleCpu, " %12.2f");
    row("RSS at the end of those 30 s, MiB", &ScaleRun::idleMib, " %12.1f");
    row("no-change full sync, seconds", &ScaleRun::fullSeconds, " %12.2f");
    row("no-change full sync, engine CPU seconds", &ScaleRun::fullCpu, " %12.2f");
    row("no-change full sync, peak RSS MiB", &ScaleRun::fullPeakMib, " %12.1f");
    minuteRows("the no-change sync", &ScaleRun::afterFull);
    row("peak RSS over the run, MiB", &ScaleRun::peakMib, " %12.1f");
    std::printf("%-46s", "no-change full sync, listing pages/downloads");
    for (const ScaleRun& run : runs) {
        std::printf(" %12s", (std::to_string(run.fullPages) + "/" + std::to_string(run.fullDownloads)).c_str());
    }
    std::printf("\n");
    const bool done = std::all_of(runs.begin(), runs.end(), [](const ScaleRun& run) {
        return run.firstSeconds > 0 && run.fullSeconds > 0;
    });
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "scale") {
        return scaleBench(argc > 2 ? std::atoi(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 200);
    }
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int folders = argc > 2 ? std::atoi(argv[2]) : 20;
    qor::testing::ScopedTestEnv env;
    devcloud::testing::DevCloud::Options options;
    options.http = argc > 3 && std::string(argv[3]) == "http";
    devcloud::testing::DevCloud cloud(options);
    if (!cloud.start()) {
        std::fprintf(stderr, "devcloud: %s\n", cloud.error().c_str());
        return 1;
    }
    seedTree(cloud, files, folders);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // devcloud's CPU while one client runs: the server's share of each client's time.
    const std::filesystem::path server = "/proc/" + std::to_string(cloud.pid());
    auto serverCpuSeconds = [&server] { return cpuSecondsOf(server); };
    // The plain client runs before and after each engine: file creation on a busy file
    // system slows whichever runs later, so each engine is compared with the mean of the
    // two runs around it.
    PlainClient plain(cloud.url(), cloud.caPath());
    double plainCpu = 0;
    double plainServerCpu = 0;
    auto plainRun = [&](const std::string& name, int* count) {
        const std::string folder = env.root() + "/" + name;
        std::filesystem::create_directories(folder);
        const double cpu = threadCpuSeconds();
        const double serverBefore = serverCpuSeconds();
        const auto start = Clock::now();
        *count = plain.syncInto(folder, 0, "");
        const double seconds = secondsSince(start);
        plainCpu = threadCpuSeconds() - cpu;
        plainServerCpu = serverCpuSeconds() - serverBefore;
        return seconds;
    };
    int plainFiles = 0;
    const double plainBefore = plainRun("plain1", &plainFiles);

    synctest::TestHost host;
    host.connection.setBaseUrls(cloud.url());
    qorsync::CloudConnection::initialize();
    host.settings.sessionId = kSid;
    host.settings.dataRoot = qor::u16(env.root() + "/data");
    host.settings.groups = {kGroup};
    const std::string team = env.root() + "/data/Team";
    std::filesystem::create_directories(team);
    const long rssBefore = peakRssKb();
    auto fullSync = [&] {
        SyncController controller(host, kGroup, qor::u16(team));
        if (const int rc = controller.checkGroupId()) return rc;
        AppSyncContext context(host);
        return controller.sync(&context);
    };
    const double engineServerBefore = serverCpuSeconds();
    const auto engineStart = Clock::now();
    const int first = fullSync();
    const double engineSeconds = secondsSince(engineStart);
    const double engineServerCpu = serverCpuSeconds() - engineServerBefore;
    const long rssAfter = peakRssKb();
    cloud.counters(true);
    const auto secondStart = Clock::now();
    const int second = fullSync();
    const double secondSeconds = secondsSince(secondStart);
    const auto counters = cloud.counters();
    const double plainAfter = plainRun("plain2", &plainFiles);
    const double plainSeconds = (plainBefore + plainAfter) / 2;
    const auto downloads = counters.count("downloadFile") ? counters.at("downloadFile") : 0;
    const double plainAfterCpu = plainCpu;
    const double plainAfterServerCpu = plainServerCpu;
    const double realServerBefore = serverCpuSeconds();
    const EngineRun real = realEngineSync(cloud, env.root(), files);
    const double realServerCpu = serverCpuSeconds() - realServerBefore;
    const double plainLast = plainRun("plain3", &plainFiles);
    const double plainAroundReal = (plainAfter + plainLast) / 2;

    double load[3] = {};
    getloadavg(load, 3);
    std::printf("\nload average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    // "server CPU s": devcloud's while that client ran.
    std::printf("%-44s %10s %12s %10s %14s\n", "", "seconds", "files/s", "CPU s", "server CPU s");
    std::printf("%-44s %10.2f %12.0f\n", "plain libcurl, before the engine", plainBefore, plainFiles / plainBefore);
    std::printf("%-44s %10.2f %12.0f %10.2f %14.2f\n", "plain libcurl, after the engine", plainAfter,
                plainFiles / plainAfter, plainAfterCpu, plainAfterServerCpu);
    std::printf("%-44s %10.2f %12.0f %10s %14.2f   (result %d)\n", "engine full sync, in this process",
                engineSeconds, files / engineSeconds, "", engineServerCpu, first);
    std::printf("%-44s %10.2f %12.0f %10.2f %14.2f\n", "plain libcurl, after the real engine", plainLast,
                plainFiles / plainLast, plainCpu, plainServerCpu);
    if (real.seconds > 0) {
        std::printf("%-44s %10.2f %12.0f %10.2f %14.2f\n", "real engine program (COM, watcher, notices)",
                    real.seconds, files / real.seconds, real.cpuSeconds, realServerCpu);
    } else {
        std::printf("%-44s %10s\n", "real engine program (COM, watcher, notices)", "not done");
    }
    std::printf("%-44s %10.2f %12s   (result %d, %lld downloads)\n", "engine second sync, no change",
                secondSeconds, "-", second, static_cast<long long>(downloads));
    std::printf("engine/plain time: in this process %.2fx (mean of the runs around it)", engineSeconds / plainSeconds);
    if (real.seconds > 0) std::printf("; real engine program %.2fx", real.seconds / plainAroundReal);
    std::printf("\npeak memory of this process: %ld KiB (%ld KiB before the sync)\n", rssAfter, rssBefore);

    // Incremental rounds with no change: the first after a full sync takes the events of
    // the cursor's second once more; the later ones only ask the feed.
    auto incremental = [&] {
        SyncController controller(host, kGroup, qor::u16(team));
        if (const int rc = controller.checkGroupId()) return rc;
        AppSyncContext context(host);
        return controller.sync_down_incremental(&context, false);
    };
    auto timed = [](auto&& work, int* rc) {
        const auto start = Clock::now();
        *rc = work();
        return secondsSince(start) * 1000;
    };
    int rc = 0;
    const double firstRound = timed(incremental, &rc);
    std::vector<double> rounds;
    for (int i = 0; i < 20 && rc == 0; ++i) rounds.push_back(timed(incremental, &rc));
    std::sort(rounds.begin(), rounds.end());
    std::printf("\n%-44s %10s\n", "", "ms");
    std::printf("%-44s %10.1f\n", "engine full sync, no change", secondSeconds * 1000);
    std::printf("%-44s %10.1f\n", "first incremental round after it", firstRound);
    if (!rounds.empty()) {
        std::printf("%-44s %10.1f   (min %.1f, max %.1f over %zu)\n", "incremental round, no change (median)",
                    rounds[rounds.size() / 2], rounds.front(), rounds.back(), rounds.size());
    }

    // Two machines: the users' engines on group 200, one edit at a time.
    cloud.seed(R"({"users": [{"id": 2, "name": "Other", "sid": "sid-other"}],
                   "groups": [{"id": 200, "name": "Edits", "corpid": 7,
                               "members": [{"id": 1, "role": "owner"}, {"id": 2, "role": "member"}]}],
                   "files": [{"group": 200, "path": "notes.txt", "content": "first"}]})");
    synctest::TestHost other;
    other.connection.setBaseUrls(cloud.url());
    other.settings = host.settings;
    other.settings.sessionId = "sid-other";
    other.settings.dataRoot = qor::u16(env.root() + "/other");
    other.settings.groups = {200};
    host.settings.groups = {kGroup, 200};
    const std::string mine = env.root() + "/data/Edits";
    const std::string theirs = env.root() + "/other/Edits";
    std::filesystem::create_directories(mine);
    std::filesystem::create_directories(theirs);
    auto groupSync = [](synctest::TestHost& on, const std::string& folder, bool full) {
        SyncController controller(on, 200, qor::u16(folder));
        if (const int rc = controller.checkGroupId()) return rc;
        AppSyncContext context(on);
        return full ? controller.sync(&context) : controller.sync_down_incremental(&context, false);
    };
    rc = groupSync(host, mine, true) | groupSync(other, theirs, true);
    double upload = 0, arrival = 0;
    const int edits = 10;
    for (int i = 0; i < edits && rc == 0; ++i) {
        const std::string bytes = "edit number " + std::to_string(i) + "\n";
        std::ofstream(mine + "/notes.txt", std::ios::binary | std::ios::trunc) << bytes;
        const auto start = Clock::now();
        AppSyncContext context(host);
        processLocalChanges(host, {{qor::unixSecondsNow(), 3, u"Edits/notes.txt"}}, context);
        upload += secondsSince(start);
        std::string onServer;
        if (!cloud.content(200, "notes.txt", &onServer) || onServer != bytes) rc = 1;
        const auto down = Clock::now();
        rc = rc ? rc : groupSync(other, theirs, false);
        arrival += secondsSince(down);
        std::ifstream in(theirs + "/notes.txt", std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (got != bytes) rc = 1;
    }
    std::printf("%-44s %10.1f\n", "one local edit reaches devcloud (mean)", upload / edits * 1000);
    std::printf("%-44s %10.1f\n", "... and the other engine's folder (mean)", (upload + arrival) / edits * 1000);
    std::printf("(the sync thread adds its cadence: changes settle 4 s, rounds every interval >= 5 s)\n");
    qorsync::CloudConnection::cleanup();
    return first == 0 && second == 0 && rc == 0 && real.seconds > 0 ? 0 : 1;
}
