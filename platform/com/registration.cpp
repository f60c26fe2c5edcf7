/*
 * Registers COM classes under the ClassesRoot hive, looks them up again, and loads in-process
 * server libraries to create their objects. The register functions and the lookups build the same
 * key paths, so a path changed on one side must change on the other. Creating an object goes from
 * class id to library path, to a loaded handle, to the library's class object, which makes the
 * instance. Handles opened on that path stay in one process-wide table guarded by a mutex, and
 * CoFreeUnusedLibraries closes the idle ones. Running a library's own registration exports
 * bypasses that table.
 */
#include <dlfcn.h>

#include <map>
#include <mutex>

#include "platform/com/class_store.h"
#include "platform/com/com.h"
#include "platform/com/server_registration.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace qor {

namespace {

constexpr reg::Hive kRoot = reg::Hive::ClassesRoot;

// Every commit failure becomes REGDB_E_WRITEREGDB, so the registry's own code is lost here;
// fromRegistry() is the path that keeps it.
HRESULT commit(const reg::Batch& batch) {
    return batch.commit() == reg::kErrorSuccess ? S_OK : REGDB_E_WRITEREGDB;
}

// Any failed read, not only a missing key, is reported as REGDB_E_CLASSNOTREG.
HRESULT readDefault(const std::u16string& key, std::u16string* text) {
    return reg::getString(kRoot, key, u"", text) == reg::kErrorSuccess ? S_OK : REGDB_E_CLASSNOTREG;
}

// Libraries stay loaded (one handle per path) until CoFreeUnusedLibraries finds them idle.
struct Libraries {
    std::mutex mutex;
    // Keyed by the exact path text: two spellings of one file get two entries, each with its own
    // dlopen reference to close.
    std::map<std::string, void*> handles;
};

Libraries& libraries() {
    static Libraries* instance = new Libraries;  // used by threads that may outlive main
    return *instance;
}

// Null when the library has no such export, so callers test the result before calling it.
template <class Fn>
Fn symbol(void* handle, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

// Loads `path` once for the process. CO_E_DLLNOTFOUND when it does not load.
HRESULT loadLibrary(const std::string& path, void** handle) {
    Libraries& libs = libraries();
    std::lock_guard<std::mutex> lock(libs.mutex);
    auto found = libs.handles.find(path);
    if (found == libs.handles.end()) {
        // RTLD_NOW makes unresolved symbols fail here instead of in a later call. RTLD_LOCAL keeps
        // one server's exports from satisfying another's, as they all use the same names.
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // A failed load is not stored, so the next request tries again.
        if (!h) return CO_E_DLLNOTFOUND;
        found = libs.handles.emplace(path, h).first;
    }
    *handle = found->second;
    return S_OK;
}

// Holds its own dlopen reference just for the call. If the library is also in the table, the
// dlclose below drops this reference alone and the library stays loaded.
HRESULT callServerExport(const std::string& path, const char* name) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return CO_E_DLLNOTFOUND;
    const auto fn = symbol<DllRegisterServerFn>(handle, name);
    const HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
    ::dlclose(handle);
    return hr;
}

HRESULT fromRegistry(int rc) { return hresultFromWin32(static_cast<uint32_t>(rc)); }

}  // namespace

std::u16string classKey(const CLSID& clsid) { return u"CLSID\\" + guidToString(clsid); }

// Only builds the list; writeRegistryTexts() can store it. The texts are copied, so the views need
// not outlive the call. An empty threading model still yields an entry, whereas
// registerInprocServer() leaves it out.
std::vector<RegistryText> inprocServerValues(const CLSID& clsid, std::u16string_view description,
                                             std::u16string_view libraryPath,
                                             std::u16string_view threadingModel) {
    const std::u16string key = classKey(clsid);
    const std::u16string server = key + u"\\InprocServer32";
    return {
        {kRoot, key, u"", std::u16string(description)},
        {kRoot, server, u"", std::u16string(libraryPath)},
        {kRoot, server, u"ThreadingModel", std::u16string(threadingModel)},
    };
}

// Writes one value at a time and stops at the first failure; values already written stay.
HRESULT writeRegistryTexts(const std::vector<RegistryText>& values) {
    for (const RegistryText& v : values) {
        if (const int rc = reg::setString(v.hive, v.key, v.name, v.text); rc != reg::kErrorSuccess) {
            return fromRegistry(rc);
        }
    }
    return S_OK;
}

HRESULT deleteRegistryKeys(const std::vector<RegistryKey>& keys) {
    for (const RegistryKey& key : keys) {
        if (const int rc = reg::deleteTree(key.hive, key.path); rc != reg::kErrorSuccess) return fromRegistry(rc);
    }
    return S_OK;
}

// The reverse of registerProgId(): "Demo.Object" is looked up at "Demo.Object\CLSID" and the text
// found there is parsed. A missing entry and a malformed id give the same CO_E_CLASSSTRING.
HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* clsid) {
    if (!clsid) return E_POINTER;
    std::u16string text;
    if (progId.empty() || FAILED(readDefault(std::u16string(progId) + u"\\CLSID", &text))) {
        return CO_E_CLASSSTRING;
    }
    return parseGuid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT registerLocalServer(const CLSID& clsid, std::u16string_view description,
                            std::u16string_view programPath) {
    const std::u16string key = classKey(clsid);
    reg::Batch batch;
    batch.setValue(kRoot, key, u"", reg::makeStringValue(description));
    batch.setValue(kRoot, key + u"\\LocalServer32", u"", reg::makeStringValue(programPath));
    return commit(batch);
}

HRESULT registerInprocServer(const CLSID& clsid, std::u16string_view description,
                             std::u16string_view libraryPath, std::u16string_view threadingModel) {
    const std::u16string key = classKey(clsid);
    reg::Batch batch;
    batch.setValue(kRoot, key, u"", reg::makeStringValue(description));
    batch.setValue(kRoot, key + u"\\InprocServer32", u"", reg::makeStringValue(libraryPath));
    if (!threadingModel.empty()) {
        batch.setValue(kRoot, key + u"\\InprocServer32", u"ThreadingModel",
                       reg::makeStringValue(threadingModel));
    }
    return commit(batch);
}

// Links both ways, from the ProgID to the class and back; CLSIDFromProgID() reads only the first
// link.
HRESULT registerProgId(std::u16string_view progId, const CLSID& clsid) {
    if (progId.empty()) return E_INVALIDARG;
    reg::Batch batch;
    batch.setValue(kRoot, std::u16string(progId) + u"\\CLSID", u"",
                   reg::makeStringValue(guidToString(clsid)));
    batch.setValue(kRoot, classKey(clsid) + u"\\ProgID", u"", reg::makeStringValue(progId));
    return commit(batch);
}

HRESULT unregisterClass(const CLSID& clsid, std::u16string_view progId) {
    reg::Batch batch;
    batch.deleteTree(kRoot, classKey(clsid));
    // An empty ProgID is skipped so that no tree delete is queued with an empty path. Nothing
    // checks that the ProgID belongs to this class; the caller must pass the matching one.
    if (!progId.empty()) batch.deleteTree(kRoot, progId);
    return commit(batch);
}

HRESULT registerServerLibrary(const std::string& path) {
    return callServerExport(path, "DllRegisterServer");
}

HRESULT unregisterServerLibrary(const std::string& path) {
    return callServerExport(path, "DllUnregisterServer");
}

void CoFreeUnusedLibraries() {
    Libraries& libs = libraries();
    std::lock_guard<std::mutex> lock(libs.mutex);
    // The exports run with the mutex held, so a DllCanUnloadNow must not create in-process
    // objects, which would lock it again. A server answering from a ModuleCount of 1 gives S_FALSE
    // and stays; at 0 it gives S_OK and is closed. A library without the export is never unloaded
    // here.
    for (auto it = libs.handles.begin(); it != libs.handles.end();) {
        const auto canUnload = symbol<DllCanUnloadNowFn>(it->second, "DllCanUnloadNow");
        if (canUnload && canUnload() == S_OK) {
            ::dlclose(it->second);
            // erase() returns the next entry; advancing the erased iterator would be invalid.
            it = libs.handles.erase(it);
        } else {
            ++it;
        }
    }
}

namespace classes {

HRESULT localServerPath(const CLSID& clsid, std::string* path) {
    std::u16string text;
    const HRESULT hr = readDefault(classKey(clsid) + u"\\LocalServer32", &text);
    if (FAILED(hr) || text.empty()) return REGDB_E_CLASSNOTREG;
    *path = u8(text);
    return S_OK;
}

// Failures before the final CreateInstance call leave *out untouched, so callers must check the
// result before reading it.
HRESULT createInprocInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out) {
    std::u16string path;
    if (FAILED(readDefault(classKey(clsid) + u"\\InprocServer32", &path)) || path.empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    void* handle = nullptr;
    HRESULT hr = loadLibrary(u8(path), &handle);
    if (FAILED(hr)) return hr;
    const auto getClassObject = symbol<DllGetClassObjectFn>(handle, "DllGetClassObject");
    if (!getClassObject) return CO_E_ERRORINDLL;
    ComPtr<IClassFactory> factory;
    hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.put()));
    if (FAILED(hr)) return hr;
    // Guards against a library that reports success but hands back no class object.
    if (!factory) return E_UNEXPECTED;
    return factory->CreateInstance(outer, iid, out);
}

}  // namespace classes
}  // namespace qor
