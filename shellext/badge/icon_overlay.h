#pragma once
// The overlay-icon handler: four overlay identifiers, one per sync state, served by one
// class parameterised by its overlay index (= the state code). Membership comes from
// the engine's sync-state map, read without the engine; the library never talks to it.
//
// Apartment-threaded: each object is called on the thread that created it. Reference
// counts and the module object count are atomic.

#include <cstdint>
#include <string>

#include "platform/com/object.h"
#include "platform/shell/shell_ext.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"

namespace qorbadge {

// The four overlays, in the order DllGetClassObject compares their class ids.
struct OverlayEntry {
    qor::CLSID clsid;
    const char16_t* identifierName;  // the registry key name: 17 blanks, then the name
    int priority;
};
constexpr int kOverlayCount = 4;
extern const OverlayEntry kOverlays[kOverlayCount];  // indexed by overlay index

// The library's count of live factories, overlay objects and server locks;
// DllCanUnloadNow asks it. Overlay objects count too: the library must stay loaded while
// the file manager holds one.
qor::ModuleCount& moduleObjectCount();

// GetPriority's answer for an overlay index: 0 -> 0, 1 -> 2, 2 -> 1, 3 -> 3, else 4.
int overlayPriority(int index);

class IconOverlay final : public qor::ComObject<qor::IShellIconOverlayIdentifier> {
public:
    // Opens (or, when no engine has, creates) the sync-state map for its whole life.
    // Counts in the module object count.
    // `modulePath` is the icon file GetOverlayInfo answers: the library's own path.
    IconOverlay(int index, std::u16string modulePath);

    qor::HRESULT QueryInterface(const qor::IID& iid, void** out) override;

    qor::HRESULT IsMemberOf(const char16_t* path, uint32_t attributes) override;
    qor::HRESULT GetOverlayInfo(char16_t* iconFile, int size, int* index, uint32_t* flags) override;
    qor::HRESULT GetPriority(int* priority) override;

private:
    ~IconOverlay() override = default;

    qor::ModuleLock alive_{moduleObjectCount()};
    int index_;
    std::u16string modulePath_;
    qorsync::SyncStateManager stateMap_;
};

// Makes the overlay objects of one overlay index for the library at a path.
using ClassFactory = qor::LibraryClassFactory<IconOverlay, int, std::u16string>;

// DllGetClassObject for the library at `modulePath`: the overlay index of clsid (OK,
// Sync, Conflict, Error compared in this order), a factory for it asked for iid.
[[nodiscard]] qor::HRESULT getClassObject(const qor::CLSID& clsid, const qor::IID& iid, void** out,
                                          const std::u16string& modulePath);
// DllRegisterServer / DllUnregisterServer for the library at `modulePath`.
[[nodiscard]] qor::HRESULT registerServer(const std::u16string& modulePath);
[[nodiscard]] qor::HRESULT unregisterServer();

}  // namespace qorbadge
