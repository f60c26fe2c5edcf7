#pragma once
// Records of the cloud REST API and their readers from JSON replies.
//
// Contract of every reader: it never throws. A member that is missing, or holds a
// JSON value of another type than the record expects, reads as that member's default
// (-404 for the ids of a CloudFile, 0 for other numbers, "" for texts, false, empty
// map). A reply that is not an object reads as all defaults.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace qorsync {

// Id of an item that does not exist: cloud records without an id, database lookups
// that find nothing.
constexpr int64_t kMissingId = -404;

struct CloudUser {
    int64_t id = 0;
    std::string name;
    std::string avatar;
};

// One cloud file, folder or version entry.
struct CloudFile {
    int64_t id = kMissingId;
    int64_t fileid = kMissingId;
    int64_t groupid = 0;
    int64_t parentid = kMissingId;
    std::string fname;
    int64_t fsize = 0;
    std::string ftype;
    int64_t ctime = 0;
    int64_t mtime = 0;
    int store = 0;
    int fver = 0;
    std::string fsha;
    std::string storeid;
    bool deleted = false;
    std::string secure_guid;
    CloudUser creator;
    CloudUser modifier;
    std::map<std::string, int> user_acl;
};

struct GroupCreator {
    int64_t id = 0;
    std::string name;
    std::string avatar;
    int64_t corpid = 0;
};

// One team group.
struct GroupInfo {
    int64_t id = 0;
    int64_t corpid = 0;
    std::string name;
    std::string type;
    std::string default_type;
    int64_t ctime = 0;
    int64_t mtime = 0;
    GroupCreator creator;
    int member_count = 0;
    int member_count_limit = 0;
};

// The signed-in user.
struct UserInfo {
    std::string avatar;
    int64_t id = 0;
};

// Action codes of the group event feed.
enum GroupEventAction : int {
    kEventUnknown = 0,
    kEventCreate = 1,
    kEventDelete = 2,
    kEventRecover = 3,
    kEventUpdate = 4,
    kEventRename = 5,
    kEventMove = 6,
};

// One change of a group's event feed.
struct GroupEvent {
    int64_t fileid = 0;
    int64_t groupid = 0;
    int action = kEventUnknown;
    std::string data;
    int64_t mtime = 0;
};

struct GroupEvents {
    int64_t utime = 0;
    std::vector<GroupEvent> events;
};

// Where a file's content can be fetched.
struct DownloadInfo {
    std::string url;
    std::string sha1;
    std::string store;
};

// The member key of an object; a null value when it is missing or value is no object
// (jsoncpp's own lookup throws on those).
const Json::Value& jsonMember(const Json::Value& value, const char* key);
// The value's JSON text in the indented form requests carry: three blanks per level,
// one member a line, UTF-8 as it is.
std::string jsonIndented(const Json::Value& value);

// "create", "delete", ... (any letter case) -> code; any other text -> kEventUnknown.
int eventActionCode(const std::string& text);
// Code -> lower-case action word; "unknown" outside 1..6.
const char* eventActionName(int code);

CloudUser parseCloudUser(const Json::Value& value);
CloudFile parseCloudFile(const Json::Value& value);
GroupCreator parseGroupCreator(const Json::Value& value);
GroupInfo parseGroupInfo(const Json::Value& value);
UserInfo parseUserInfo(const Json::Value& value);
GroupEvent parseGroupEvent(const Json::Value& value);
// "utime" and the array "events" of a feed reply.
GroupEvents parseGroupEvents(const Json::Value& reply);
// The object "fileinfo" of a download-information reply.
DownloadInfo parseDownloadInfo(const Json::Value& reply);
// Every member of the object whose value is an integer; others are skipped.
std::map<std::string, int> parseUserAcl(const Json::Value& value);
// One record per element of the array, in order; appends to list. Returns false,
// leaving list untouched, when the value is not an array.
bool parseCloudFileList(const Json::Value& array, std::vector<CloudFile>& list);

// The server's verdict in a reply: 0 when "result" is missing, empty or exactly
// "ok"; otherwise serverResultToError of it (logged with the reply's "msg").
int parseResultCode(const Json::Value& reply);

}  // namespace qorsync
