// The exports of libqorverbs_x64.so.

#include "platform/folders/folders.h"
#include "platform/shell/icon_resources.h"
#include "platform/winerr/winerr.h"
#include "shellext/verbs/context_menu.h"

using namespace qor;

namespace {

// The library's path and menu icon, kept when it is loaded (the DLL entry's part).
qorverbs::ModuleInfo& module() {
    // A function-local static, built on first use: onLoad may run before this file's other static
    // objects are initialised.
    static qorverbs::ModuleInfo info;
    return info;
}

__attribute__((constructor)) void onLoad() {
    // An address inside this library selects its own path, not that of the program that loaded it.
    // The viewer's folder and the registered path both come from it.
    module().path = modulePathU16(reinterpret_cast<const void*>(&onLoad));
    module().menuIcon = findIconResource(qorIconResources, qorverbs::kMenuIconId);
}

constexpr uint32_t kErrorModNotFound = qor::winerr::ModNotFound;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
    // Handlers keep a reference to this object, which as a static lasts beyond the call.
    return qorverbs::getClassObject(clsid, iid, out, module());
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return qorverbs::moduleObjectCount().canUnloadNow();
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    // Without a known path there is nothing to register, so it fails before any key is written.
    if (module().path.empty()) return hresultFromWin32(kErrorModNotFound);
    return qorverbs::registerServer(module().path);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() { return qorverbs::unregisterServer(); }

}  // extern "C"
