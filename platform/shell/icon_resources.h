#pragma once
// Icon resources of a module (a program or a shared library): the stand-in for the icon
// groups a Windows module carries. The CMake function qor_embed_icons(target ID FILE ...)
// compiles the image files (PNG), in the order given, into the module's table
// `qorIconResources`. A library exports that symbol (its version script lists it), so
// that the file manager can read one of its icons by position, as it reads an overlay
// icon by its index within the library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct IconResource {
    int id;
    const unsigned char* data;  // PNG bytes
    size_t size;
};

struct IconResourceTable {
    size_t count;
    const IconResource* entries;
};

// The calling module's own table; defined by the source qor_embed_icons generates.
extern "C" const IconResourceTable qorIconResources;

namespace qor {

// LoadIconW(module, id): the entry with that id, or null.
const IconResource* findIconResource(const IconResourceTable& table, int id);

// ExtractIconW(file, index): the bytes of the index-th icon of the library at `path`,
// read through its exported table. False when the library does not load, exports no
// table, or has fewer icons.
[[nodiscard]] bool extractIconResource(const std::string& libraryPath, int index, std::vector<uint8_t>* image);

}  // namespace qor
