// The exports of libqorbadge_x64.so.

#include "platform/folders/folders.h"
#include "platform/winerr/winerr.h"
#include "shellext/badge/icon_overlay.h"

using namespace qor;

namespace {

// The library's own path, kept when it is loaded (the DLL entry's part).
std::u16string& modulePath() {
    // Built at first use, so onLoad can fill it whatever order the library's static objects are
    // set up in.
    static std::u16string path;
    return path;
}

// Runs as the library is loaded. Its own address lies inside this library, so the path found is
// the library's and not the host program's.
__attribute__((constructor)) void onLoad() { modulePath() = modulePathU16(reinterpret_cast<const void*>(&onLoad)); }

constexpr uint32_t kErrorModNotFound = qor::winerr::ModNotFound;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
    return qorbadge::getClassObject(clsid, iid, out, modulePath());
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return qorbadge::moduleObjectCount().canUnloadNow();
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    // Without a path there is nothing to write as the server file, so registration stops before
    // touching the registry.
    if (modulePath().empty()) return hresultFromWin32(kErrorModNotFound);
    return qorbadge::registerServer(modulePath());
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() { return qorbadge::unregisterServer(); }

}  // extern "C"
