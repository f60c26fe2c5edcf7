/*
 * Builds and reads the CF_HDROP block that carries a file list between a file manager and its
 * extensions, and collects the items that handlers add to a menu. The data object keeps the paths
 * and has makeDropFiles build a block for each GetData; the receiver walks it with DragQueryFileW
 * and gives it up through ReleaseStgMedium. The writer and the reader both find the list through
 * the offset in the block's header.
 */
#include "platform/shell/shell_ext.h"

#include <cstdlib>
#include <cstring>

#include "platform/com/object.h"

namespace qor {

namespace {

// The DROPFILES header: offset of the file list, drop point, non-client flag, wide flag.
struct DropFilesHeader {
    uint32_t pFiles;
    int32_t x;
    int32_t y;
    int32_t fNC;
    int32_t fWide;
};

// pFiles counts bytes from the start of the block, so it is added to a byte pointer before the
// cast to UTF-16 units.
const char16_t* dropFilesList(void* hdrop) {
    const auto* header = static_cast<const DropFilesHeader*>(hdrop);
    return reinterpret_cast<const char16_t*>(static_cast<const uint8_t*>(hdrop) + header->pFiles);
}

class FileListDataObject final : public ComObject<IDataObject> {
public:
    explicit FileListDataObject(std::vector<std::u16string> paths) : paths_(std::move(paths)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override { return answer(iid, out, {IID_IDataObject}); }

    HRESULT GetData(const FORMATETC& format, STGMEDIUM* medium) override {
        if (!medium) return E_POINTER;
        // tymed is a set of bits, so a caller that accepts other media as well still gets the
        // memory block. A refused request leaves *medium untouched.
        if (format.cfFormat != CF_HDROP || !(format.tymed & TYMED_HGLOBAL) ||
            format.dwAspect != DVASPECT_CONTENT) {
            return DV_E_FORMATETC;
        }
        // The caller owns this block alone: pUnkForRelease stays null, which makes
        // ReleaseStgMedium free it.
        void* block = makeDropFiles(paths_);
        if (!block) return E_OUTOFMEMORY;
        *medium = STGMEDIUM{TYMED_HGLOBAL, block, nullptr};
        return S_OK;
    }

private:
    std::vector<std::u16string> paths_;
};

}  // namespace

void ReleaseStgMedium(STGMEDIUM* medium) {
    if (!medium) return;
    // With an owner set, only its reference is dropped and hGlobal is left to it.
    if (medium->pUnkForRelease) {
        medium->pUnkForRelease->Release();
    } else if (medium->tymed == TYMED_HGLOBAL) {
        std::free(medium->hGlobal);
    }
    *medium = STGMEDIUM{0, nullptr, nullptr};
}

void* makeDropFiles(const std::vector<std::u16string>& paths) {
    // Starts at 1 for the NUL that ends the list: paths of 3 and 5 units take 1 + 4 + 6 = 11
    // units, 22 bytes after the 20-byte header.
    size_t units = 1;
    for (const std::u16string& path : paths) units += path.size() + 1;
    const size_t bytes = sizeof(DropFilesHeader) + units * sizeof(char16_t);
    void* block = std::calloc(1, bytes);
    if (!block) return nullptr;
    auto* header = static_cast<DropFilesHeader*>(block);
    header->pFiles = sizeof(DropFilesHeader);
    header->fWide = 1;
    char16_t* out = const_cast<char16_t*>(dropFilesList(block));
    for (const std::u16string& path : paths) {
        std::memcpy(out, path.data(), path.size() * sizeof(char16_t));
        out += path.size() + 1;  // calloc left the NUL
    }
    return block;
}

uint32_t DragQueryFileW(void* hdrop, uint32_t index, char16_t* buffer, uint32_t size) {
    if (!hdrop) return 0;
    const char16_t* entry = dropFilesList(hdrop);
    uint32_t at = 0;
    // Entries have no index, so each one before the wanted file is stepped over. For 0xFFFFFFFF
    // the walk goes on to the empty entry, and `at` is then the count.
    while (*entry != 0 && at != index) {
        entry += std::char_traits<char16_t>::length(entry) + 1;
        ++at;
    }
    if (index == 0xFFFFFFFFu) return at;
    if (*entry == 0) return 0;
    const uint32_t length = static_cast<uint32_t>(std::char_traits<char16_t>::length(entry));
    if (!buffer) return length;
    if (size == 0) return 0;
    // One unit is kept for the NUL: a 6-unit path with size 4 copies 3 units and answers 3.
    const uint32_t copied = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, entry, copied * sizeof(char16_t));
    buffer[copied] = 0;
    return copied;
}

IDataObject* createFileListDataObject(const std::vector<std::u16string>& paths) {
    return new FileListDataObject(paths);
}

bool PopupMenu::InsertMenuItem(uint32_t item, bool byPosition, const MENUITEMINFOW& info) {
    size_t at = items_.size();
    if (byPosition) {
        if (item < items_.size()) at = item;
    } else {
        // One past the end means "not found". Separators are not matched even if they carry an id,
        // and of several items with the same id the last one wins.
        at = items_.size() + 1;
        for (size_t i = 0; i < items_.size(); ++i) {
            if (!items_[i].separator && items_[i].id == item) at = i;
        }
        if (at > items_.size()) return false;
    }
    Item entry;
    // Fields whose mask bit is clear keep the Item defaults. The text is copied, but the image
    // stays a borrowed pointer that must remain valid while the menu uses it.
    entry.separator = (info.fMask & MIIM_FTYPE) && (info.fType & MFT_SEPARATOR);
    if (info.fMask & MIIM_ID) entry.id = info.wID;
    if ((info.fMask & MIIM_STRING) && info.dwTypeData) entry.text = info.dwTypeData;
    if (info.fMask & MIIM_BITMAP) entry.image = info.hbmpItem;
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    return true;
}

}  // namespace qor
