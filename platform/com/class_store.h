#pragma once
// Runtime internals: class registrations read from the registry store and in-process
// server libraries.

#include <string>

#include "platform/com/comtypes.h"

namespace qor::classes {

// The "LocalServer32" program of the class. REGDB_E_CLASSNOTREG when none is registered.
[[nodiscard]] HRESULT localServerPath(const CLSID& clsid, std::string* path);

// Creates through the class's "InprocServer32" library. REGDB_E_CLASSNOTREG when none is
// registered; see CoCreateInstance for the other results.
[[nodiscard]] HRESULT createInprocInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out);

}  // namespace qor::classes
