/*
 * Checks server names, splits and joins paths, and builds the names used for conflict copies,
 * swaps and temporary files. Numbers and the conflict marker go in where insertionPoint says,
 * which keeps the extension last; swap and temporary suffixes go at the end of a name shortened to
 * fit 255 bytes. temporaryNameOf and temporaryTargetOf rely on the same suffix layout and must
 * change together. A name found free is not reserved, so another file can take it before the
 * caller does.
 */
#include "qorworksync/src/sync/sync_paths.h"

#include <algorithm>
#include <ctime>

#include "platform/clock/clock.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/path_utils.h"

namespace {

// Where "(n)" or the conflict marker goes: before the last '.' of the last component
// when it has one, else at the end.
size_t insertionPoint(const std::u16string& path) {
    const size_t slash = path.rfind(kPathSeparator);
    // A dot in a folder name does not count: in "v1.2/notes" it lies before `start`, so the
    // insertion goes at the end.
    const size_t start = slash == std::u16string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind(u'.');
    return dot != std::u16string::npos && dot >= start ? dot : path.size();
}

}  // namespace

bool isValidServerName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before
    // it.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    // Malformed UTF-8 would be written under another name than the server's.
    return qor::isValidUtf8(name);
}

bool isNeverSyncedName(std::string_view name) {
    return endsWith(name, ".qdoc") || endsWith(name, ".qxls") ||
           utf8ToWide(name) == kSyncMetaFolder || isTempFileName(utf8ToWide(name));
}

std::string_view fileNameOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::u16string_view fileNameOf(std::u16string_view path) {
    const size_t slash = path.rfind(kPathSeparator);
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::u16string_view parentOf(std::u16string_view path) {
    const size_t slash = path.rfind(kPathSeparator);
    return slash == std::u16string_view::npos ? std::u16string_view() : path.substr(0, slash);
}

std::string joinRelative(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string path(parent);
    path += '/';
    path += name;
    return path;
}

std::string asideNameOf(std::string_view name, int64_t fileId) {
    const std::string suffix = qor::format(".%lld.moving", static_cast<long long>(fileId));
    // For id 42 the suffix takes 10 bytes and leaves 245 for the name; even the longest id makes
    // 28, so the subtraction cannot wrap.
    return std::string(qor::utf8Head(name, 255 - suffix.size())) + suffix;
}

std::u16string makeUniqueName(const std::u16string& path) {
    const size_t at = insertionPoint(path);
    std::u16string candidate;
    // A folder whose entries cannot be read has no name known to be free: the last
    // candidate is returned, and the no-replace move into it fails.
    for (int n = 1; n <= kMaxUniqueNameAttempts; ++n) {
        // Each try starts from the original path: "a.txt" gives "a(1).txt", then "a(2).txt", not
        // "a(1)(2).txt".
        candidate = path;
        candidate.insert(at, qor::u16(qor::format("(%d)", n)));
        if (!lpPathFileExists(candidate)) break;
    }
    return candidate;
}

std::u16string makeConflictName(const std::u16string& path) {
    const std::time_t now = static_cast<std::time_t>(qor::unixSecondsNow());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    std::u16string name = path;
    name.insert(insertionPoint(path), u"-" + std::u16string(kConflictMarker) + u"-" + qor::u16(stamp));
    return lpPathFileExists(name) ? makeUniqueName(name) : name;
}

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kStampBytes = 5;  // ".hhhh"

size_t temporarySuffixBytes() { return kStampBytes + qor::u8(kSyncTempSuffix).size(); }

}  // namespace

std::string temporaryNameOf(std::string_view name, unsigned stamp) {
    // The mask holds the stamp to four digits, the width kStampBytes counts on: 0x1002f becomes
    // ".002f".
    return std::string(qor::utf8Head(name, kMaxNameBytes - temporarySuffixBytes())) +
           qor::format(".%04x", stamp & 0xFFFFu) + qor::u8(kSyncTempSuffix);
}

// Peels off the suffix, then the stamp, and leaves `cut` untouched when it returns empty. Stamp
// and suffix take 17 bytes, which leaves 238; backing up to a character boundary can cost three,
// so 235 bytes or more count as cut, even for a whole name of that length.
std::string temporaryTargetOf(std::string_view name, bool* cut) {
    const std::string suffix = qor::u8(kSyncTempSuffix);
    // The length test leaves at least one byte of name and keeps the subtractions below from
    // wrapping.
    if (name.size() <= temporarySuffixBytes() || !endsWith(name, suffix)) return std::string();
    const std::string_view stamped = name.substr(0, name.size() - suffix.size());
    const std::string_view stamp = stamped.substr(stamped.size() - kStampBytes);
    if (stamp[0] != '.' || stamp.find_first_not_of("0123456789abcdef", 1) != std::string_view::npos) {
        return std::string();
    }
    const std::string_view target = stamped.substr(0, stamped.size() - kStampBytes);
    // A name that fills the limit was cut, possibly back to a character boundary.
    *cut = target.size() + 3 >= kMaxNameBytes - temporarySuffixBytes();
    return std::string(target);
}
