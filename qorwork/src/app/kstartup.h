#pragma once
// The client's `main`: sub-process dispatch, crash handler, single instance, log,
// context, browser engine, start page, event loop.

#include <functional>

namespace KStartup {

// Called once the context is initialised (tools measure start-up with it).
using ReadyHook = std::function<void()>;

// Runs the client; returns the process's exit code.
int Run(int argc, char** argv, const ReadyHook& contextReady = ReadyHook());

}  // namespace KStartup
