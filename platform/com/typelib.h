#pragma once
// Interface descriptions (our type libraries) and their registration, from which the
// runtime marshals calls between processes.
//
// A marshallable interface is a C++ class that derives from IUnknown (or from another
// such interface) by single, non-virtual inheritance and declares only pure virtual
// methods returning HRESULT, in the order its description lists them; methods of a
// base interface other than IUnknown are listed first. Each method takes at most five
// parameters, of the kinds below. The runtime builds proxies and calls stubs from the
// description alone, through the object's virtual table (x86-64 System V calling
// convention: every parameter is one integer register), so a description that does not
// match the C++ declaration calls the wrong method: keep them side by side.
//
// Registry form (HKEY_CLASSES_ROOT of the registry store):
//   TypeLib\{LIBID}\<major>.<minor>            default: the library's name
//   Interface\{IID}                            default: the interface's name
//                                              "Methods" (REG_MULTI_SZ): one entry per
//                                              method, e.g. "GetSyncState(in bstr,out int32)"
//   Interface\{IID}\TypeLib                    default: "{LIBID}", "Version": "<major>.<minor>"
// An interface can be marshalled only while both its Interface key and the TypeLib key
// it names exist.
//
// Results are HRESULTs; nothing throws.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/comtypes.h"

namespace qor {

enum class ParamKind : uint8_t {
    InBstr,         // BSTR                    text "in bstr"
    OutBstr,        // BSTR*                   "out bstr"
    InInt32,        // int32_t / uint32_t      "in int32"
    OutInt32,       // int32_t* / uint32_t*    "out int32"
    InInt64,        // int64_t / uint64_t      "in int64"
    OutInt64,       // int64_t* / uint64_t*    "out int64"
    InInterface,    // I* (may be null)        "in iface {IID}"
    OutInterface,   // I** (null when failed)  "out iface {IID}"
};

struct ParamDesc {
    ParamKind kind = ParamKind::InInt32;
    IID iid = GUID_NULL;  // the interface kinds only
};

struct MethodDesc {
    std::string name;  // letters, digits and "_"
    std::vector<ParamDesc> params;
};

struct InterfaceDesc {
    IID iid = GUID_NULL;
    std::string name;
    std::vector<MethodDesc> methods;  // in virtual-table order after IUnknown's three
};

struct TypeLibDesc {
    GUID libid = GUID_NULL;
    std::string name;
    uint16_t majorVersion = 1;
    uint16_t minorVersion = 0;
    std::vector<InterfaceDesc> interfaces;
};

// Most methods an interface may have, and parameters a method may have.
constexpr size_t kMaxInterfaceMethods = 64;
constexpr size_t kMaxMethodParams = 5;

// One method's registry text, "Name(in bstr,out int32)", and back. Parsing answers
// E_INVALIDARG for text it cannot read (unknown kind, bad IID, too many parameters).
std::string methodToText(const MethodDesc& method);
[[nodiscard]] HRESULT methodFromText(const std::string& text, MethodDesc* method);

// Checks a description: names present, at most kMaxInterfaceMethods methods of at most
// kMaxMethodParams parameters, interface kinds with an IID, no interface described
// twice, not IUnknown or IClassFactory. S_OK or E_INVALIDARG.
[[nodiscard]] HRESULT validateTypeLib(const TypeLibDesc& lib);

// Writes the TypeLib key and every interface's keys (replacing an earlier registration
// of the same interfaces) in one registry transaction. E_INVALIDARG for an invalid
// description, TYPE_E_REGISTRYACCESS when the store cannot be written.
[[nodiscard]] HRESULT registerTypeLib(const TypeLibDesc& lib);

// Deletes the keys of every interface whose "TypeLib" names this library and the
// library's version key (and the library key when no other version remains). S_OK
// also when nothing was registered; TYPE_E_REGISTRYACCESS when the store fails.
[[nodiscard]] HRESULT unregisterTypeLib(const GUID& libid, uint16_t majorVersion, uint16_t minorVersion);

// Reads a registered interface's description. IUnknown is built in (no methods).
// REGDB_E_IIDNOTREG when the interface or its library is not registered or its entry
// cannot be read.
[[nodiscard]] HRESULT lookupInterface(const IID& iid, InterfaceDesc* desc);

}  // namespace qor
