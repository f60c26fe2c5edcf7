#pragma once
// The file manager's extension interfaces, as the shell extensions implement them and
// the file-manager stand-in (tools/qorshell) calls them: overlay identifiers, context-
// menu handlers with their initialisation, the selection's data object (a CF_HDROP file
// list) and the menu a handler fills. Values and identifiers are those of the Windows
// shell, so registrations and results read the same.
//
// Objects cross between the file manager and an extension library only as interfaces
// (virtual calls run in the module that made the object) and as plain C memory (the
// CF_HDROP block, malloc'd, freed by ReleaseStgMedium).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/comtypes.h"

struct IconResource;

namespace qor {

// ---- Overlay identifiers -----------------------------------------------------------

constexpr IID IID_IShellIconOverlayIdentifier = {
    0x0C6C4200, 0xC589, 0x11D0, {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};

// GetOverlayInfo flags: which of the icon file and the icon index were given.
constexpr uint32_t ISIOI_ICONFILE = 0x1;
constexpr uint32_t ISIOI_ICONINDEX = 0x2;

// The registry key (below HKLM) whose subkeys name the overlay identifiers; each
// subkey's default value is the identifier's class id. The file manager asks them in
// the order of their names.
constexpr char16_t kShellIconOverlayIdentifiersKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

class IShellIconOverlayIdentifier : public IUnknown {
public:
    // S_OK when the item at `path` (a full path, NUL-terminated) shows this overlay,
    // S_FALSE when it does not.
    [[nodiscard]] virtual HRESULT IsMemberOf(const char16_t* path, uint32_t attributes) = 0;
    // Writes the icon file's path (NUL-terminated, at most `size` units with the NUL)
    // into iconFile, the icon's index within that file and the ISIOI_ flags saying which
    // were given.
    [[nodiscard]] virtual HRESULT GetOverlayInfo(char16_t* iconFile, int size, int* index, uint32_t* flags) = 0;
    // 0 (highest) to 100 (lowest): which overlay shows when an item belongs to several.
    [[nodiscard]] virtual HRESULT GetPriority(int* priority) = 0;
};

// ---- Data objects -------------------------------------------------------------------

constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

constexpr uint16_t CF_HDROP = 15;
constexpr uint32_t DVASPECT_CONTENT = 1;
constexpr uint32_t TYMED_HGLOBAL = 1;
constexpr HRESULT DV_E_FORMATETC = makeHresult(0x80040064u);

struct FORMATETC {
    uint16_t cfFormat;
    void* ptd;
    uint32_t dwAspect;
    int32_t lindex;  // -1: all
    uint32_t tymed;
};

struct STGMEDIUM {
    uint32_t tymed;
    void* hGlobal;  // for CF_HDROP: the file list block (DragQueryFileW reads it)
    IUnknown* pUnkForRelease;
};

class IDataObject : public IUnknown {
public:
    // Renders the data in the format asked for into *medium, which the caller frees
    // with ReleaseStgMedium. DV_E_FORMATETC for a format the object does not hold.
    [[nodiscard]] virtual HRESULT GetData(const FORMATETC& format, STGMEDIUM* medium) = 0;
};

// Frees what a medium holds (the block of a TYMED_HGLOBAL medium) and clears it.
void ReleaseStgMedium(STGMEDIUM* medium);

// A CF_HDROP block (malloc'd) listing `paths`: the DROPFILES header, then each path as
// NUL-terminated UTF-16, ended by an empty one. Null when memory runs out.
void* makeDropFiles(const std::vector<std::u16string>& paths);

// DragQueryFileW: index 0xFFFFFFFF answers the number of files; a null buffer answers
// the length of file `index` (units, without the NUL); otherwise copies as much of it as
// fits (with a NUL) and answers the units copied. 0 for an index out of range.
uint32_t DragQueryFileW(void* hdrop, uint32_t index, char16_t* buffer, uint32_t size);

// The selection as the file manager hands it to a context-menu handler: a data object
// holding exactly `paths` as CF_HDROP. The object starts with one reference.
IDataObject* createFileListDataObject(const std::vector<std::u16string>& paths);

// ---- Menus --------------------------------------------------------------------------

// MENUITEMINFOW.fMask
constexpr uint32_t MIIM_STATE = 0x1;
constexpr uint32_t MIIM_ID = 0x2;
constexpr uint32_t MIIM_STRING = 0x40;
constexpr uint32_t MIIM_BITMAP = 0x80;
constexpr uint32_t MIIM_FTYPE = 0x100;
// fType / fState
constexpr uint32_t MFT_STRING = 0x0;
constexpr uint32_t MFT_SEPARATOR = 0x800;
constexpr uint32_t MFS_ENABLED = 0x0;

struct MENUITEMINFOW {
    uint32_t fMask;
    uint32_t fType;
    uint32_t fState;
    uint32_t wID;
    const char16_t* dwTypeData;     // the item's text (MIIM_STRING)
    const IconResource* hbmpItem;   // the item's image (MIIM_BITMAP), owned by its module
};

// A popup menu of the file manager (HMENU). The file manager owns it; handlers add items.
class IMenu {
public:
    // InsertMenuItemW: inserts before the item at `item` (a position when byPosition,
    // else a command id); a position past the end appends. False when `item` names no
    // item (by command id).
    [[nodiscard]] virtual bool InsertMenuItem(uint32_t item, bool byPosition, const MENUITEMINFOW& info) = 0;

protected:
    virtual ~IMenu() = default;
};
using HMENU = IMenu*;

// The file manager's menu: the items in order.
class PopupMenu : public IMenu {
public:
    struct Item {
        bool separator = false;
        uint32_t id = 0;
        std::u16string text;
        const IconResource* image = nullptr;
    };
    [[nodiscard]] bool InsertMenuItem(uint32_t item, bool byPosition, const MENUITEMINFOW& info) override;
    const std::vector<Item>& items() const { return items_; }

private:
    std::vector<Item> items_;
};

// ---- Context-menu handlers ---------------------------------------------------------

constexpr IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// QueryContextMenu flags.
constexpr uint32_t CMF_NORMAL = 0x0;
constexpr uint32_t CMF_DEFAULTONLY = 0x1;

// The registry key (below HKCR) of the context-menu handlers of every file; each
// subkey's default value is a handler's class id.
constexpr char16_t kAllFilesContextMenuHandlersKey[] = u"*\\shellex\\ContextMenuHandlers";

class IShellExtInit : public IUnknown {
public:
    // Gives the handler the folder (unused here, null), the selection and the file
    // type's registry key (unused here, null).
    [[nodiscard]] virtual HRESULT Initialize(const void* folder, IDataObject* data, void* progIdKey) = 0;
};

// A command is named by a verb text or, when lpVerb is a small integer
// (isIntResource), by its offset from the first command id the handler was given.
struct CMINVOKECOMMANDINFO {
    uint32_t cbSize;
    uint32_t fMask;
    void* hwnd;
    const char* lpVerb;
    const char* lpParameters;
    const char* lpDirectory;
    int nShow;
};

inline const char* makeIntResource(uint16_t offset) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(offset));
}
inline bool isIntResource(const char* verb) { return (reinterpret_cast<uintptr_t>(verb) >> 16) == 0; }

constexpr int SW_SHOWNORMAL = 1;

class IContextMenu : public IUnknown {
public:
    // Adds the handler's items to `menu` from position `index` on, with command ids from
    // firstId to lastId. Succeeds with the number of ids used as its value.
    [[nodiscard]] virtual HRESULT QueryContextMenu(HMENU menu, uint32_t index, uint32_t firstId, uint32_t lastId,
                                                   uint32_t flags) = 0;
    [[nodiscard]] virtual HRESULT InvokeCommand(const CMINVOKECOMMANDINFO* info) = 0;
    [[nodiscard]] virtual HRESULT GetCommandString(uintptr_t command, uint32_t type, uint32_t* reserved, char* name,
                                                   uint32_t size) = 0;
};

}  // namespace qor
