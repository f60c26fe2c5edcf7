#pragma once
// A crash-dump handler of our own: on a fatal signal it writes one dump file and lets
// the process die of that signal.
//
// Dump file: "<folder>/<namePrefix><uuid>.dmp", the uuid (random, version 4) written in
// lower-case hex as 8-4-4-4-12. The name is fixed when the handler is installed: a
// process dies at most once. The file is plain text, in this order:
//   "QorWork crash dump"
//   "signal: <number> <name>"          e.g. "signal: 11 SIGSEGV"
//   "code: <si_code>"
//   "address: 0x<16 hex digits>"       the fault address (si_addr)
//   "pid: <pid>"
//   "backtrace:"                       one line per frame (symbolised where possible)
//   "modules:"                         /proc/self/maps as it was at the crash
//   "end"
// Only async-signal-safe calls run in the handler (open, write, read, close, raise,
// sigaction); the backtrace machinery is loaded at install time so the handler never
// allocates. On the installing thread the handler runs on an alternate stack, so a stack
// overflow of that thread is caught too.
//
// Signals: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT (an aborting C++ runtime error such as
// a pure virtual call or std::terminate), SIGSYS, SIGTRAP.

#include <string>

namespace qor {

// Installs the handler for the whole process. `folder` must exist when a crash happens;
// it is not created. Returns 0, or an errno value (EINVAL for an empty folder, or from
// sigaltstack/sigaction). Installing again replaces the dump name and folder.
[[nodiscard]] int installCrashHandler(const std::string& folder, const std::string& namePrefix);

// The dump file the installed handler would write; empty before installCrashHandler.
std::string crashDumpPath();

}  // namespace qor
