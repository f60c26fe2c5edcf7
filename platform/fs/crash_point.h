#pragma once
// Crash points: named places in the code where a test can end the process at once, as a
// power cut or a kill would, to check what a crash between two steps leaves behind.
//
//   QOR_CRASH_POINT("download.beforeSwap");
//
// An unarmed point costs one relaxed atomic load. An armed point calls _exit() (no
// destructors, no atexit handlers, no stdio flush) with kCrashPointExitCode. A point can
// also run a test callback instead. Points are armed in-process (armCrashPoint) or for a
// child program through the environment: QOR_CRASH_POINT="name" or "name:N" (exit at the
// Nth hit), read when the process starts.

#include <functional>
#include <string>

#define QOR_CRASH_POINT(name) ::qor::crashPoint(name)

namespace qor {

constexpr int kCrashPointExitCode = 86;

// Marks a crash point. Thread-safe.
void crashPoint(const char* name);

// Arms `name`: its `hit`-th hit from now (1 = the next) ends the process.
void armCrashPoint(const std::string& name, int hit = 1);
// Runs `callback` at every hit of `name` (in the hitting thread) instead of exiting.
void setCrashPointHook(const std::string& name, std::function<void()> callback);
// Disarms every point and removes every hook.
void clearCrashPoints();

}  // namespace qor
