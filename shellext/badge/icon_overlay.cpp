/*
 * Implements the overlay-icon handler behind the library's exports. getClassObject turns a class
 * id into a row number of kOverlays, and that number travels through the factory into IconOverlay,
 * where it is the sync state to match, the icon index to report and the key to the priority.
 * IsMemberOf compares it with the state map's answer for a path. Registration and removal walk the
 * same table in their own fixed order.
 */
#include "shellext/badge/icon_overlay.h"

#include <cstdio>
#include <new>

#include "platform/com/server_registration.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/winerr/winerr.h"

namespace qorbadge {

using namespace qor;

// A row's place is its overlay index and also its sync state code, so moving a row would change
// which files it claims and which icon it shows. Row 1 has priority 2 and row 2 has priority 1.
// The leading blanks are part of the registry key name.
const OverlayEntry kOverlays[kOverlayCount] = {
    {{0x814FE483, 0x029F, 0x466A, {0xB1, 0x04, 0xBF, 0xD8, 0xF7, 0xC4, 0xEE, 0x23}},
     u"                 .QorWorkSync2 (OK)", 0},
    {{0x9611BE5E, 0x9679, 0x49DC, {0xBD, 0x35, 0x0C, 0x02, 0x48, 0x35, 0x54, 0xDA}},
     u"                 .QorWorkSync3 (Sync)", 2},
    {{0x527A43E9, 0x7D29, 0x408E, {0xBF, 0x7F, 0xD9, 0x01, 0x3D, 0x2F, 0x1A, 0xB0}},
     u"                 .QorWorkSync1 (Conflict)", 1},
    {{0x80674F15, 0xD237, 0x4C35, {0xBD, 0xAC, 0x3E, 0x42, 0x6D, 0xF7, 0xAC, 0xB2}},
     u"                 .QorWorkSync0 (Error)", 3},
};

namespace {

constexpr uint32_t kErrorInsufficientBuffer = winerr::InsufficientBuffer;
constexpr uint32_t kErrorModNotFound = winerr::ModNotFound;
constexpr size_t kLongPathUnits = 1024;
// Four UTF-16 units long; the 4 in the substr calls of IsMemberOf must match it.
constexpr char16_t kLongPathPrefix[] = u"\\\\?\\";
constexpr char16_t kDescription[] = u"QorWork Sync Overlay Handler";

std::u16string identifierKey(int index) {
    return std::u16string(kShellIconOverlayIdentifiersKey) + u"\\" + kOverlays[index].identifierName;
}

// Registration and unregistration go through the overlays in this order.
constexpr int kRegistrationOrder[kOverlayCount] = {qorsync::State_Error, qorsync::State_OK, qorsync::State_Sync,
                                                   qorsync::State_Conflict};

}  // namespace

// A function-local static is built at first use, so the count exists for whichever object asks
// first.
ModuleCount& moduleObjectCount() {
    static ModuleCount count;
    return count;
}

int overlayPriority(int index) {
    return index >= 0 && index < kOverlayCount ? kOverlays[index].priority : 4;
}

// alive_ is the first member, so the object is counted before the map opens and, as members are
// destroyed in reverse, uncounted after the map member is gone.
IconOverlay::IconOverlay(int index, std::u16string modulePath)
    : index_(index), modulePath_(std::move(modulePath)) {
    stateMap_.open();
}

HRESULT IconOverlay::QueryInterface(const IID& iid, void** out) {
    return answer(iid, out, {IID_IShellIconOverlayIdentifier});
}

HRESULT IconOverlay::IsMemberOf(const char16_t* path, uint32_t) {
    if (!path) return S_FALSE;
    const std::u16string_view given(path);
    // Without short names the long form of a path is the path itself; only a "\\?\"
    // prefix differs, dropped when the path exists. So the file system is asked only
    // for prefixed paths, and every other lookup stays in memory.
    if (given.substr(0, 4) != kLongPathPrefix) return stateMap_.get(given) == index_ ? S_OK : S_FALSE;
    std::u16string lookup(given);
    std::u16string longForm;
    // The long form still has the prefix, so \\?\/data/a becomes /data/a. When no long form is
    // found, or it is too long, the lookup keeps the prefix.
    if (longPathName(given, &longForm) == 0 && longForm.size() < kLongPathUnits) {
        lookup = longForm.substr(4);
    }
    return stateMap_.get(lookup) == index_ ? S_OK : S_FALSE;
}

HRESULT IconOverlay::GetOverlayInfo(char16_t* iconFile, int size, int* index, uint32_t* flags) {
    if (!iconFile || !index || !flags) return E_POINTER;
    *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    *index = index_;
    if (size <= 0) return E_INVALIDARG;
    // As the module-path query does: copy what fits, NUL-terminated, and fail when the
    // whole path did not fit.
    const size_t capacity = static_cast<size_t>(size);
    // One unit is kept for the NUL: with size 8 a longer path gives 7 units and fails, and a path
    // of exactly 8 fails too. size is at least 1 here, so capacity - 1 does not wrap.
    const size_t copied = std::min(modulePath_.size(), capacity - 1);
    modulePath_.copy(iconFile, copied);
    iconFile[copied] = 0;
    if (modulePath_.empty() || modulePath_.size() >= capacity) {
        std::fprintf(stderr, "IsOK? %d with path %s, index %d\n", 0, u8(iconFile).c_str(), index_);
        return hresultFromWin32(modulePath_.empty() ? kErrorModNotFound : kErrorInsufficientBuffer);
    }
    return S_OK;
}

HRESULT IconOverlay::GetPriority(int* priority) {
    if (!priority) return E_POINTER;
    *priority = overlayPriority(index_);
    return S_OK;
}

HRESULT getClassObject(const CLSID& clsid, const IID& iid, void** out, const std::u16string& modulePath) {
    if (!out) return E_POINTER;
    *out = nullptr;
    int index = 0;
    while (index < kOverlayCount && kOverlays[index].clsid != clsid) ++index;
    if (index == kOverlayCount) return CLASS_E_CLASSNOTAVAILABLE;
    // The factory gets the index and path that IconOverlay's constructor takes; nothrow makes a
    // failed allocation a null pointer, not an exception.
    return answerNew(new (std::nothrow) ClassFactory(moduleObjectCount(), index, modulePath), iid, out);
}

HRESULT registerServer(const std::u16string& modulePath) {
    std::vector<RegistryText> values;
    for (const int index : kRegistrationOrder) {
        const CLSID& clsid = kOverlays[index].clsid;
        const std::vector<RegistryText> server = inprocServerValues(clsid, kDescription, modulePath, u"Apartment");
        values.insert(values.end(), server.begin(), server.end());
        values.push_back({reg::Hive::ClassesRoot, classKey(clsid) + u"\\InprocServer32", u"Version", u"1.0"});
        values.push_back({reg::Hive::LocalMachine, identifierKey(index), u"", guidToString(clsid)});
    }
    return writeRegistryTexts(values);
}

HRESULT unregisterServer() {
    std::vector<RegistryKey> keys;
    for (const int index : kRegistrationOrder) {
        const std::u16string key = classKey(kOverlays[index].clsid);
        // The subkey goes before its class key, as a registry key that has subkeys cannot simply
        // be deleted.
        keys.push_back({reg::Hive::ClassesRoot, key + u"\\InprocServer32"});
        keys.push_back({reg::Hive::ClassesRoot, key});
        keys.push_back({reg::Hive::LocalMachine, identifierKey(index)});
    }
    return deleteRegistryKeys(keys);
}

}  // namespace qorbadge
