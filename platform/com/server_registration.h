#pragma once
// Registry writes of a server's DllRegisterServer / DllUnregisterServer that go beyond
// com.h's helpers: values in several hives, written and deleted one by one so that the
// first failure ends the work and is answered as the registry's own error
// (hresultFromWin32 of its Win32 code, e.g. ERROR_FILE_NOT_FOUND for a missing key).

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/comtypes.h"
#include "platform/registry/registry.h"

namespace qor {

// A REG_SZ value: `name` empty for the key's default value.
struct RegistryText {
    reg::Hive hive;
    std::u16string key;
    std::u16string name;
    std::u16string text;
};

// A key deleted with its subkeys.
struct RegistryKey {
    reg::Hive hive;
    std::u16string path;
};

// "CLSID\{clsid}", the class's key below HKEY_CLASSES_ROOT.
std::u16string classKey(const CLSID& clsid);

// An in-process server class's values, in this order: CLSID\{clsid} = `description`;
// its InprocServer32 = `libraryPath` and its "ThreadingModel" = `threadingModel`.
std::vector<RegistryText> inprocServerValues(const CLSID& clsid, std::u16string_view description,
                                             std::u16string_view libraryPath,
                                             std::u16string_view threadingModel);

// Writes the values in order. S_OK, or the first failure's registry error.
[[nodiscard]] HRESULT writeRegistryTexts(const std::vector<RegistryText>& values);
// Deletes the keys in order; a key that is missing fails too. S_OK, or the first
// failure's registry error.
[[nodiscard]] HRESULT deleteRegistryKeys(const std::vector<RegistryKey>& keys);

}  // namespace qor
