#pragma once
// Store: the state of the local cloud service (users, sessions, groups, the file tree
// with its versions, content blobs, the per-group event feed, transfer tokens and
// received installation reports), kept in one SQLite file.
//
// Every method is thread-safe: it takes the store's lock and runs as one transaction,
// so a change and the events it appends are visible together or not at all.
//
// Ids: item ids start at 1000 and are the same for `id` and `fileid`; version (history)
// ids come from their own range, so that mixing the two is caught. Id 0 is the root
// folder of every group. Times are seconds since 1970 from a clock that never repeats
// a value for two changes (see `tick`), so an event cursor never skips a change made in
// the same second.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace devcloud {

// Outcome of a store operation; the service maps it onto a result word and HTTP status.
enum class Outcome {
    Ok,
    NotExist,      // item, parent, version or blob missing (or deleted)
    Conflict,      // a sibling of that name exists
    Invalid,       // request that can never succeed (bad name, folder into itself, ...)
    Failed,        // SQLite failure
};

enum class Role { None = 0, Viewer = 1, Member = 2, Owner = 3 };

// Parses "owner", "member", "viewer"; anything else is Role::None.
Role roleFromText(const std::string& text);

struct User {
    int64_t id = 0;
    std::string name;
    std::string avatar;
};

struct Group {
    int64_t id = 0;
    int64_t corpid = 0;
    std::string name;
    std::string type = "normal";
    std::string defaultType = "normal";
    int64_t ctime = 0;
    int64_t mtime = 0;
    int64_t creatorId = 0;
    int memberCount = 0;
    int memberCountLimit = 500;
};

struct Item {
    int64_t id = -404;
    int64_t groupId = 0;
    int64_t parentId = 0;
    std::string name;
    bool folder = false;
    int64_t size = 0;
    std::string sha1;  // content hash, also the blob's storage name; empty for folders
    int fver = 0;
    int64_t ctime = 0;
    int64_t mtime = 0;
    int64_t creatorId = 0;
    int64_t modifierId = 0;
};

struct Version {
    int64_t id = 0;  // history id
    int64_t itemId = 0;
    int64_t groupId = 0;
    int fver = 0;
    std::string name;
    int64_t size = 0;
    std::string sha1;
    int64_t mtime = 0;
    int64_t modifierId = 0;
};

struct Event {
    int64_t itemId = 0;
    int64_t groupId = 0;
    std::string action;  // "create", "delete", "recover", "update", "rename", "move"
    std::string data;    // the item's name after the change
    int64_t mtime = 0;
};

struct TreeEntry {
    std::string path;  // names joined with '/', relative to the group root
    Item item;
};

struct Report {
    std::string company;
    std::string body;
    int64_t received = 0;
};

// True when `name` can be one path component: not empty, at most 255 bytes, no '/',
// '\\' or NUL, not "." or "..".
bool validName(const std::string& name);

// Lower-case hexadecimal SHA-1 of `data`.
std::string sha1Hex(const std::string& data);
// `bytes` random bytes as lower-case hexadecimal text.
std::string randomHex(size_t bytes);

class Store {
public:
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (creating when needed) the database at `path`. On failure returns false and
    // sets *error.
    bool open(const std::string& path, std::string* error);

    // Users and sessions. A user may hold several session ids.
    Outcome putUser(const User& user, const std::string& sid);
    bool userBySession(const std::string& sid, User* user);
    // Ends a session; false when there was none.
    bool endSession(const std::string& sid);
    bool user(int64_t id, User* user);

    // Groups and membership. putGroup creates or replaces a group's description.
    Outcome putGroup(const Group& group);
    Outcome putMember(int64_t groupId, int64_t userId, Role role);
    bool group(int64_t id, Group* group);
    std::vector<Group> groupsOf(int64_t userId);
    Role role(int64_t groupId, int64_t userId);

    // Content blobs, named by their SHA-1.
    std::string putBlob(const std::string& data);
    bool blob(const std::string& sha1, std::string* data);

    // The live item `id` of `groupId` (NotExist when missing, deleted or in another group).
    Outcome item(int64_t groupId, int64_t id, Item* out);
    // Live children of folder `parentId`, ordered by id; `offset` and `count` page them
    // (count < 0: all).
    Outcome children(int64_t groupId, int64_t parentId, int64_t offset, int64_t count,
                     std::vector<Item>* out);

    // Creates `name` below `parentId`, first finding or creating each folder of
    // `parentPath` below it. A file over an existing file of that name becomes that
    // file's next version; any other clash is Conflict. An empty `sha1` makes a folder;
    // otherwise the blob must exist.
    Outcome create(int64_t groupId, int64_t parentId, const std::vector<std::string>& parentPath,
                   const std::string& name, const std::string& sha1, int64_t userId, Item* out);
    // Gives file `id` new content (its next version, the old one stays in its history).
    Outcome update(int64_t groupId, int64_t id, const std::string& sha1, int64_t userId, Item* out);
    Outcome rename(int64_t groupId, int64_t id, const std::string& name, int64_t userId, Item* out);
    // Deletes an item with everything below it; one "delete" event names the item.
    Outcome remove(int64_t groupId, int64_t id, int64_t userId);
    // Moves or copies `ids` (all in `groupId`) below `targetParent` of `targetGroup`;
    // checked in full before anything changes.
    Outcome moveOrCopy(int64_t groupId, const std::vector<int64_t>& ids, int64_t targetGroup,
                       int64_t targetParent, bool move, int64_t userId);

    // Versions of file `itemId` in `groupId`, newest first, the current one included.
    Outcome histories(int64_t groupId, int64_t itemId, int64_t offset, int64_t count,
                      std::vector<Version>* out);
    // Makes version `historyId` the file's current content again, as a new version.
    Outcome recover(int64_t groupId, int64_t itemId, int64_t historyId, int64_t userId, Item* out);

    // Events of `groupId` whose mtime is at least `since`, oldest first.
    std::vector<Event> events(int64_t groupId, int64_t since);

    // One-use or reusable tokens that authorise storage transfers without a session.
    std::string putToken(const std::string& kind, const std::string& value);
    // Finds `token` of `kind`; when `consume` it is deleted.
    bool token(const std::string& kind, const std::string& token, bool consume, std::string* value);

    Outcome putReport(const Report& report);
    std::vector<Report> reports();

    // The whole live tree of a group, parents before children.
    std::vector<TreeEntry> tree(int64_t groupId);
    // Looks up a live item by its '/'-joined path (empty path: NotExist).
    Outcome itemByPath(int64_t groupId, const std::string& path, Item* out);

    // The current time of the service clock (does not advance it).
    int64_t now();

private:
    class Txn;
    int64_t tick();
    bool exec(const char* sql);
    Outcome loadItem(int64_t groupId, int64_t id, Item* out);
    Outcome findChild(int64_t groupId, int64_t parentId, const std::string& name, Item* out);
    bool isFolder(int64_t groupId, int64_t id);
    Outcome insertItem(Item* item, int64_t userId);
    Outcome addVersion(Item* item, const std::string& sha1, int64_t userId);
    bool appendEvent(const Item& item, const char* action);
    bool setDeleted(int64_t id);
    Outcome copySubtree(const Item& source, int64_t targetGroup, int64_t targetParent,
                        int64_t userId);
    bool isInside(int64_t groupId, int64_t id, int64_t ancestor);
    void collectTree(int64_t groupId, int64_t parentId, const std::string& prefix,
                     std::vector<TreeEntry>* out);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    int64_t lastTick_ = 0;
};

}  // namespace devcloud
