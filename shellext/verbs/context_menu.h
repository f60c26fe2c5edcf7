#pragma once
// The context-menu handler: one item, "查看历史版本", on a single selected file inside a
// synced group folder while the sync engine runs; choosing it starts the history viewer
// `qorversions` from the library's own folder with the file's path as its one argument.
// It reads nothing of the engine's data: it tests that a folder database lies above the
// file and that the engine's global file map exists.
//
// Apartment-threaded: each object is called on the thread that created it. Reference
// counts and the module object count are atomic.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/object.h"
#include "platform/shell/shell_ext.h"

namespace qorverbs {

constexpr qor::CLSID CLSID_ContextMenu = {
    0xC4137105, 0xF41F, 0x44D3, {0xAB, 0xDF, 0x7C, 0x68, 0xB7, 0x5E, 0x89, 0x1F}};

// The item's text and the viewer's program name.
constexpr char16_t kMenuText[] = u"查看历史版本";
constexpr char kViewerProgram[] = "qorversions";
// The menu icon's resource id.
constexpr int kMenuIconId = 4000;
// The longest selected path kept, with its NUL (UTF-16 units).
constexpr uint32_t kMaxPathUnits = 260;

// The library's count of live handlers, factories and server locks.
qor::ModuleCount& moduleObjectCount();

// True when "<folder>/.qorwork_sync/qor_sync.db" exists for some folder of the path,
// from the root down to the file's own folder ("/" and "\" both separate).
bool isInSyncFolder(const std::u16string& path);

// What the library knows of itself: its path and its icon for the menu item.
struct ModuleInfo {
    std::u16string path;
    const IconResource* menuIcon = nullptr;
};

class ContextMenu final : public qor::ComObject<qor::IShellExtInit, qor::IContextMenu> {
public:
    explicit ContextMenu(const ModuleInfo& module);  // counts in the module object count

    qor::HRESULT QueryInterface(const qor::IID& iid, void** out) override;

    qor::HRESULT Initialize(const void* folder, qor::IDataObject* data, void* progIdKey) override;
    qor::HRESULT QueryContextMenu(qor::HMENU menu, uint32_t index, uint32_t firstId, uint32_t lastId,
                                  uint32_t flags) override;
    qor::HRESULT InvokeCommand(const qor::CMINVOKECOMMANDINFO* info) override;
    qor::HRESULT GetCommandString(uintptr_t command, uint32_t type, uint32_t* reserved, char* name,
                                  uint32_t size) override;

    const std::u16string& selectedPath() const { return path_; }

private:
    ~ContextMenu() override = default;

    qor::ModuleLock alive_{moduleObjectCount()};
    const ModuleInfo& module_;
    std::u16string path_;
};

// Makes handlers that know the library through the ModuleInfo it was given.
using ContextMenuClassFactory = qor::LibraryClassFactory<ContextMenu, std::reference_wrapper<const ModuleInfo>>;

[[nodiscard]] qor::HRESULT getClassObject(const qor::CLSID& clsid, const qor::IID& iid, void** out,
                                          const ModuleInfo& module);
// DllRegisterServer for the library at `modulePath` / DllUnregisterServer.
[[nodiscard]] qor::HRESULT registerServer(const std::u16string& modulePath);
[[nodiscard]] qor::HRESULT unregisterServer();

}  // namespace qorverbs
