// Overlay lookups as the file manager makes them: IsMemberOf of the real library, loaded
// through the COM runtime, against the engine's sync-state table holding 100,000 paths.
//
// What is compared: the overlay hashes the path and reads one byte of the engine's state
// table (paths whose hashes agree in the low 20 bits share that byte). Its like-for-like
// floor is the same hash and byte read in process (SyncStateManager::get). A full-key
// std::unordered_map lookup does other work (it compares the whole key and its answer is
// exact) and is shown for scale only.
//
// Every answer is checked: before timing, each path's overlay answer against its byte in
// the table (and the map's against the path's own state); after timing, the members
// counted in the timed loop against those expected for the paths visited. A wrong answer
// ends that benchmark with an error instead of a time.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/com.h"
#include "platform/folders/folders.h"
#include "platform/shell/shell_ext.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "shellext/badge/icon_overlay.h"

namespace {

using namespace qor;

constexpr size_t kPaths = 100000;

// Paths as a synced tree has them: a group folder, a few levels, a name.
const std::vector<std::u16string>& paths() {
    static const std::vector<std::u16string> all = [] {
        std::vector<std::u16string> out;
        out.reserve(kPaths);
        for (size_t i = 0; i < kPaths; ++i) {
            out.push_back(u16("/home/user/Sync/同步目录/Design Team/Projects/p" + std::to_string(i % 97) +
                              "/drafts/document-" + std::to_string(i) + ".docx"));
        }
        return out;
    }();
    return all;
}

uint8_t ownState(size_t i) { return static_cast<uint8_t>(i % 4); }

// members[i]: how many of the first i paths a lookup answers "State_OK" for.
using MemberCounts = std::vector<int64_t>;

MemberCounts countMembers(const std::function<bool(size_t)>& isMember) {
    MemberCounts counts(kPaths + 1, 0);
    for (size_t i = 0; i < kPaths; ++i) counts[i + 1] = counts[i] + (isMember(i) ? 1 : 0);
    return counts;
}

// The members a timed loop that visited paths 0, 1, ... round robin `iterations` times
// should have counted.
int64_t expectedMembers(const MemberCounts& counts, int64_t iterations) {
    const auto rounds = iterations / static_cast<int64_t>(kPaths);
    return rounds * counts[kPaths] + counts[static_cast<size_t>(iterations % static_cast<int64_t>(kPaths))];
}

// Runs `lookup` over the paths round robin and checks the members it counted.
template <typename Lookup>
void timeLookups(benchmark::State& state, const MemberCounts& expected, Lookup lookup) {
    size_t i = 0;
    int64_t members = 0;
    for (auto _ : state) {
        members += lookup(i) ? 1 : 0;
        if (++i == kPaths) i = 0;
    }
    benchmark::DoNotOptimize(members);
    if (members != expectedMembers(expected, static_cast<int64_t>(state.iterations()))) {
        state.SkipWithError("the timed lookups gave other answers than the check");
    }
    state.SetItemsProcessed(state.iterations());
}

// The engine's table as the engine fills it, in this process's named objects.
class EngineTable {
public:
    EngineTable() {
        table_.create();
        for (size_t i = 0; i < kPaths; ++i) table_.set(paths()[i], ownState(i));
    }
    const qorsync::SyncStateManager& table() const { return table_; }
    bool isMember(size_t i) const { return table_.get(paths()[i]) == qorsync::State_OK; }
    // Paths whose byte another path (sharing its hash bits) wrote last.
    size_t sharedBytes() const {
        size_t shared = 0;
        for (size_t i = 0; i < kPaths; ++i) shared += table_.get(paths()[i]) != ownState(i) ? 1 : 0;
        return shared;
    }

private:
    testing::ScopedTestEnv env_;
    qorsync::SyncStateManager table_;
};

void BM_OverlayIsMemberOf(benchmark::State& state) {
    EngineTable engine;
    if (FAILED(CoInitialize(nullptr))) {
        state.SkipWithError("no apartment");
        return;
    }
    if (FAILED(registerServerLibrary(specialFolder(SpecialFolder::Program) + "/libqorbadge_x64.so"))) {
        state.SkipWithError("the overlay library does not register");
        CoUninitialize();
        return;
    }
    {
        ComPtr<IShellIconOverlayIdentifier> overlay;
        if (FAILED(CoCreateInstance(qorbadge::kOverlays[qorsync::State_OK].clsid, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(overlay.put())))) {
            state.SkipWithError("the overlay library does not load");
            CoUninitialize();
            return;
        }
        const auto member = [&](size_t i) { return overlay->IsMemberOf(paths()[i].c_str(), 0) == S_OK; };
        const MemberCounts expected = countMembers([&](size_t i) { return engine.isMember(i); });
        if (countMembers(member) != expected) {
            state.SkipWithError("the overlay's answers differ from the engine's table");
        } else {
            timeLookups(state, expected, member);
            state.counters["paths_sharing_a_byte"] = static_cast<double>(engine.sharedBytes());
        }
    }
    CoUninitialize();
}
BENCHMARK(BM_OverlayIsMemberOf);

void BM_StateTableGet(benchmark::State& state) {
    EngineTable engine;
    const MemberCounts expected = countMembers([&](size_t i) { return engine.isMember(i); });
    timeLookups(state, expected, [&](size_t i) { return engine.table().get(paths()[i]) == qorsync::State_OK; });
}
BENCHMARK(BM_StateTableGet);

void BM_UnorderedMapFind(benchmark::State& state) {
    std::unordered_map<std::u16string, uint8_t> states;
    for (size_t i = 0; i < kPaths; ++i) states.emplace(paths()[i], ownState(i));
    const auto member = [&](size_t i) {
        const auto found = states.find(paths()[i]);
        return found != states.end() && found->second == qorsync::State_OK;
    };
    const MemberCounts expected = countMembers([](size_t i) { return ownState(i) == qorsync::State_OK; });
    if (countMembers(member) != expected) {
        state.SkipWithError("the map's answers differ from the paths' states");
        return;
    }
    timeLookups(state, expected, member);
}
BENCHMARK(BM_UnorderedMapFind);

// Prints the runs as usual and keeps each one's time per lookup.
class LookupTimes : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred && run.iterations > 0) {
                nanoseconds_[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            }
        }
    }
    // 0 when the benchmark did not run or failed.
    double nanoseconds(const std::string& name) const {
        const auto it = nanoseconds_.find(name);
        return it == nanoseconds_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    LookupTimes times;
    benchmark::RunSpecifiedBenchmarks(&times);
    const double overlay = times.nanoseconds("BM_OverlayIsMemberOf");
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("\nload average %.2f %.2f %.2f; ns per lookup, answers checked\n", load[0], load[1], load[2]);
    const auto ratio = [&](const char* name, const char* what) {
        const double other = times.nanoseconds(name);
        if (overlay <= 0 || other <= 0) return;
        std::printf("overlay %.1f ns / %s %.1f ns = %.2fx  (%s)\n", overlay, name, other, overlay / other, what);
    };
    ratio("BM_StateTableGet", "like for like: the same hash and one-byte read in process");
    ratio("BM_UnorderedMapFind", "not like for like: a full-key lookup with an exact answer, for scale");
    benchmark::Shutdown();
    return 0;
}
