// Overlay lookups as the file manager makes them (IsMemberOf of the real library, loaded
// through the COM runtime, against a sync-state map holding 100,000 paths) against a
// plain std::unordered_map lookup of the same keys, the floor of any in-memory lookup.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/com.h"
#include "platform/folders/folders.h"
#include "platform/shell/shell_ext.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/src/maps/sync_state_manager.h"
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

void BM_OverlayIsMemberOf(benchmark::State& state) {
    testing::ScopedTestEnv env;
    SyncStateManager engine;
    engine.create();
    for (size_t i = 0; i < kPaths; ++i) engine.set(paths()[i], static_cast<uint8_t>(i % 4));
    CoInitialize(nullptr);
    registerServerLibrary(specialFolder(SpecialFolder::Program) + "/libqorbadge_x64.so");
    {
        ComPtr<IShellIconOverlayIdentifier> overlay;
        if (FAILED(CoCreateInstance(qorbadge::kOverlays[State_OK].clsid, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(overlay.put())))) {
            state.SkipWithError("the overlay library does not load");
            CoUninitialize();
            return;
        }
        size_t i = 0;
        int members = 0;
        for (auto _ : state) {
            members += overlay->IsMemberOf(paths()[i].c_str(), 0) == S_OK;
            if (++i == kPaths) i = 0;
        }
        benchmark::DoNotOptimize(members);
    }
    CoUninitialize();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OverlayIsMemberOf);

void BM_UnorderedMapFind(benchmark::State& state) {
    std::unordered_map<std::u16string, uint8_t> states;
    for (size_t i = 0; i < kPaths; ++i) states.emplace(paths()[i], static_cast<uint8_t>(i % 4));
    size_t i = 0;
    int members = 0;
    for (auto _ : state) {
        const auto found = states.find(paths()[i]);
        members += found != states.end() && found->second == State_OK;
        if (++i == kPaths) i = 0;
    }
    benchmark::DoNotOptimize(members);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapFind);

}  // namespace

BENCHMARK_MAIN();
