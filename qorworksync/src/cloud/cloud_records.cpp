/*
 * Turns parsed JSON replies into the engine's records and maps the server's verdicts and event
 * names to codes. Single members are reached through jsonMember() and the typed readers, which put
 * a default in place of a missing or wrongly typed member, so a damaged reply yields a record of
 * defaults instead of an exception. Callers therefore judge a reply by parseResultCode(), the
 * transport's code or a missing id, not by whether a record came back.
 */
#include "qorworksync/include/qorworksync/cloud_records.h"

#include <json/json.h>
#include <strings.h>

#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/cloud/cloud_log.h"

namespace qorsync {

namespace {

// A number sent as text, such as "12", counts as missing. The caller picks the default, since 0
// suits some fields and kMissingId others.
int64_t readInt64(const Json::Value& value, const char* key, int64_t missing) {
    const Json::Value& v = jsonMember(value, key);
    return v.isInt64() ? v.asInt64() : missing;
}

int readInt(const Json::Value& value, const char* key) {
    const Json::Value& v = jsonMember(value, key);
    // A number beyond the int range reads as 0, not as a truncated value.
    return v.isInt() ? v.asInt() : 0;
}

std::string readString(const Json::Value& value, const char* key) {
    const Json::Value& v = jsonMember(value, key);
    return v.isString() ? v.asString() : std::string();
}

bool readBool(const Json::Value& value, const char* key) {
    const Json::Value& v = jsonMember(value, key);
    return v.isBool() && v.asBool();
}

// The position is the event code: eventActionCode() and eventActionName() both index with it, so
// the order has to follow kEventCreate to kEventMove.
constexpr const char* kActionNames[] = {"unknown", "create", "delete", "recover",
                                        "update",  "rename", "move"};

}  // namespace

const Json::Value& jsonMember(const Json::Value& value, const char* key) {
    static const Json::Value kNull;
    // Json::Value::find accepts only objects and null, so arrays and plain values are turned away
    // first. The result is a reference: the shared null outlives the call, but a found member
    // lives only as long as the value passed in.
    if (!value.isObject()) return kNull;
    const Json::Value* found = value.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : kNull;
}

std::string jsonIndented(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "   ";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}

int eventActionCode(const std::string& text) {
    // The first name is skipped, so the text "unknown" ends in the same fallback as an unlisted
    // one. Case does not matter: "Delete" matches "delete".
    for (int code = kEventCreate; code <= kEventMove; ++code) {
        if (strcasecmp(text.c_str(), kActionNames[code]) == 0) return code;
    }
    return kEventUnknown;
}

const char* eventActionName(int code) {
    return (code >= kEventCreate && code <= kEventMove) ? kActionNames[code] : kActionNames[0];
}

CloudUser parseCloudUser(const Json::Value& value) {
    CloudUser user;
    user.id = readInt64(value, "id", 0);
    user.name = readString(value, "name");
    user.avatar = readString(value, "avatar");
    return user;
}

std::map<std::string, int> parseUserAcl(const Json::Value& value) {
    std::map<std::string, int> acl;
    if (!value.isObject()) return acl;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->isInt()) acl[it.name()] = it->asInt();
    }
    return acl;
}

CloudFile parseCloudFile(const Json::Value& value) {
    CloudFile file;
    // id, fileid and parentid fall back to kMissingId, so a reply without an item can be told from
    // one that names an item.
    file.id = readInt64(value, "id", kMissingId);
    file.fileid = readInt64(value, "fileid", kMissingId);
    file.groupid = readInt64(value, "groupid", 0);
    file.parentid = readInt64(value, "parentid", kMissingId);
    file.fname = readString(value, "fname");
    file.fsize = readInt64(value, "fsize", 0);
    file.ftype = readString(value, "ftype");
    file.ctime = readInt64(value, "ctime", 0);
    file.mtime = readInt64(value, "mtime", 0);
    file.store = readInt(value, "store");
    file.fver = readInt(value, "fver");
    file.fsha = readString(value, "fsha");
    file.storeid = readString(value, "storeid");
    file.deleted = readBool(value, "deleted");
    file.secure_guid = readString(value, "secure_guid");
    file.creator = parseCloudUser(jsonMember(value, "creator"));
    file.modifier = parseCloudUser(jsonMember(value, "modifier"));
    file.user_acl = parseUserAcl(jsonMember(value, "user_acl"));
    return file;
}

GroupCreator parseGroupCreator(const Json::Value& value) {
    GroupCreator creator;
    creator.id = readInt64(value, "id", 0);
    creator.name = readString(value, "name");
    creator.avatar = readString(value, "avatar");
    creator.corpid = readInt64(value, "corpid", 0);
    return creator;
}

GroupInfo parseGroupInfo(const Json::Value& value) {
    GroupInfo group;
    group.id = readInt64(value, "id", 0);
    group.corpid = readInt64(value, "corpid", 0);
    group.name = readString(value, "name");
    group.type = readString(value, "type");
    group.default_type = readString(value, "default_type");
    group.ctime = readInt64(value, "ctime", 0);
    group.mtime = readInt64(value, "mtime", 0);
    group.creator = parseGroupCreator(jsonMember(value, "creator"));
    group.member_count = readInt(value, "member_count");
    group.member_count_limit = readInt(value, "member_count_limit");
    return group;
}

UserInfo parseUserInfo(const Json::Value& value) {
    UserInfo user;
    user.avatar = readString(value, "avatar");
    user.id = readInt64(value, "id", 0);
    return user;
}

GroupEvent parseGroupEvent(const Json::Value& value) {
    GroupEvent event;
    event.fileid = readInt64(value, "fileid", 0);
    event.groupid = readInt64(value, "groupid", 0);
    event.action = eventActionCode(readString(value, "action"));
    event.data = readString(value, "data");
    event.mtime = readInt64(value, "mtime", 0);
    return event;
}

GroupEvents parseGroupEvents(const Json::Value& reply) {
    GroupEvents feed;
    // utime and the events are read independently: a reply whose events are no array still yields
    // its utime, with an empty feed.
    feed.utime = readInt64(reply, "utime", 0);
    const Json::Value& events = jsonMember(reply, "events");
    if (events.isArray()) {
        for (const Json::Value& event : events) feed.events.push_back(parseGroupEvent(event));
    }
    return feed;
}

DownloadInfo parseDownloadInfo(const Json::Value& reply) {
    // The address sits one level down; without fileinfo the lookups run on the shared null and
    // give empty texts.
    const Json::Value& fileinfo = jsonMember(reply, "fileinfo");
    DownloadInfo info;
    info.url = readString(fileinfo, "url");
    info.sha1 = readString(fileinfo, "sha1");
    info.store = readString(fileinfo, "store");
    return info;
}

bool parseCloudFileList(const Json::Value& array, std::vector<CloudFile>& list) {
    // False means the value is no array and leaves the list untouched; an empty array is a success
    // that adds nothing. Items are appended, so several pages can be gathered in one list.
    if (!array.isArray()) return false;
    list.reserve(list.size() + array.size());
    for (const Json::Value& item : array) list.push_back(parseCloudFile(item));
    return true;
}

int parseResultCode(const Json::Value& reply) {
    const Json::Value& member = jsonMember(reply, "result");
    // A verdict that is not text (a number, true, an object) is no success.
    if (!member.isNull() && !member.isString()) {
        CLOUD_LOG_DEBUG("Server returned a result that is not text");
        return kSyncServerError;
    }
    const std::string result = readString(reply, "result");
    // A reply without a result, a null one included, counts as success, so the caller has to weigh
    // the transport's code as well.
    if (result.empty() || result == "ok") return kSyncOk;
    CLOUD_LOG_DEBUG("Server returned [%s: %s]", result.c_str(), readString(reply, "msg").c_str());
    return serverResultToError(result.c_str());
}

}  // namespace qorsync
