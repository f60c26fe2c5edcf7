// Crash points: armed hits end the process with _exit().

#include "platform/fs/crash_point.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace qor {

namespace {

struct CrashPoints {
    std::mutex mutex;
    std::map<std::string, int> armed;  // name -> hits left until the exit
    std::map<std::string, std::function<void()>> hooks;
};

// Allocated once and never deleted, so points hit during static destruction still find a live
// mutex and maps. The first call creates it, which lets the environment initializer below use it
// during static initialization.
CrashPoints& points() {
    static CrashPoints* p = new CrashPoints;
    return *p;
}

std::atomic<bool> g_active{false};

// QOR_CRASH_POINT="name" or "name:N" arms a point for the whole process.
const bool g_armedFromEnvironment = [] {
    const char* armed = std::getenv("QOR_CRASH_POINT");
    if (!armed || !*armed) return false;
    std::string text = armed;
    int hit = 1;
    // "swap:3" gives the name "swap" and hit 3. A count that is not a positive number, as in
    // "swap:x", becomes 1.
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        hit = std::atoi(text.c_str() + colon + 1);
        text.resize(colon);
    }
    armCrashPoint(text, hit > 0 ? hit : 1);
    return true;
}();

void updateActive(const CrashPoints& p) {
    g_active.store(!p.armed.empty() || !p.hooks.empty(), std::memory_order_relaxed);
}

}  // namespace

void crashPoint(const char* name) {
    // Without this early return every hit would take the mutex.
    if (!g_active.load(std::memory_order_relaxed)) return;
    std::function<void()> hook;
    {
        CrashPoints& p = points();
        std::lock_guard<std::mutex> lock(p.mutex);
        auto armed = p.armed.find(name);
        // Armed with 3, the count goes 2, 1, 0 and the third hit exits. This comes before the hook
        // lookup, so a final hit never runs a hook.
        if (armed != p.armed.end() && --armed->second <= 0) ::_exit(kCrashPointExitCode);
        auto found = p.hooks.find(name);
        if (found != p.hooks.end()) hook = found->second;
    }
    // Called on a copy after the lock is released, so a hook may hit other points or change its
    // own registration without deadlock.
    if (hook) hook();
}

void armCrashPoint(const std::string& name, int hit) {
    CrashPoints& p = points();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.armed[name] = hit;
    updateActive(p);
}

void setCrashPointHook(const std::string& name, std::function<void()> callback) {
    CrashPoints& p = points();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (callback) p.hooks[name] = std::move(callback);
    else p.hooks.erase(name);
    updateActive(p);
}

void clearCrashPoints() {
    CrashPoints& p = points();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.armed.clear();
    p.hooks.clear();
    updateActive(p);
}

}  // namespace qor
