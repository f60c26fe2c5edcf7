#pragma once
// Store: the state of the local cloud service (users, sessions, groups, the file tree
// with its versions, content blobs, the per-group event feed, transfer tokens and
// received installation reports), kept in one SQLite file.
//
// Every method is thread-safe. Changes take the store's lock and run as one transaction
// on the writer connection, so a change and the events it appends are visible together
// or not at all. Reads run on connections of their own (WAL), never behind a change.
//
// Ids: an item's `id` names its place in the tree (item ids start at 1000; id 0 is the
// root folder of every group). A file also has a `fileid` from a range of its own
// (kFirstFileId up, beyond 32 bits), kept across versions, renames and moves; a folder's
// `fileid` is its `id`. Version (history) ids come from a third range. Distinct ranges
// make a mix-up of the kinds fail instead of passing unseen.
//
// Times are seconds since 1970 from the service clock: the real clock, unless a test
// holds it at a fixed second (`holdClock`), so several changes can share one second.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace devcloud {

class SqlConnection;

// Outcome of a store operation; the service maps it onto a result word and HTTP status.
enum class Outcome {
    Ok,
    NotExist,      // item, parent, version or blob missing (or deleted)
    Conflict,      // a sibling of that name exists
    Invalid,       // request that can never succeed (bad name, folder into itself, ...)
    Failed,        // SQLite failure
};

enum class Role { None = 0, Viewer = 1, Member = 2, Owner = 3 };

// Which of an item's two ids a request names.
enum class IdKind { Id, FileId, Either };

// Which children a listing gives.
enum class ListFilter { All, Folders, Files };

constexpr int64_t kFirstFileId = 5000000001;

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
    int64_t fileId = -404;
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
    std::string secureGuid;  // the security GUID given with the current version; "" for none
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
    int64_t fileId = 0;  // the item's fileid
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

    // The live item of `groupId` that `key` names as `kind` (NotExist when missing,
    // deleted or in another group).
    Outcome item(int64_t groupId, int64_t key, IdKind kind, Item* out);
    // Live children of folder `parentId` that pass `filter`, ordered by id; `offset` and
    // `count` page the filtered list (count < 0: all).
    Outcome children(int64_t groupId, int64_t parentId, ListFilter filter, int64_t offset,
                     int64_t count, std::vector<Item>* out);

    // Creates `name` below `parentId`, first finding or creating each folder of
    // `parentPath` below it. A file over an existing file of that name becomes that
    // file's next version; any other clash is Conflict. An empty `sha1` makes a folder;
    // otherwise the blob must exist. A file's `secureGuid` is kept with the version.
    Outcome create(int64_t groupId, int64_t parentId, const std::vector<std::string>& parentPath,
                   const std::string& name, const std::string& sha1, int64_t userId, Item* out,
                   const std::string& secureGuid = std::string());
    // Gives the file `key` names new content (its next version, the old one stays in its
    // history), with the security GUID given with it.
    Outcome update(int64_t groupId, int64_t key, IdKind kind, const std::string& sha1, int64_t userId,
                   Item* out, const std::string& secureGuid = std::string());
    Outcome rename(int64_t groupId, int64_t key, IdKind kind, const std::string& name, int64_t userId,
                   Item* out);
    // Deletes an item with everything below it; one "delete" event names the item.
    Outcome remove(int64_t groupId, int64_t id, int64_t userId);
    // Moves or copies `ids` (all in `groupId`) below `targetParent` of `targetGroup`;
    // checked in full before anything changes.
    Outcome moveOrCopy(int64_t groupId, const std::vector<int64_t>& ids, int64_t targetGroup,
                       int64_t targetParent, bool move, int64_t userId);

    // Versions of file `itemId` in `groupId`, newest first, the current one included.
    Outcome histories(int64_t groupId, int64_t itemId, int64_t offset, int64_t count,
                      std::vector<Version>* out);
    // Makes version `historyId` the current content of the file `key` (its id or its
    // fileid) again, as a new version.
    Outcome recover(int64_t groupId, int64_t key, int64_t historyId, int64_t userId, Item* out);
    // Version `historyId` of the live file `key` names (its id or its fileid).
    Outcome version(int64_t groupId, int64_t key, int64_t historyId, Version* out);

    // Events of `groupId` whose mtime is at least `since`, oldest first.
    std::vector<Event> events(int64_t groupId, int64_t since);

    // One-use or reusable tokens that authorise storage transfers without a session.
    std::string putToken(const std::string& kind, const std::string& value);
    // Finds `token` of `kind`; when `consume` it is deleted.
    bool token(const std::string& kind, const std::string& token, bool consume, std::string* value);

    // The content a "download" token hands out; false when the token or blob is unknown.
    // Served from memory once read, since neither a token nor a blob ever changes.
    bool download(const std::string& token, std::string* data);

    Outcome putReport(const Report& report);
    std::vector<Report> reports();

    // The whole live tree of a group, parents before children.
    std::vector<TreeEntry> tree(int64_t groupId);
    // Looks up a live item by its '/'-joined path (empty path: NotExist).
    Outcome itemByPath(int64_t groupId, const std::string& path, Item* out);

    // The service clock: the held second, else the real time.
    int64_t now();
    // Holds the clock at `time` (seconds since 1970); `time` <= 0 lets it run again.
    void holdClock(int64_t time);
    bool clockHeld();

private:
    class Txn;
    class ReadConnection;
    Outcome loadItem(SqlConnection& c, int64_t groupId, int64_t key, IdKind kind, Item* out);
    Outcome findChild(SqlConnection& c, int64_t groupId, int64_t parentId, const std::string& name,
                      Item* out);
    bool isFolder(SqlConnection& c, int64_t groupId, int64_t id);
    Outcome insertItem(SqlConnection& c, Item* item, int64_t userId);
    Outcome addVersion(SqlConnection& c, Item* item, const std::string& sha1, int64_t userId,
                       const std::string& secureGuid = std::string());
    bool appendEvent(SqlConnection& c, const Item& item, const char* action);
    bool setDeleted(SqlConnection& c, int64_t id);
    Outcome copySubtree(SqlConnection& c, const Item& source, int64_t targetGroup, int64_t targetParent,
                        int64_t userId);
    bool isInside(SqlConnection& c, int64_t groupId, int64_t id, int64_t ancestor);
    void collectTree(SqlConnection& c, int64_t groupId, int64_t parentId, const std::string& prefix,
                     std::vector<TreeEntry>* out);

    std::mutex mutex_;  // held by every change
    std::unique_ptr<SqlConnection> writer_;
    std::string path_;
    std::mutex readersMutex_;
    std::vector<std::unique_ptr<SqlConnection>> readers_;  // idle reader connections
    std::shared_mutex downloadsMutex_;
    // Download token -> its bytes.
    std::unordered_map<std::string, std::shared_ptr<const std::string>> downloads_;
    size_t downloadBytes_ = 0;
    std::atomic<int64_t> heldTime_{0};
    int64_t nextFileId_ = kFirstFileId;
};

}  // namespace devcloud
