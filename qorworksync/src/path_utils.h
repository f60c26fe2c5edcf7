#pragma once
// Text functions on engine paths, names and group lists. Local paths are native
// POSIX paths held as UTF-16 with "/" as the only separator ("\" is an ordinary
// file-name character here). Nothing here touches the file system or throws.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

constexpr char16_t kPathSeparator = u'/';
// Suffix of the engine's download temporaries.
constexpr std::u16string_view kSyncTempSuffix = u".qorsync.tmp";
// Marker inside the names of the engine's conflict copies.
constexpr std::u16string_view kConflictMarker = u"冲突-无编辑权限";
// The engine's own folder inside every group folder.
constexpr std::u16string_view kSyncMetaFolder = u".qorwork_sync";

// The text after the last separator, or the whole path.
std::u16string_view baseName(std::u16string_view path);

// True for names the directory watcher drops: an empty name, or one holding the
// temporary suffix or the conflict marker (A-Z folded).
bool isWatchIgnoredName(std::u16string_view path);
// True for every watch-ignored name, names holding "~$" (office lock files), and
// names holding "~" anywhere that end with ".tmp" (A-Z folded).
bool isTempFileName(std::u16string_view path);

// Exact comparison of the text's end; false when either is empty or the suffix is
// the longer.
bool endsWith(std::string_view text, std::string_view suffix);
bool endsWith(std::u16string_view text, std::u16string_view suffix);

// Adds the text before each separator of the path (each ancestor folder); the empty
// text before a leading separator is left out.
void addAncestorPaths(std::u16string_view path, std::set<std::u16string>& ancestors);

// Collapses runs of separators to one and drops one trailing separator; the root
// "/" alone stays as it is.
std::u16string normalizePath(std::u16string_view path);

// Adds every run of ASCII digits in the text to the set as a decimal id (as strtoll
// reads it: a run beyond the int64 range reads as INT64_MAX). Signs and every other
// character only separate runs.
void parseGroupList(std::u16string_view text, std::set<int64_t>& groups);
// Appends the ids in ascending order, each preceded by "," unless the text is empty.
void appendGroupIds(const std::set<int64_t>& groups, std::u16string& text);
std::u16string groupIdsToText(const std::set<int64_t>& groups);

// Percent-encodes every byte except ASCII letters, digits and "-", ".", "_", "~" as
// "%" and two uppercase hexadecimal digits.
std::string urlEncode(std::string_view text);

// UTF-8 -> UTF-16; malformed sequences become U+FFFD.
std::u16string utf8ToWide(std::string_view text);
