/*
 * Joins paths, creates folder chains and lists folders through qor::fileSystem(). Both listings
 * share one helper, which reads a folder's entries in full and then hands each addressable one to
 * a callback with its joined path. The callback decides what to keep and starts the listing of
 * subfolders, so a folder comes before its contents in the caller's vector. A folder that cannot
 * be listed adds nothing and reports no error.
 */
#include "qorworksync/src/file_utils.h"

#include <functional>

#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"

namespace {

// Calls visit(fullPath, entry) for every addressable entry of the folder.
void forEachEntry(std::u16string_view folder,
                  const std::function<void(const std::u16string&, const qor::DirEntry&)>& visit) {
    std::vector<qor::DirEntry> entries;
    if (qor::fileSystem().listDirectory(folder, &entries) != qor::winerr::Success) return;
    for (const qor::DirEntry& entry : entries) {
        if (entry.validName) visit(joinPath(folder, entry.name), entry);
    }
}

bool isWalkableFolder(const qor::DirEntry& entry) {
    return entry.info.kind == qor::FileKind::Directory && entry.name != kSyncMetaFolder;
}

}  // namespace

std::u16string joinPath(std::u16string_view folder, std::u16string_view name) {
    std::u16string path(folder);
    // An empty folder also gets a separator, so joining "" and "a" gives "/a".
    if (path.empty() || path.back() != kPathSeparator) path.push_back(kPathSeparator);
    path += name;
    return path;
}

bool lpPathFileExists(std::u16string_view path) { return qor::fileSystem().exists(path); }

bool lpCreateFolder(std::u16string_view path) {
    // Here end is a prefix length: "/a/b" tries "/a" at 2 and "/a/b" at 4, parents first. Running
    // up to path.size() covers a last name without a trailing separator.
    for (size_t end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != kPathSeparator) continue;
        // Also skips the root and a trailing separator, so "/a/" is done after "/a".
        if (path[end - 1] == kPathSeparator) continue;  // a run of separators
        const std::u16string_view prefix = path.substr(0, end);
        if (lpPathFileExists(prefix)) continue;
        SYNC_LOG_DEBUG("Create: %s\n", qor::u8(prefix).c_str());
        // Parents created before a failure stay in place.
        if (qor::fileSystem().createDirectory(prefix) != qor::winerr::Success) return false;
    }
    return true;
}

void listFilesRecursive(std::u16string_view folder, std::vector<std::u16string>& out) {
    forEachEntry(folder, [&out](const std::u16string& path, const qor::DirEntry& entry) {
        // Anything but a folder is listed here, temporary names and links included, unlike in
        // enumFiles.
        if (entry.info.kind != qor::FileKind::Directory) {
            out.push_back(path);
        } else if (isWalkableFolder(entry) && !isTempFileName(entry.name)) {
            out.push_back(path);
            listFilesRecursive(path, out);
        }
    });
}

void enumFiles(std::u16string_view folder, std::vector<LocalFileEntry>& out, bool recursive) {
    forEachEntry(folder, [&](const std::u16string& path, const qor::DirEntry& entry) {
        const qor::FileKind kind = entry.info.kind;
        if (kind == qor::FileKind::Symlink || kind == qor::FileKind::Special) return;
        if (kind == qor::FileKind::Regular && isTempFileName(entry.name)) {
            SYNC_LOG_DEBUG("File %s ignored", qor::u8(entry.name).c_str());
            return;
        }
        if (kind == qor::FileKind::Directory && (!isWalkableFolder(entry) || isTempFileName(entry.name))) {
            return;
        }
        out.push_back({path, entry.info.attributes, entry.info.lastWriteTime, entry.name});
        if (kind == qor::FileKind::Directory && recursive) enumFiles(path, out, true);
    });
}
