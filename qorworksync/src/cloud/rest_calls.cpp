// The REST calls of CloudConnection: each builds its address, sends it through the
// transport and reads the reply into its record.

#include <json/json.h>

#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/cloud/cloud_log.h"
#include "qorworksync/src/cloud/reply_bounds.h"
#include "qorworksync/src/cloud/request_url.h"
#include "qorworksync/src/path_utils.h"

namespace qorsync {

namespace {

using Id = long long;

// The transport's code when it failed, otherwise the server's verdict.
int transferThenServer(int transfer, const Json::Value& reply) {
    // The transport comes first because a reply left null by a failed transfer would pass
    // parseResultCode() as success.
    return transfer != kSyncOk ? transfer : parseResultCode(reply);
}

// The server's verdict when it names a failure, otherwise the transport's code.
int serverThenTransfer(int transfer, const Json::Value& reply) {
    // Suits calls where the reason matters more than the failed transfer: an HTTP error whose body
    // names a failure returns that failure. A body without a result reads as kSyncOk, and the
    // transport's code stands.
    const int server = parseResultCode(reply);
    return server != kSyncOk ? server : transfer;
}

std::string filePath(const std::string& base, int64_t groupId, int64_t fileId) {
    // One address serves reading, renaming and deleting an item; the HTTP method tells them apart.
    // The casts match %lld on platforms where int64_t is a long.
    return qor::format("%s/api/v3/groups/%lld/files/%lld", base.c_str(), static_cast<Id>(groupId),
                       static_cast<Id>(fileId));
}

}  // namespace

int CloudConnection::getUserInfo(const std::string& sid, UserInfo& user) {
    RequestUrl url;
    url.formatString("%s/api/v3/userinfo", accountBase_.c_str());
    CLOUD_LOG_INFO("Get user info from: %s", url.text().c_str());
    // Cleared before the call, so a failed one leaves id 0 instead of an earlier user's id; the
    // avatar is not touched then.
    user.id = 0;
    Json::Value reply;
    const int rc = get(url.text(), sid, reply, kRecordReply);
    if (rc == kSyncOk) user = parseUserInfo(reply);
    return rc;
}

int CloudConnection::getGroupInfo(const std::string& sid, int64_t groupId, GroupInfo& group) {
    RequestUrl url;
    url.formatString("%s/api/v3/groups/%lld", driveBase_.c_str(), static_cast<Id>(groupId));
    url.appendQueryParam("include", false);
    Json::Value reply;
    const int rc = get(url.text(), sid, reply, kRecordReply);
    // Parsed after a failure too: the group is overwritten with whatever the reply holds, and its
    // id is 0 when the reply has none.
    group = parseGroupInfo(reply);
    return rc;
}

// Fetches one page and appends it to the list, so a caller can collect pages by raising the
// offset. A failed call adds nothing.
int CloudConnection::listFiles(const std::string& sid, int64_t groupId, int64_t parentId,
                               int offset, int count, const std::string& orderby,
                               const std::string& order, const std::string& exts,
                               const std::string& filter, std::vector<CloudFile>& list) {
    RequestUrl url;
    url.formatString("%s/api/v3/groups/%lld/files", driveBase_.c_str(), static_cast<Id>(groupId));
    url.appendQueryParam("parentid", parentId);
    url.appendQueryParam("offset", offset);
    url.appendQueryParam("count", count);
    const std::pair<const char*, const std::string*> optional[] = {
        {"orderby", &orderby}, {"order", &order}, {"exts", &exts}, {"filter", &filter}};
    for (const auto& [name, value] : optional) {
        if (!value->empty()) url.appendQueryParam(name, *value);
    }
    Json::Value reply;
    // The count also sizes the reply limit: 100 items allow 64 KiB + 100 * 16 KiB = 1,703,936
    // bytes and 1024 + 100 * 256 = 26,624 values.
    const int rc = get(url.text(), sid, reply, pageReply(count));
    if (rc != kSyncOk) return rc;
    if (parseCloudFileList(jsonMember(reply, "files"), list)) return kSyncOk;
    // Reached when the transfer worked but "files" is no array. The server's own reason is
    // preferred; without one the reply counts as malformed. An empty array does not come here, so
    // an empty folder is a success.
    const int server = parseResultCode(reply);
    return server != kSyncOk ? server : kSyncInvalidJson;
}

int CloudConnection::getFileInfo(const std::string& sid, int64_t groupId, int64_t fileId,
                                 CloudFile& file) {
    // Set before the argument check, so that the early return also leaves the file without a valid
    // id.
    file.id = kMissingId;
    file.fileid = kMissingId;
    if (fileId == kMissingId) return kSyncInvalidArguments;
    Json::Value reply;
    const int rc = get(filePath(driveBase_, groupId, fileId), sid, reply, kRecordReply);
    // Overwrites the file on failure too; a reply without an item puts the ids back to kMissingId.
    file = parseCloudFile(reply);
    // Only the service's own "no such file" says the item is gone; any other failure
    // says nothing about it.
    if ((rc == kSyncOk || rc == kSyncHttpError) && parseResultCode(reply) == kSyncFileNotFound) {
        return kSyncFileNotFound;
    }
    return rc;
}

int CloudConnection::getDownloadInfo(const std::string& sid, int64_t groupId, int64_t fileId,
                                     bool isblocks, const std::string& store, DownloadInfo& info) {
    RequestUrl url;
    url.formatString("%s/download", filePath(driveBase_, groupId, fileId).c_str());
    url.appendQueryParam("isblocks", isblocks);
    if (!store.empty()) url.appendQueryParam("store", store);
    url.appendQueryParam("action", "download");
    Json::Value reply;
    const int rc = get(url.text(), sid, reply, kRecordReply);
    // The record is filled whatever the outcome; without a fileinfo its url is empty, so the
    // returned code has to be checked before the url is used.
    info = parseDownloadInfo(reply);
    return serverThenTransfer(rc, reply);
}

int CloudConnection::getGroupEvents(const std::string& sid, int64_t groupId, int64_t parentId,
                                    int64_t utime, GroupEvents& events) {
    RequestUrl url;
    url.formatString("%s/api/cooper/groups/%lld/sync", driveBase_.c_str(), static_cast<Id>(groupId));
    url.appendQueryParam("parentid", parentId);
    url.appendQueryParam("utime", utime);
    Json::Value reply;
    const int rc = get(url.text(), sid, reply, kEventsReply);
    // The feed is replaced only on success, so after a failure the caller still holds the events
    // and utime it passed in and can ask again from the same point.
    if (rc == kSyncOk) events = parseGroupEvents(reply);
    return rc;
}

int CloudConnection::requestUpload(const std::string& sid, int64_t groupId, int64_t parentId,
                                   int64_t size, const std::string& name, const std::string& method,
                                   const std::string& store, Json::Value& reply) {
    RequestUrl url;
    url.formatString("%s/api/files/upload/request", driveBase_.c_str());
    url.appendQueryParam("groupid", groupId);
    url.appendQueryParam("parentid", parentId);
    url.appendQueryParam("size", size);
    // A file name may hold '&', '#' or spaces, which would break the query, and RequestUrl does
    // not encode.
    url.appendQueryParam("name", urlEncode(name));
    if (!method.empty()) url.appendQueryParam("method", method);
    if (!store.empty()) url.appendQueryParam("store", store);
    // The caller gets the parsed reply itself, not a record, and reads the upload slot from it
    // once the returned code is kSyncOk.
    const int rc = get(url.text(), sid, reply, kRecordReply);
    return serverThenTransfer(rc, reply);
}

int CloudConnection::createFile(const std::string& sid, int64_t groupId, int64_t parentId,
                                const std::string& name, int64_t size, const std::string& sha1,
                                const std::vector<std::string>& parentPath,
                                const std::string& storeid, int64_t fileId,
                                const std::string& store,
                                const std::optional<std::string>& secureGuid, CloudFile* out) {
    if (out) {
        out->id = kMissingId;
        out->fileid = kMissingId;
    }
    RequestUrl url;
    url.formatString("%s/api/v3/groups/%lld/files", driveBase_.c_str(), static_cast<Id>(groupId));
    if (!store.empty()) url.appendQueryParam("store", store);

    Json::Value body(Json::objectValue);
    body["parentid"] = static_cast<Json::Int64>(parentId);
    body["name"] = name;
    body["groupid"] = static_cast<Json::Int64>(groupId);
    // Members without a value are left out: a size or fileId of 0 and empty texts are not sent.
    // secureGuid differs, since an optional that holds an empty text is still sent.
    if (size > 0) body["size"] = static_cast<Json::Int64>(size);
    if (!sha1.empty()) body["sha1"] = sha1;
    // Made an array before it is filled, so an empty parentPath is sent as [] and not as null.
    Json::Value& path = body["parent_path"] = Json::Value(Json::arrayValue);
    for (const std::string& component : parentPath) path.append(component);
    if (!storeid.empty()) body["storeid"] = storeid;
    if (fileId != 0) body["fileid"] = static_cast<Json::Int64>(fileId);
    if (!store.empty()) body["store"] = store;
    if (secureGuid) body["secure_guid"] = *secureGuid;

    Json::Value reply;
    // No method is named here, which leaves the choice to request(); renameFile() and deleteFile()
    // name theirs.
    const int rc = request(url.text(), sid, body, reply, nullptr, nullptr, kRecordReply);
    CLOUD_LOG_DEBUG("createFile: %s", jsonIndented(reply).c_str());
    // Replaces the preset ids even after a failure, again with kMissingId when the reply has no
    // item.
    if (out) *out = parseCloudFile(reply);
    return transferThenServer(rc, reply);
}

int CloudConnection::renameFile(const std::string& sid, int64_t groupId, int64_t fileId,
                                const std::string& newName, CloudFile& file) {
    Json::Value body(Json::objectValue);
    body["fname"] = newName;
    Json::Value reply;
    const int rc = request(filePath(driveBase_, groupId, fileId), sid, body, reply, nullptr, "PUT", kRecordReply);
    // The file keeps its old contents when the transfer fails. When the transfer works but the
    // server refuses, it is overwritten from the refusal, so its contents count only with kSyncOk.
    if (rc == kSyncOk) {
        CLOUD_LOG_DEBUG("renameFile response: %s", jsonIndented(reply).c_str());
        file = parseCloudFile(reply);
    }
    return transferThenServer(rc, reply);
}

int CloudConnection::deleteFile(const std::string& sid, int64_t groupId, int64_t fileId) {
    Json::Value reply;
    const int rc =
        request(filePath(driveBase_, groupId, fileId), sid, Json::Value(), reply, nullptr, "DELETE", kRecordReply);
    return transferThenServer(rc, reply);
}

int CloudConnection::batchMoveOrCopy(const std::string& sid, int64_t groupId,
                                     const std::vector<int64_t>& fileIds, int64_t targetParentId,
                                     int64_t targetGroupId, bool isMove) {
    RequestUrl url;
    url.formatString("%s/api/v3/groups/%lld/files/batch/%s", driveBase_.c_str(),
                     static_cast<Id>(groupId), isMove ? "move" : "copy");
    Json::Value body(Json::objectValue);
    Json::Value& ids = body["fileids"] = Json::Value(Json::arrayValue);
    for (int64_t id : fileIds) ids.append(static_cast<Json::Int64>(id));
    body["target_parentid"] = static_cast<Json::Int64>(targetParentId);
    // A target group of 0 or less is left out, and the group in the address is then the only one
    // named.
    if (targetGroupId > 0) body["target_groupid"] = static_cast<Json::Int64>(targetGroupId);
    Json::Value reply;
    const int rc = request(url.text(), sid, body, reply, nullptr, nullptr, kRecordReply);
    return transferThenServer(rc, reply);
}

int CloudConnection::listHistories(const std::string& sid, int64_t groupId, int64_t fileId, int offset,
                                   int count, std::vector<CloudFile>& list) {
    RequestUrl url;
    url.formatString("%s/api/v3/files/%lld/histories", driveBase_.c_str(), static_cast<Id>(fileId));
    url.appendQueryParam("groupid", groupId);
    // A negative offset is left to the server, while 0 is sent. A count of 0 is not sent either,
    // and pageReply() then allows for 1000 versions: 16,449,536 bytes and 257,024 values.
    if (offset >= 0) url.appendQueryParam("offset", offset);
    if (count > 0) url.appendQueryParam("count", count);
    Json::Value reply;
    const int rc = get(url.text(), sid, reply, pageReply(count));
    // The result is ignored, unlike in listFiles(): a reply without a histories array adds
    // nothing, and the returned code comes from the transport or the verdict alone.
    parseCloudFileList(jsonMember(reply, "histories"), list);
    return transferThenServer(rc, reply);
}

int CloudConnection::recoverHistory(const std::string& sid, int64_t groupId, int64_t fileId, int64_t historyId,
                                    CloudFile* out) {
    RequestUrl url;
    url.formatString("%s/api/v3/files/%lld/histories/%lld/recover", driveBase_.c_str(), static_cast<Id>(fileId),
                     static_cast<Id>(historyId));
    url.appendQueryParam("groupid", groupId);
    Json::Value body(Json::objectValue);
    body["groupid"] = static_cast<Json::Int64>(groupId);
    Json::Value reply;
    const int rc = request(url.text(), sid, body, reply, nullptr, nullptr, kRecordReply);
    // A null out means the caller wants only the code. Otherwise it is filled even after a
    // failure, and its ids are kMissingId unless the reply carried an item.
    if (out) *out = parseCloudFile(reply);
    return transferThenServer(rc, reply);
}

int CloudConnection::getHistoryDownloadInfo(const std::string& sid, int64_t groupId, int64_t fileId,
                                            int64_t historyId, DownloadInfo& info) {
    RequestUrl url;
    url.formatString("%s/api/v3/files/%lld/histories/%lld/download", driveBase_.c_str(),
                     static_cast<Id>(fileId), static_cast<Id>(historyId));
    url.appendQueryParam("groupid", groupId);
    Json::Value reply;
    const int rc = get(url.text(), sid, reply, kRecordReply);
    info = parseDownloadInfo(reply);
    // As in getDownloadInfo(), a reason named by the server outranks the transport's code, so the
    // caller learns why a version cannot be fetched and not just that the request failed.
    return serverThenTransfer(rc, reply);
}

}  // namespace qorsync
