#pragma once
// TestHost: a SyncHost over plain members for tests and benchmarks: settings set by the
// caller, a real cloud connection, states, bubbles and the file map recorded, a queue of
// local changes the caller fills, a stop flag with its wake-up.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/src/sync/sync_host.h"

namespace synctest {

// A host over plain members: settings, a real cloud connection, recorded states.
class TestHost : public SyncHost {
public:
    SyncSettings syncSettings() override {
        std::lock_guard<std::mutex> lock(mutex);
        return settings;
    }
    void setUserId(int64_t userId) override {
        std::lock_guard<std::mutex> lock(mutex);
        settings.userId = userId;
    }
    qorsync::CloudConnection& cloud() override { return connection; }
    void setSyncState(std::u16string_view path, uint8_t state) override {
        std::lock_guard<std::mutex> lock(mutex);
        states[std::u16string(path)] = state;
    }
    void clearSyncStates() override {
        std::lock_guard<std::mutex> lock(mutex);
        states.clear();
    }
    void publishFileMap(const std::vector<qorsync::GlobalFileMapRecord>& records) override {
        std::lock_guard<std::mutex> lock(mutex);
        fileMap = records;
    }
    bool takeSettledChanges(int64_t, int64_t, std::vector<ChangeEntry>& out) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (changes.empty()) return false;
        out = std::move(changes);
        changes.clear();
        return true;
    }
    void restartWatcher() override {}
    void addWatchIgnoredFile(const std::u16string& path) override { ignored[path] = qor::unixSecondsNow(); }
    void removeWatchIgnoredFile(const std::u16string& path) override { ignored.erase(path); }
    std::optional<int64_t> watchIgnoredTime(const std::u16string& path) override {
        const auto it = ignored.find(path);
        if (it == ignored.end()) return std::nullopt;
        return it->second;
    }
    bool stopRequested() override { return stop; }
    bool waitUnlessStopped(qor::Duration duration) override {
        return qor::clock().waitFor(wake, duration) == qor::WaitResult::Stopped || stop;
    }
    void postBubble(uint32_t message) override {
        std::lock_guard<std::mutex> lock(mutex);
        bubbles.push_back(message);
    }
    SyncMemory& memory() override { return mem; }

    std::mutex mutex;
    SyncSettings settings;
    qorsync::CloudConnection connection;
    SyncMemory mem;
    std::map<std::u16string, int64_t> ignored;
    std::map<std::u16string, uint8_t> states;
    std::vector<qorsync::GlobalFileMapRecord> fileMap;
    std::vector<ChangeEntry> changes;
    std::vector<uint32_t> bubbles;
    std::atomic<bool> stop{false};
    qor::WakeSignal wake;
};

}  // namespace synctest
