/*
 * Reads and writes one user's sync settings as registry texts and settles which folder serves as
 * data root. setSid() drops the user id, setUserId() names the next user, and load() then reads
 * that user's profile, so it has to come after both. The setters change memory only; save() makes
 * a change lasting. While the user id is 0, save() does nothing and the setters also record their
 * choice in pending_, which the next load() with a known user lays over the stored values and
 * writes back.
 */
#include "qorworksync/src/app_settings.h"

#include <algorithm>
#include <cinttypes>

#include "platform/folders/folders.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"

namespace {

constexpr char16_t kProbeName[] = u"qwstest_1357.qorsync.tmp";
// 4,096 bytes hold 2,048 UTF-16 units, so kMaxValueUnits (2,047) leaves room for the terminator;
// the two limits have to change together.
constexpr size_t kValueBufferBytes = 4096;

// A REG_SZ/REG_EXPAND_SZ value that fits the value buffer; false otherwise.
bool readText(const std::string& key, const char16_t* name, std::u16string* text) {
    qor::reg::Value value;
    if (qor::reg::getValue(qor::reg::Hive::CurrentUser, qor::u16(key), name, &value) !=
        qor::reg::kErrorSuccess) {
        return false;
    }
    if (value.type != qor::reg::ValueType::Sz && value.type != qor::reg::ValueType::ExpandSz) {
        return false;
    }
    std::u16string read = qor::reg::stringFromBytes(value.data);
    if (value.data.size() > kValueBufferBytes || read.size() > AppSettings::kMaxValueUnits) {
        return false;
    }
    *text = std::move(read);
    return true;
}

bool isBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

int32_t parseSyncInterval(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        // Stopping at 21601, one above the maximum, keeps a long run of digits from overflowing
        // and still clamps to 21600: "99999" goes 9, 99, 999, 9999 and then 21601.
        value = std::min<int64_t>(value * 10 + (text[i] - u'0'), AppSettings::kMaxSyncInterval + 1);
    }
    if (negative) value = -value;
    // The clamp also covers negative texts and those without digits: "-30" gives -30 and "abc"
    // gives 0, and both come out as 5.
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, AppSettings::kMinSyncInterval, AppSettings::kMaxSyncInterval));
}

bool validateDataRoot(std::u16string_view folder, bool removeCreatedFolder) {
    const std::string shown = qor::u8(folder);
    if (!lpPathFileExists(folder)) {
        SYNC_LOG_DEBUG("Creating directory %s", shown.c_str());
        if (qor::fileSystem().createDirectory(folder) != qor::winerr::Success) {
            SYNC_LOG_DEBUG("Failed to create directory %s", shown.c_str());
            return false;
        }
        if (removeCreatedFolder) (void)qor::fileSystem().removeDirectory(folder);
        return true;
    }
    const std::u16string probe = joinPath(folder, kProbeName);
    std::unique_ptr<qor::File> file;
    // CreateAlways replaces a probe file left over from an earlier run, so a leftover does not
    // make the folder look unwriteable.
    if (qor::fileSystem().openFile(probe, qor::Access::ReadWrite, qor::Disposition::CreateAlways,
                                   &file) != qor::winerr::Success) {
        SYNC_LOG_INFO("Directory %s is not writeable", shown.c_str());
        return false;
    }
    // The folder took a new file: that answers the probe, whatever its clean-up gives.
    (void)file->close();
    (void)qor::fileSystem().deleteFile(probe);
    return true;
}

std::string AppSettings::profileKey() const {
    return qor::format("%s\\profiles\\%" PRId64, kKeyPath, userId_);
}

const std::u16string& AppSettings::effectiveDataRoot() const {
    return dataRoot_.empty() ? defaultDataRoot_ : dataRoot_;
}

void AppSettings::setSid(std::string_view sessionId) {
    sessionId_ = std::string(sessionId);
    userId_ = 0;
    // The next user starts from the groups chosen for them, not from the last user's.
    if (groupsOwner_ != 0) {
        groups_.clear();
        groupsOwner_ = 0;
    }
}

void AppSettings::setEnabled(bool enabled) {
    enabled_ = enabled;
    if (userId_ == 0) pending_.enabled = enabled;
}

void AppSettings::setDataRoot(std::u16string dataRoot) {
    dataRoot_ = std::move(dataRoot);
    if (userId_ == 0) pending_.dataRoot = dataRoot_;
}

void AppSettings::addGroup(int64_t groupId) {
    groups_.insert(groupId);
    if (userId_ == 0) pending_.groups[groupId] = true;
}

void AppSettings::removeGroup(int64_t groupId) {
    groups_.erase(groupId);
    // The last choice for an id wins: adding 7 and then removing it leaves false, and the next
    // load erases 7 even if the profile lists it.
    if (userId_ == 0) pending_.groups[groupId] = false;
}

// Stored groups 5 and 7 with pending 7 -> false and 9 -> true end as 5 and 9. Clearing pending_ at
// the end keeps a later load from applying the choices again.
void AppSettings::applyPendingChoices() {
    if (pending_.enabled) enabled_ = *pending_.enabled;
    if (pending_.dataRoot) dataRoot_ = *pending_.dataRoot;
    for (const auto& [id, added] : pending_.groups) {
        if (added) {
            groups_.insert(id);
        } else {
            groups_.erase(id);
        }
    }
    pending_ = {};
}

void AppSettings::load() {
    enabled_ = true;
    // Only another user's set is cleared; a repeated load for the same user adds the stored ids to
    // those already held.
    if (groupsOwner_ != 0 && groupsOwner_ != userId_) groups_.clear();
    groupsOwner_ = userId_;
    const std::string key = profileKey();
    SYNC_LOG_INFO("Load settings from %s", key.c_str());
    if (qor::reg::openKey(qor::reg::Hive::CurrentUser, key) == qor::reg::kErrorSuccess) {
        std::u16string text;
        if (readText(key, u"dataRoot", &text)) {
            dataRoot_ = normalizePath(text);
            SYNC_LOG_INFO("Loaded data root from registry: %s", qor::u8(text).c_str());
        }
        if (readText(key, u"enabled", &text)) enabled_ = text == u"true";
        if (readText(key, u"groups", &text)) {
            parseGroupList(text, groups_);
            SYNC_LOG_INFO("Sync groups: %s", qor::u8(groupIdsToText(groups_)).c_str());
        }
        if (readText(key, u"sync_interval", &text)) syncInterval_ = parseSyncInterval(text);
    }
    // Has to follow the reads, which would otherwise overwrite the choices, and precede
    // findDefaultDataRoot(), which looks at the final data root.
    if (userId_ != 0 && !pending_.empty()) {
        applyPendingChoices();
        SYNC_LOG_INFO("Saved the settings given before the user was known to %s", key.c_str());
        writeProfile();
    }
    findDefaultDataRoot();
}

void AppSettings::findDefaultDataRoot() {
    const bool storedRootPresent = !dataRoot_.empty() && lpPathFileExists(dataRoot_);
    const std::u16string home = qor::specialFolderU16(qor::SpecialFolder::Profile);
    if (!home.empty()) {
        const std::u16string candidate = joinPath(home, kDefaultFolderName);
        if (validateDataRoot(candidate, storedRootPresent)) {
            defaultDataRoot_ = candidate;
            SYNC_LOG_INFO("Default data root located at %s", qor::u8(candidate).c_str());
        }
    }
    // A default found by an earlier load stays when this attempt fails; the unchecked fallback
    // below is for having none at all.
    if (!defaultDataRoot_.empty()) return;
    SYNC_LOG_ERROR("Failed to location data root at partition roots, resort to home directory");
    defaultDataRoot_ = joinPath(home.empty() ? u"/" : home, kDefaultFolderName);
    SYNC_LOG_INFO("Default data root located at %s", qor::u8(defaultDataRoot_).c_str());
}

void AppSettings::writeProfile() {
    const std::string key = profileKey();
    if (qor::reg::createKey(qor::reg::Hive::CurrentUser, key) != qor::reg::kErrorSuccess) return;
    const std::u16string key16 = qor::u16(key);
    const auto hive = qor::reg::Hive::CurrentUser;
    // Write failures are not reported: save() restarts the sync thread either way.
    (void)qor::reg::setString(hive, key16, u"enabled", enabled_ ? u"true" : u"false");
    // An empty data root leaves the registry value untouched. The sync interval is read by load()
    // but not written here.
    if (!dataRoot_.empty()) (void)qor::reg::setString(hive, key16, u"dataRoot", dataRoot_);
    (void)qor::reg::setString(hive, key16, u"groups", groupIdsToText(groups_));
}

void AppSettings::save() {
    if (userId_ == 0) return;
    writeProfile();
    // Calling an unset std::function throws, hence the test.
    if (savedHandler_) savedHandler_();
}
