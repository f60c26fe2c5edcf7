// Test in-process server library: serves CLSID_TestInproc.

#include <atomic>

#include "platform/com/com.h"
#include "platform/com/tests/test_service.h"
#include "platform/folders/folders.h"

using namespace qor;
using namespace qor::comtest;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_TestInproc) return CLASS_E_CLASSNOTAVAILABLE;
    // adopt takes over the reference the new factory starts with, so when this ComPtr goes the
    // caller keeps just what QueryInterface gave it, and a refused iid leaves no factory behind.
    ComPtr<TestFactory> factory = ComPtr<TestFactory>::adopt(new TestFactory);
    return factory->QueryInterface(iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    // S_FALSE is also a success code, so a caller must compare with S_OK.
    return TestService::live.load() == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    // An address inside this library picks out its own path, not the host program's.
    const std::u16string path = modulePathU16(reinterpret_cast<const void*>(&DllRegisterServer));
    if (path.empty()) return SELFREG_E_CLASS;
    return registerInprocServer(CLSID_TestInproc, u"Test in-process service", path, u"Apartment");
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() { return unregisterClass(CLSID_TestInproc); }

}  // extern "C"
