#pragma once
// File-system helpers of the engine, over the file layer (qor::fileSystem()), so
// injected faults reach them. Paths are UTF-16 native paths ("/" separators).
// Listings skip what they cannot read and entries whose names are not UTF-8 (they
// cannot be addressed by a UTF-16 path); symbolic links are never followed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One local file or folder found by enumFiles.
struct LocalFileEntry {
    std::u16string path;     // full path
    uint32_t attributes = 0;  // Win32 attribute bits as the file layer synthesises them
    uint64_t lastWriteTime = 0;  // FILETIME
    std::u16string name;
};

// True when the path exists (a dangling link counts).
bool lpPathFileExists(std::u16string_view path);

// Creates the folder and every missing parent, logging each folder it creates; an
// empty path succeeds. Stops at the first folder it cannot create and returns false.
bool lpCreateFolder(std::u16string_view path);

// Appends the full path of every entry below the folder, recursively. Folders are
// listed too and walked, except ".qorwork_sync" and temporary names.
void listFilesRecursive(std::u16string_view folder, std::vector<std::u16string>& out);

// Appends the folder's regular files and folders (walked when `recursive`), leaving
// out temporary names, ".qorwork_sync", links, and FIFOs, sockets and devices.
void enumFiles(std::u16string_view folder, std::vector<LocalFileEntry>& out, bool recursive);

// folder + "/" + name, without doubling a trailing separator.
std::u16string joinPath(std::u16string_view folder, std::u16string_view name);
