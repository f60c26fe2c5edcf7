// qorshell: the file manager's part, for a person and for tests. It reads the overlay
// identifiers and context-menu handlers registered in the registry store, loads their
// libraries through the COM runtime and asks them as the file manager would.
//
//   qorshell register LIBRARY...     DllRegisterServer of each library
//   qorshell unregister LIBRARY...   DllUnregisterServer of each library
//   qorshell overlay PATH...         the overlay of each path
//   qorshell watch PATH...           the overlays, then again for every item-changed
//                                    notice of one of the paths, until stdin closes
//   qorshell menu PATH...            the context-menu items for the selection
//   qorshell invoke TEXT PATH...     chooses the item with that text for the selection
//
// An overlay line reads "PATH<TAB>NAME<TAB>ICONFILE,INDEX" (the identifier's name without
// its leading blanks; "none" and no icon when no overlay applies). A menu line reads
// "ID<TAB>TEXT" with "<TAB>icon ID" for an item image, or "-" for a separator.
// Exit codes: 0 done, 1 a call failed, 2 usage.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/shell/icon_resources.h"
#include "platform/shell/shell_ext.h"
#include "platform/shell/shell_notify.h"
#include "platform/text/text.h"

using namespace qor;

namespace {

constexpr uint32_t kFirstCommandId = 1;
constexpr uint32_t kLastCommandId = 0x7FFF;
constexpr int kIconFileUnits = 260;

int usage() {
    std::fprintf(stderr,
                 "usage: qorshell register|unregister LIBRARY...\n"
                 "       qorshell overlay|watch|menu PATH...\n"
                 "       qorshell invoke TEXT PATH...\n");
    return 2;
}

std::string trimBlanks(const std::u16string& name) {
    const size_t start = name.find_first_not_of(u' ');
    return u8(start == std::u16string::npos ? u"" : name.substr(start));
}

// The subkeys of a key of the store: none when the key is missing, and a note when the
// store cannot be read.
std::vector<std::u16string> registeredNames(reg::Hive hive, std::u16string_view key) {
    std::vector<std::u16string> names;
    const int rc = reg::enumSubkeys(hive, key, &names);
    if (rc != reg::kErrorSuccess && rc != reg::kErrorFileNotFound) {
        std::fprintf(stderr, "qorshell: %s cannot be read (error %d)\n", u8(key).c_str(), rc);
    }
    return names;
}

struct Overlay {
    std::string name;
    ComPtr<IShellIconOverlayIdentifier> handler;
    int priority = 100;
    std::string iconFile;
    int iconIndex = -1;
};

// The registered overlay identifiers, in the order of their names, as the file manager
// asks them. Identifiers whose class does not load are skipped with a note.
std::vector<Overlay> loadOverlays() {
    const std::vector<std::u16string> names =
        registeredNames(reg::Hive::LocalMachine, kShellIconOverlayIdentifiersKey);
    std::vector<Overlay> overlays;
    for (const std::u16string& name : names) {
        std::u16string text;
        CLSID clsid{};
        if (reg::getString(reg::Hive::LocalMachine,
                           std::u16string(kShellIconOverlayIdentifiersKey) + u"\\" + name, u"", &text) != 0 ||
            !parseGuid(text, &clsid)) {
            continue;
        }
        Overlay overlay;
        overlay.name = trimBlanks(name);
        const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellIconOverlayIdentifier,
                                            reinterpret_cast<void**>(overlay.handler.put()));
        if (FAILED(hr)) {
            std::fprintf(stderr, "qorshell: overlay %s does not load (0x%08X)\n", overlay.name.c_str(),
                         static_cast<uint32_t>(hr));
            continue;
        }
        char16_t iconFile[kIconFileUnits] = {};
        uint32_t flags = 0;
        if (SUCCEEDED(overlay.handler->GetOverlayInfo(iconFile, kIconFileUnits, &overlay.iconIndex, &flags))) {
            overlay.iconFile = u8(iconFile);
        }
        (void)overlay.handler->GetPriority(&overlay.priority);  // unanswered: the default priority
        overlays.push_back(std::move(overlay));
    }
    return overlays;
}

// The overlay that shows for a path: the member with the highest priority (the lowest
// number), the first in name order on a tie.
const Overlay* overlayOf(const std::vector<Overlay>& overlays, const std::u16string& path) {
    const Overlay* chosen = nullptr;
    for (const Overlay& overlay : overlays) {
        if (overlay.handler->IsMemberOf(path.c_str(), 0) != S_OK) continue;
        if (!chosen || overlay.priority < chosen->priority) chosen = &overlay;
    }
    return chosen;
}

void printOverlay(const std::vector<Overlay>& overlays, const std::string& path) {
    const Overlay* overlay = overlayOf(overlays, u16(path));
    if (overlay) {
        std::printf("%s\t%s\t%s,%d\n", path.c_str(), overlay->name.c_str(), overlay->iconFile.c_str(),
                    overlay->iconIndex);
    } else {
        std::printf("%s\tnone\t\n", path.c_str());
    }
    std::fflush(stdout);
}

int showOverlays(const std::vector<std::string>& paths) {
    const std::vector<Overlay> overlays = loadOverlays();
    for (const std::string& path : paths) printOverlay(overlays, path);
    return 0;
}

int watchOverlays(const std::vector<std::string>& paths) {
    ShellNotifyListener listener;
    if (const int rc = listener.open(); rc != 0) {
        std::fprintf(stderr, "qorshell: cannot listen for change notices: %s\n", std::strerror(rc));
        return 1;
    }
    const std::vector<Overlay> overlays = loadOverlays();
    for (const std::string& path : paths) printOverlay(overlays, path);
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
        }
        std::u16string changed;
        while (listener.receive(&changed)) {
            const std::string path = u8(changed);
            if (std::find(paths.begin(), paths.end(), path) != paths.end()) printOverlay(overlays, path);
        }
    }
}

struct Handler {
    ComPtr<IContextMenu> menu;
    uint32_t firstId = 0;
};

// Builds the context menu of a selection from every registered handler that accepts it.
std::vector<Handler> buildMenu(const std::vector<std::string>& paths, PopupMenu* menu) {
    std::vector<std::u16string> selection;
    for (const std::string& path : paths) selection.push_back(u16(path));
    ComPtr<IDataObject> data = ComPtr<IDataObject>::adopt(createFileListDataObject(selection));

    const std::vector<std::u16string> names = registeredNames(reg::Hive::ClassesRoot, kAllFilesContextMenuHandlersKey);
    std::vector<Handler> handlers;
    uint32_t nextId = kFirstCommandId;
    for (const std::u16string& name : names) {
        std::u16string text;
        CLSID clsid{};
        if (reg::getString(reg::Hive::ClassesRoot, std::u16string(kAllFilesContextMenuHandlersKey) + u"\\" + name,
                           u"", &text) != 0 ||
            !parseGuid(text, &clsid)) {
            continue;
        }
        ComPtr<IShellExtInit> init;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                    reinterpret_cast<void**>(init.put()))) ||
            FAILED(init->Initialize(nullptr, data.get(), nullptr))) {
            continue;
        }
        Handler handler;
        if (FAILED(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(handler.menu.put())))) continue;
        handler.firstId = nextId;
        const HRESULT hr = handler.menu->QueryContextMenu(menu, static_cast<uint32_t>(menu->items().size()),
                                                          nextId, kLastCommandId, CMF_NORMAL);
        if (FAILED(hr)) continue;
        nextId += static_cast<uint32_t>(hr & 0xFFFF);
        handlers.push_back(std::move(handler));
    }
    return handlers;
}

int showMenu(const std::vector<std::string>& paths) {
    PopupMenu menu;
    const std::vector<Handler> handlers = buildMenu(paths, &menu);
    for (const PopupMenu::Item& item : menu.items()) {
        if (item.separator) {
            std::printf("-\n");
        } else if (item.image) {
            std::printf("%u\t%s\ticon %d\n", item.id, u8(item.text).c_str(), item.image->id);
        } else {
            std::printf("%u\t%s\n", item.id, u8(item.text).c_str());
        }
    }
    return 0;
}

int invoke(const std::string& text, const std::vector<std::string>& paths) {
    PopupMenu menu;
    const std::vector<Handler> handlers = buildMenu(paths, &menu);
    const auto item = std::find_if(menu.items().begin(), menu.items().end(), [&](const PopupMenu::Item& i) {
        return !i.separator && u8(i.text) == text;
    });
    if (item == menu.items().end()) {
        std::fprintf(stderr, "qorshell: the menu has no item \"%s\"\n", text.c_str());
        return 1;
    }
    // The handler that added the item: the last one whose ids begin at or before it.
    const Handler* owner = nullptr;
    for (const Handler& handler : handlers) {
        if (handler.firstId <= item->id) owner = &handler;
    }
    if (!owner) return 1;
    CMINVOKECOMMANDINFO info{sizeof(CMINVOKECOMMANDINFO), 0, nullptr,
                             makeIntResource(static_cast<uint16_t>(item->id - owner->firstId)),
                             nullptr, nullptr, SW_SHOWNORMAL};
    const HRESULT hr = owner->menu->InvokeCommand(&info);
    if (FAILED(hr)) {
        std::fprintf(stderr, "qorshell: the command failed (0x%08X)\n", static_cast<uint32_t>(hr));
        return 1;
    }
    return 0;
}

int registerLibraries(const std::vector<std::string>& libraries, bool add) {
    for (const std::string& library : libraries) {
        const HRESULT hr = add ? registerServerLibrary(library) : unregisterServerLibrary(library);
        if (FAILED(hr)) {
            std::fprintf(stderr, "qorshell: %s failed for %s (0x%08X)\n", add ? "registration" : "unregistration",
                         library.c_str(), static_cast<uint32_t>(hr));
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "register" || command == "unregister") return registerLibraries(args, command == "register");

    if (FAILED(CoInitialize(nullptr))) return 1;
    int rc = 2;
    if (command == "overlay") {
        rc = showOverlays(args);
    } else if (command == "watch") {
        rc = watchOverlays(args);
    } else if (command == "menu") {
        rc = showMenu(args);
    } else if (command == "invoke" && args.size() >= 2) {
        const std::string text = args.front();
        args.erase(args.begin());
        rc = invoke(text, args);
    } else {
        usage();
    }
    CoUninitialize();
    return rc;
}
