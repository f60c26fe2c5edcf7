#pragma once
// The engine program's entry paths: command-line dispatch, registration as the COM
// local server of "QorWork.SyncService" (with its type library), and the engine's run.

#include <optional>
#include <string_view>

#include "platform/com/comtypes.h"
#include "qorworksync/engine/sync_application.h"

enum class EngineCommand { Run, Register, Unregister };

// A switch counts only at the very beginning of the command line (more text may
// follow): "-Embedding"/"/Embedding" run the engine, "/RegServer"/"-RegServer"
// register, "/UnregServer"/"-UnregServer" unregister; anything else runs the engine.
EngineCommand parseCommandLine(std::string_view commandLine);

// Writes under HKEY_CLASSES_ROOT, each a REG_SZ default value:
//   CLSID\{EB31467F-...} = "QorWork Sync Service", its LocalServer32 = this program's
//   path, its ProgID = "QorWork.SyncService", and QorWork.SyncService\CLSID = the class
//   id; then registers the type library. Keys that cannot be written are skipped.
// Returns S_OK, SELFREG_E_CLASS when the program's path is unknown (only the class key
// is written), REGDB_E_WRITEREGDB when a key could not be written (the others are), or
// SELFREG_E_TYPELIB when the type library cannot be registered.
qor::HRESULT registerServer();
// Deletes the class and ProgID keys (missing ones are fine), then the type library's
// registration. Returns S_OK, REGDB_E_WRITEREGDB when a key could not be deleted, or
// SELFREG_E_TYPELIB when the program's path is unknown.
qor::HRESULT unregisterServer();

// HKEY_CLASSES_ROOT\keyPath[\subkey], created when missing; its default value set to
// `text` when given. False when the key or the value cannot be written.
bool setClassesRootValue(std::u16string_view keyPath, std::optional<std::u16string_view> subkey,
                         std::optional<std::u16string_view> text);

// The engine's life: single instance per user session by the named mutex
// "qor_work_sync_mutex_4238", then initialise, serve until exit, shut down. The sync
// thread runs `syncThreadBody` (none: no sync thread). The exit code: 0 after serving or
// when another engine runs; 1 when the runtime folder is refused (logged with the
// folder and why, and said on the error output) or initialisation failed.
int runEngine(const SyncApplication::SyncThreadBody& syncThreadBody);

// The program's entry: joins the arguments after the program name with blanks into the
// command line and dispatches on it. Returns the exit code: runEngine's, or for a
// registration or its removal 0, or 1 after saying on the error output why it failed
// (naming a damaged registry store).
int engineMain(int argc, char** argv, const SyncApplication::SyncThreadBody& syncThreadBody);
