/*
 * Finds icons in a module's resource table, either by id in a table passed in or by position in
 * the one a shared library exports.
 */
#include "platform/shell/icon_resources.h"

#include <dlfcn.h>

namespace qor {

const IconResource* findIconResource(const IconResourceTable& table, int id) {
    for (size_t i = 0; i < table.count; ++i) {
        if (table.entries[i].id == id) return &table.entries[i];
    }
    return nullptr;
}

bool extractIconResource(const std::string& libraryPath, int index, std::vector<uint8_t>* image) {
    void* handle = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    const auto* table = static_cast<const IconResourceTable*>(::dlsym(handle, "qorIconResources"));
    const bool found = table && index >= 0 && static_cast<size_t>(index) < table->count;
    if (found) {
        const IconResource& icon = table->entries[index];
        // Copied before dlclose, because icon.data points into the library's own memory, which may
        // be unmapped then.
        image->assign(icon.data, icon.data + icon.size);
    }
    ::dlclose(handle);
    return found;
}

}  // namespace qor
