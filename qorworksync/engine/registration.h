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
// is written), or SELFREG_E_TYPELIB when the type library cannot be registered.
qor::HRESULT registerServer();
// Deletes the class and ProgID keys (missing ones are fine), then the type library's
// registration. Returns S_OK, or SELFREG_E_TYPELIB when the program's path is unknown.
qor::HRESULT unregisterServer();

// HKEY_CLASSES_ROOT\keyPath[\subkey], created when missing; its default value set to
// `text` when given. False when the key cannot be created.
bool setClassesRootValue(std::u16string_view keyPath, std::optional<std::u16string_view> subkey,
                         std::optional<std::u16string_view> text);

// The engine's life: single instance per user session by the named mutex
// "qor_work_sync_mutex_4238", then initialise, serve until exit, shut down. The sync
// thread runs `syncThreadBody` (none: no sync thread).
void runEngine(const SyncApplication::SyncThreadBody& syncThreadBody);

// The program's entry: joins the arguments after the program name with blanks into the
// command line and dispatches on it. Always returns 0.
int engineMain(int argc, char** argv, const SyncApplication::SyncThreadBody& syncThreadBody);
