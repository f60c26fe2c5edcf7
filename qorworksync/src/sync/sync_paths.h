#pragma once
// Names and paths of the synchroniser. Relative paths are UTF-8, relative to the group
// folder, joined with '/' (the form of the localPath column); full paths are UTF-16
// native paths. Nothing here touches the file system except makeUniqueName and
// makeConflictName, which look for a free name.

#include <cstdint>
#include <string>
#include <string_view>

// True when a name from the server can be one local path component: not empty, valid
// UTF-8, no '/', '\\' or NUL, not "." or "..".
bool isValidServerName(std::string_view name);

// Names that are never synchronised: online documents (".qdoc", ".qxls", exact case),
// the engine's own folder, and temporary or engine-made names (isTempFileName).
bool isNeverSyncedName(std::string_view name);

// Text after the last '/', or the whole path.
std::string_view fileNameOf(std::string_view path);
std::u16string_view fileNameOf(std::u16string_view path);
// Text before the last '/', or "" when there is none.
std::string_view parentOf(std::string_view path);
std::u16string_view parentOf(std::u16string_view path);
// parent + "/" + name, or name alone for an empty parent.
std::string joinRelative(std::string_view parent, std::string_view name);

// The name of the engine's temporary file for a file named `name`:
// "<name>.<4 hex digits of stamp>.qorsync.tmp", the name cut at a character where the
// whole would pass the 255 bytes of a file name.
std::string temporaryNameOf(std::string_view name, unsigned stamp);
// The name a temporaryNameOf name was made for, as far as it holds it: all of it, or its
// start when it was cut (`cut` is then set). Empty for any other name.
std::string temporaryTargetOf(std::string_view name, bool* cut);

// The temporary name an item named `name` takes while another item of a swap or rotation
// takes its name: "<name>.<fileId>.moving" (fileIds are distinct), the name cut at a
// character where the whole would pass the 255 bytes of a file name. An ordinary name,
// synced like any other, should the swap be cut short.
std::string asideNameOf(std::string_view name, int64_t fileId);

// A path that does not exist yet: "(1)", "(2)", ... inserted before the extension of
// the last component (at the end when it has none). After kMaxUniqueNameAttempts names
// that may exist (their status cannot be read), the last one: callers move into it
// without replacing.
constexpr int kMaxUniqueNameAttempts = 1000;
std::u16string makeUniqueName(const std::u16string& path);
// The conflict copy's name: the marker and the local time (%Y%m%d%H%M%S) inserted
// before the extension. When that name exists already (two copies in one second),
// the first free makeUniqueName of it.
std::u16string makeConflictName(const std::u16string& path);
