#pragma once
// AppSettings: the engine's per-user settings (sync on/off, data root, groups, sync
// interval) and the session and cloud user they belong to. Each cloud user's values
// live in the registry store under HKCU "SOFTWARE\Marbrook\qor_work_sync\profiles\<id>"
// as REG_SZ texts; load() reads them once the user id is known, save() writes them.
//
// Reading never fails: a missing key or value, a value that is not a text or longer
// than 2,047 UTF-16 units leaves its field as it was ("enabled" reads as true).
// REQUIRES: external synchronisation; the engine uses it from its main thread and
// from its sync thread at points where the other does not.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class AppSettings {
public:
    static constexpr char kKeyPath[] = "SOFTWARE\\Marbrook\\qor_work_sync";
    static constexpr char16_t kDefaultFolderName[] = u"同步目录";
    static constexpr int32_t kDefaultSyncInterval = 15;
    static constexpr int32_t kMinSyncInterval = 5;
    static constexpr int32_t kMaxSyncInterval = 21600;
    // Texts longer than this (with their terminator, in a 4,096-byte buffer) are ignored.
    static constexpr size_t kMaxValueUnits = 2047;

    AppSettings() = default;

    // Reads the stored user's profile and finds the default data root:
    //   "dataRoot"      -> normalised and stored as the data root
    //   "enabled"       -> exactly "true" is true, any other text false, missing true
    //   "groups"        -> every run of ASCII digits is added to the group set; the set
//                      then belongs to this user, and a load for another user (or a
//                      new session, see setSid) starts from an empty set, so one
//                      user's groups never merge into another's profile
    //   "sync_interval" -> leading decimal integer (none: 0), kept within 5..21600
    // The default data root is the home folder + "/同步目录", created when missing (and
    // removed again when a stored data root exists), else taken unchecked.
    // With a known user, the choices made while no user was known (see the setters) are
    // then applied over what was read, once, and written into the profile as save()
    // writes it (without the saved handler: the sync thread calling load() goes on with
    // the values).
    void load();

    // With a known user: writes "enabled", "dataRoot" (when not empty) and "groups",
    // then calls the saved handler (restarting the sync thread) even when the registry
    // could not be written. With user id 0 it does nothing at all.
    void save();

    // Stores the session id (empty clears it) and forgets the user id. Groups loaded for
    // a user are dropped with it; groups chosen while no user was loaded yet are kept
    // for the next load.
    void setSid(std::string_view sessionId);

    // Called at the end of every save() with a known user.
    void setSavedHandler(std::function<void()> handler) { savedHandler_ = std::move(handler); }

    // The user's choices. One made while no user is known (user id 0) takes effect at
    // once and is also kept for the user who becomes known next, so that their profile
    // (read later, by load) does not undo it and the next start finds it there.
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    const std::u16string& dataRoot() const { return dataRoot_; }
    void setDataRoot(std::u16string dataRoot);
    const std::set<int64_t>& groups() const { return groups_; }
    void addGroup(int64_t groupId);
    void removeGroup(int64_t groupId);

    const std::u16string& defaultDataRoot() const { return defaultDataRoot_; }
    // The data root when set, else the default data root.
    const std::u16string& effectiveDataRoot() const;
    const std::string& sessionId() const { return sessionId_; }
    int64_t userId() const { return userId_; }
    void setUserId(int64_t userId) { userId_ = userId; }
    int32_t syncInterval() const { return syncInterval_; }

    // "SOFTWARE\Marbrook\qor_work_sync\profiles\<user id>".
    std::string profileKey() const;

private:
    // Choices made while no user was known, for the next user loaded.
    struct PendingChoices {
        std::optional<bool> enabled;
        std::optional<std::u16string> dataRoot;
        std::map<int64_t, bool> groups;  // id -> added (true) or removed (false)
        bool empty() const { return !enabled && !dataRoot && groups.empty(); }
    };

    void findDefaultDataRoot();
    void applyPendingChoices();
    // Writes "enabled", "dataRoot" (when not empty) and "groups" into the profile.
    void writeProfile();

    bool enabled_ = true;
    std::u16string defaultDataRoot_;
    std::u16string dataRoot_;
    std::string sessionId_;
    int64_t userId_ = 0;
    std::set<int64_t> groups_;
    int64_t groupsOwner_ = 0;  // the user whose profile the group set was loaded from
    int32_t syncInterval_ = kDefaultSyncInterval;
    PendingChoices pending_;
    std::function<void()> savedHandler_;
};

// Whether the folder can serve as data root. A missing folder is created (its parent
// must exist) and, with `removeCreatedFolder`, removed again; an existing one must
// take a probe file "qwstest_1357.qorsync.tmp", which is deleted afterwards.
bool validateDataRoot(std::u16string_view folder, bool removeCreatedFolder);

// The leading decimal integer of a text (after blanks, with an optional sign,
// saturating), kept within kMinSyncInterval..kMaxSyncInterval; no digits reads as 0.
int32_t parseSyncInterval(std::u16string_view text);
