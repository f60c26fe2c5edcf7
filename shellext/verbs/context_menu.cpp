/*
 * Decides whether the menu item is offered and starts the viewer when it is chosen. Initialize
 * must come first: it keeps the path of a single selected file, or none, and QueryContextMenu and
 * InvokeCommand work from that path. The item needs two things, a folder database above the file
 * and the engine's shared map, and both are tested for existence only. getClassObject hands out
 * the factory for these handlers, while registerServer and unregisterServer write and delete the
 * same two registry keys.
 */
#include "shellext/verbs/context_menu.h"

#include <new>

#include "platform/com/server_registration.h"
#include "platform/fs/fs.h"
#include "platform/named/named.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell_exec.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/global_file_map.h"

namespace qorverbs {

using namespace qor;

namespace {

// Begins with a slash because it is appended to a folder cut off just before its separator.
constexpr char16_t kFolderDatabase[] = u"/.qorwork_sync/qor_sync.db";
constexpr char16_t kDescription[] = u"QorverbsHandler Class";
constexpr char16_t kHandlerName[] = u"QorWorkQorverbsHandler";
constexpr size_t kKeyBufferUnits = 260;

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// "%s\shellex\ContextMenuHandlers\%s" into a buffer of kKeyBufferUnits units.
HRESULT handlerKey(std::u16string_view fileType, std::u16string* key) {
    std::u16string text = std::u16string(fileType) + u"\\shellex\\ContextMenuHandlers\\" + kHandlerName;
    // ">=" keeps one unit for the NUL, so at most 259 units pass. On failure *key is left as it
    // was.
    if (text.size() >= kKeyBufferUnits) return STRSAFE_E_INSUFFICIENT_BUFFER;
    *key = std::move(text);
    return S_OK;
}

}  // namespace

ModuleCount& moduleObjectCount() {
    // One count for the whole library, made on first use; DllCanUnloadNow answers from it.
    static ModuleCount count;
    return count;
}

bool isInSyncFolder(const std::u16string& path) {
    if (path.empty()) return false;
    for (size_t i = 0; i < path.size(); ++i) {
        // For "/s/Team/a.txt" the separators at 0, 2 and 7 give the folders "", "/s" and
        // "/s/Team". The last component is not tried, so a group folder does not count as inside
        // itself, and a bare name without separators is never found.
        if (!isSeparator(path[i])) continue;
        if (fileSystem().exists(FsPath(path.substr(0, i) + kFolderDatabase))) return true;
    }
    return false;
}

// Only a reference is kept, so the ModuleInfo must outlive every handler.
ContextMenu::ContextMenu(const ModuleInfo& module) : module_(module) {}

HRESULT ContextMenu::QueryInterface(const IID& iid, void** out) {
    return answer(iid, out, {IID_IShellExtInit}, {IID_IContextMenu});
}

HRESULT ContextMenu::Initialize(const void*, IDataObject* data, void*) {
    path_.clear();  // a refused selection leaves none
    if (!data) return E_INVALIDARG;
    const FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    // On failure there is no medium to release; after success every path runs through
    // ReleaseStgMedium below.
    if (FAILED(data->GetData(format, &medium))) return E_FAIL;
    HRESULT hr = E_FAIL;
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    if (DragQueryFileW(medium.hGlobal, 0xFFFFFFFFu, nullptr, 0) == 1) {
        // A path that does not fit is refused rather than cut: a cut path names another
        // file, or none.
        const uint32_t length = DragQueryFileW(medium.hGlobal, 0, nullptr, 0);
        // The length excludes the NUL: 259 units fit, 260 do not.
        if (length > 0 && length < kMaxPathUnits) {
            // The extra unit takes the NUL that DragQueryFileW writes; the resize below drops it
            // again, so path_ holds the bare name.
            path_.assign(length + 1, u'\0');
            DragQueryFileW(medium.hGlobal, 0, path_.data(), length + 1);
            path_.resize(length);
            hr = S_OK;
        }
    }
    ReleaseStgMedium(&medium);
    return hr;
}

HRESULT ContextMenu::QueryContextMenu(HMENU menu, uint32_t index, uint32_t firstId, uint32_t,
                                      uint32_t flags) {
    // S_OK tells the caller that no ids were used. An empty path_, left by a refused selection,
    // also ends here.
    if ((flags & CMF_DEFAULTONLY) || !isInSyncFolder(path_)) return S_OK;
    {
        // The engine publishes the global file map while it runs.
        SharedMemory map;
        // Opened just to see that it exists; the scope ends before the menu is changed, so the map
        // is not held.
        if (map.openExisting(std::string_view(qorsync::kGlobalFileMapName)) != 0) return S_OK;
    }
    if (!menu) return E_INVALIDARG;
    const MENUITEMINFOW separator{MIIM_FTYPE, MFT_SEPARATOR, 0, 0, nullptr, nullptr};
    // A separator that does not go in only changes the menu's look.
    (void)menu->InsertMenuItem(index, true, separator);
    // The item takes firstId itself, so its offset is 0, the value InvokeCommand compares with.
    const MENUITEMINFOW item{MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING | MIIM_BITMAP,
                             MFT_STRING, MFS_ENABLED, firstId, kMenuText, module_.menuIcon};
    if (!menu->InsertMenuItem(index + 1, true, item)) return E_FAIL;
    (void)menu->InsertMenuItem(index + 2, true, separator);
    return 1;  // one command id used
}

HRESULT ContextMenu::InvokeCommand(const CMINVOKECOMMANDINFO* info) {
    // lpVerb holds either a pointer to a verb's name or a small number, the offset from firstId;
    // names are refused.
    if (!info || !isIntResource(info->lpVerb)) return E_FAIL;
    if (reinterpret_cast<uintptr_t>(info->lpVerb) != 0) return S_OK;
    const std::string library = u8(module_.path);
    // The cut keeps the separator: "/opt/q/libqorverbs_x64.so" gives "/opt/q/" and so
    // "/opt/q/qorversions".
    const size_t separator = library.find_last_of("/\\");
    if (separator == std::string::npos) return S_OK;
    // Started directly with the path as its one argument: no shell, no quoting.
    startDetachedProcess(library.substr(0, separator + 1) + kViewerProgram, {u8(path_)});
    return S_OK;
}

HRESULT ContextMenu::GetCommandString(uintptr_t, uint32_t, uint32_t*, char*, uint32_t) { return E_INVALIDARG; }

HRESULT getClassObject(const CLSID& clsid, const IID& iid, void** out, const ModuleInfo& module) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // *out is already null here, so a caller that ignores the result finds no stale pointer.
    if (clsid != CLSID_ContextMenu) return CLASS_E_CLASSNOTAVAILABLE;
    return answerNew(new (std::nothrow) ContextMenuClassFactory(moduleObjectCount(), std::cref(module)), iid, out);
}

HRESULT registerServer(const std::u16string& modulePath) {
    std::u16string handler;
    // Built before anything is written, so a key that is too long leaves the registry untouched.
    if (HRESULT hr = handlerKey(u"*", &handler); FAILED(hr)) return hr;
    std::vector<RegistryText> values = inprocServerValues(CLSID_ContextMenu, kDescription, modulePath, u"Apartment");
    values.push_back({reg::Hive::ClassesRoot, handler, u"", guidToString(CLSID_ContextMenu)});
    return writeRegistryTexts(values);
}

HRESULT unregisterServer() {
    std::u16string handler;
    // Must build the same key as registerServer, or the handler entry would stay behind.
    if (HRESULT hr = handlerKey(u"*", &handler); FAILED(hr)) return hr;
    return deleteRegistryKeys({{reg::Hive::ClassesRoot, classKey(CLSID_ContextMenu)}, {reg::Hive::ClassesRoot, handler}});
}

}  // namespace qorverbs
