// Cloud REST API. Every call but the two storage transfers needs the session cookie
// "qor_sid"; the storage transfers are authorised by the tokens their URLs carry.
// Results: 401 "userNotLogin", 403 "permissionDenied", 404 "fileNotExist",
// 409 "fileNameConflict", 400 "badRequest"/"invalidArgument"; success 200 "ok".
// The calls whose callers act on the refusal itself (upload, create, rename, delete,
// move or copy, download address) answer "permissionDenied", "fileNotExist" and
// "fileNameConflict" with status 200, as the service does.
//
// Which id a call takes: listings, parents, deletes, moves and version lists the item's
// `id`; renames, download addresses and a createFile "fileid" the file's `fileid`; file
// information either.

#include <unordered_map>

#include "tools/devcloud/services.h"

namespace devcloud {
namespace {

// requestUpload uses this name as the key in put_auth and uploadContent reads the header of the
// same name, so both must keep using this constant.
const char kUploadTokenHeader[] = "X-Qor-Upload-Token";

// Maps a store outcome to the plain REST status; refuseInBody may later turn some of these into
// 200. The switch has no default, so a compiler with switch warnings on points out a new Outcome
// that is not handled.
Reply outcomeReply(Outcome o) {
    switch (o) {
    case Outcome::Ok: return okReply();
    case Outcome::NotExist: return resultReply(404, "fileNotExist", "no such file");
    case Outcome::Conflict: return resultReply(409, "fileNameConflict", "name exists");
    case Outcome::Invalid: return resultReply(400, "invalidArgument", "invalid argument");
    case Outcome::Failed: break;
    }
    return resultReply(500, "serverError", "storage failure");
}

// The users one reply names, each read from the store once.
class Users {
public:
    // Keeps a reference, so the store must outlive this object. Handlers create one per reply,
    // which means a changed user name shows in the next reply.
    explicit Users(Store& store) : store_(store) {}
    // Returns a reference into the map, which stays valid when later users are added, since
    // unordered_map does not move its elements. The lookup result is not checked: an id the store
    // does not know still gets an entry carrying that id, and is not looked up again for this
    // reply.
    const Json::Value& json(int64_t id) {
        auto it = cache_.find(id);
        if (it == cache_.end()) {
            User u;
            store_.user(id, &u);
            Json::Value v;
            v["id"] = jsonInt(id);
            v["name"] = u.name;
            v["avatar"] = u.avatar;
            it = cache_.emplace(id, std::move(v)).first;
        }
        return it->second;
    }

private:
    Store& store_;
    std::unordered_map<int64_t, Json::Value> cache_;
};

// Group names go out as the service sends them: '&' as "&amp;" and '%' as "&#37;";
// clients decode the two.
std::string encodeGroupName(const std::string& name) {
    // One pass over the input, so the '&' of an inserted "&#37;" is not encoded again. "R&D 5%"
    // becomes "R&amp;D 5&#37;".
    std::string out;
    for (char ch : name) {
        if (ch == '&') out += "&amp;";
        else if (ch == '%') out += "&#37;";
        else out += ch;
    }
    return out;
}

Json::Value groupJson(Users& users, const Group& g) {
    Json::Value v;
    v["id"] = jsonInt(g.id);
    v["corpid"] = jsonInt(g.corpid);
    v["name"] = encodeGroupName(g.name);
    v["type"] = g.type;
    v["default_type"] = g.defaultType;
    v["ctime"] = jsonInt(g.ctime);
    v["mtime"] = jsonInt(g.mtime);
    // A copy, because corpid belongs to this group's entry only; the cached value is shared with
    // other groups of the same creator.
    Json::Value creator = users.json(g.creatorId);
    creator["corpid"] = jsonInt(g.corpid);
    v["creator"] = creator;
    v["member_count"] = g.memberCount;
    v["member_count_limit"] = g.memberCountLimit;
    return v;
}

// Depends on the order of the Role values. Read and download are granted without a test because
// callers pass a role that authorize has already accepted as Viewer or higher; a role below Member
// gets 0 for update, rename, move and delete.
Json::Value aclJson(Role role) {
    int write = role >= Role::Member ? 1 : 0;
    Json::Value acl;
    acl["read"] = 1;
    acl["download"] = 1;
    acl["update"] = write;
    acl["rename"] = write;
    acl["move"] = write;
    acl["delete"] = write;
    return acl;
}

// Fields shared by file entries and version entries.
Json::Value entryJson(Users& users, int64_t groupId, int64_t parentId, const std::string& name,
                      bool folder, int64_t size, const std::string& sha1, int fver,
                      int64_t mtime, int64_t modifierId) {
    Json::Value v;
    v["groupid"] = jsonInt(groupId);
    v["parentid"] = jsonInt(parentId);
    v["fname"] = name;
    v["fsize"] = jsonInt(size);
    v["ftype"] = folder ? "folder" : "file";
    v["mtime"] = jsonInt(mtime);
    v["store"] = 0;
    v["fver"] = fver;
    v["fsha"] = sha1;
    v["storeid"] = sha1;
    v["deleted"] = false;
    v["secure_guid"] = "";
    v["modifier"] = users.json(modifierId);
    return v;
}

Json::Value itemJson(Users& users, const Item& it, Role role) {
    // Starts from the shared fields and then adds what only a file entry has. The secure_guid
    // assignment below must stay after this call, because entryJson sets that field to an empty
    // string.
    Json::Value v = entryJson(users, it.groupId, it.parentId, it.name, it.folder, it.size, it.sha1,
                              it.fver, it.mtime, it.modifierId);
    v["id"] = jsonInt(it.id);
    v["fileid"] = jsonInt(it.fileId);
    v["ctime"] = jsonInt(it.ctime);
    v["creator"] = users.json(it.creatorId);
    v["user_acl"] = aclJson(role);
    v["secure_guid"] = it.secureGuid;
    return v;
}

Reply itemReply(Store& store, const Item& it, Role role) {
    Users users(store);
    Reply r;
    r.body = itemJson(users, it, role);
    // Set after the body is assigned, since the assignment replaces the whole value and would
    // discard a result set earlier.
    r.body["result"] = "ok";
    return r;
}

// The request's user and role in a group; answers the refusal when the session is
// unknown or the role is below `need`.
struct Access {
    User user;
    // Stays None when authorize was asked for Role::None, because it returns before looking up the
    // role.
    Role role = Role::None;
};

// Checks run in a fixed order: session (401), group (404), role (403). So a request without a
// valid session gets 401 whatever group it names. On true, a->user is filled in; on false,
// *refusal is the complete reply to return.
bool authorize(Context& c, const httplib::Request& req, int64_t groupId, Role need, Access* a,
               Reply* refusal) {
    if (!c.store->userBySession(cookieSid(req), &a->user)) {
        *refusal = resultReply(401, "userNotLogin", "no valid session");
        return false;
    }
    // Calls that concern only the signed-in user pass None with group id 0; returning here keeps
    // that 0 from being looked up as a group.
    if (need == Role::None) return true;
    Group g;
    if (!c.store->group(groupId, &g)) {
        *refusal = resultReply(404, "groupNotExist", "no such group");
        return false;
    }
    a->role = c.store->role(groupId, a->user.id);
    if (a->role < need) {
        *refusal = resultReply(403, "permissionDenied", "no access to this group");
        return false;
    }
    return true;
}

// Index 0 of matches is the whole path, so captures count from 1. Under the group routes 1 is the
// group and 2 the file; under the history routes 1 is the file and 2 the version, and the group
// comes from the query or body.
int64_t pathId(const httplib::Request& req, size_t index) {
    int64_t v = 0;
    parseInt(req.matches[index], &v);
    return v;
}

// Reads an optional int64 member; false when present with another type.
bool memberInt(const Json::Value& body, const char* name, int64_t fallback, int64_t* out) {
    // Absence and a wrong type are kept apart: a missing member yields the fallback, while an
    // explicit null or a string such as "5" makes the call fail and the handler answer 400.
    if (!body.isMember(name)) {
        *out = fallback;
        return true;
    }
    if (!body[name].isInt64()) return false;
    *out = body[name].asInt64();
    return true;
}

Reply getUserInfo(Context& c, const httplib::Request& req, const CallOptions&) {
    Access a;
    Reply refusal;
    if (!authorize(c, req, 0, Role::None, &a, &refusal)) return refusal;
    Reply r = okReply();
    r.body["id"] = jsonInt(a.user.id);
    r.body["name"] = a.user.name;
    r.body["avatar"] = a.user.avatar;
    return r;
}

Reply listGroups(Context& c, const httplib::Request& req, const CallOptions&) {
    Access a;
    Reply refusal;
    if (!authorize(c, req, 0, Role::None, &a, &refusal)) return refusal;
    Reply r = okReply();
    r.body["groups"] = Json::Value(Json::arrayValue);
    Users users(*c.store);
    // The store is asked by user id, so no role check per group is needed here. One Users object
    // spans the loop and a creator of several groups is read once.
    for (const Group& g : c.store->groupsOf(a.user.id)) r.body["groups"].append(groupJson(users, g));
    return r;
}

Reply getGroupInfo(Context& c, const httplib::Request& req, const CallOptions&) {
    int64_t groupId = pathId(req, 1);
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Viewer, &a, &refusal)) return refusal;
    // authorize keeps the group it finds to itself, so it is read again here for the reply.
    Group g;
    c.store->group(groupId, &g);
    Reply r;
    Users users(*c.store);
    r.body = groupJson(users, g);
    r.body["result"] = "ok";
    return r;
}

// Parameters are checked before the session, so count=0 or count=1001 gives 400 even to a caller
// who is not signed in. A missing count means 50, a missing parentid the group's root.
Reply listFiles(Context& c, const httplib::Request& req, const CallOptions& options) {
    int64_t groupId = pathId(req, 1);
    int64_t parentId = 0, offset = 0, count = 0;
    if (!queryInt(req, "parentid", 0, &parentId) || !queryInt(req, "offset", 0, &offset) ||
        !queryInt(req, "count", 50, &count) || offset < 0 || count < 1 || count > 1000) {
        return badRequest("parentid, offset or count");
    }
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Viewer, &a, &refusal)) return refusal;
    std::string filterText = req.get_param_value("filter");
    // An unknown or missing filter is not an error and lists both folders and files.
    ListFilter filter = filterText == "folder" ? ListFilter::Folders
                        : filterText == "file" ? ListFilter::Files
                                               : ListFilter::All;
    std::vector<Item> items;
    // With ignoreOffset set, a request for offset=50 gets the entries from offset 0 again, so a
    // client that pages through the list sees the first page repeated.
    Outcome o = c.store->children(groupId, parentId, filter, options.ignoreOffset ? 0 : offset, count,
                                  &items);
    if (o != Outcome::Ok) return outcomeReply(o);
    Reply r = okReply();
    r.body["files"] = Json::Value(Json::arrayValue);
    Users users(*c.store);
    for (const Item& it : items) r.body["files"].append(itemJson(users, it, a.role));
    return r;
}

Reply getFileInfo(Context& c, const httplib::Request& req, const CallOptions&) {
    int64_t groupId = pathId(req, 1);
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Viewer, &a, &refusal)) return refusal;
    Item it;
    // The only item lookup in these handlers that takes either kind of id; the others name one
    // kind.
    Outcome o = c.store->item(groupId, pathId(req, 2), IdKind::Either, &it);
    return o == Outcome::Ok ? itemReply(*c.store, it, a.role) : outcomeReply(o);
}

Reply renameFile(Context& c, const httplib::Request& req, const CallOptions&) {
    int64_t groupId = pathId(req, 1);
    Json::Value body;
    // parseObject must come first: a member may be read by name only once the body is known to be
    // an object.
    if (!parseObject(req.body, &body) || !body["fname"].isString()) return badRequest("fname");
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Member, &a, &refusal)) return refusal;
    Item it;
    Outcome o = c.store->rename(groupId, pathId(req, 2), IdKind::FileId, body["fname"].asString(), a.user.id,
                                &it);
    return o == Outcome::Ok ? itemReply(*c.store, it, a.role) : outcomeReply(o);
}

Reply deleteFile(Context& c, const httplib::Request& req, const CallOptions&) {
    int64_t groupId = pathId(req, 1);
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Member, &a, &refusal)) return refusal;
    // The id kind is not passed here, unlike in rename; the path carries the item's id, not its
    // fileid.
    return outcomeReply(c.store->remove(groupId, pathId(req, 2), a.user.id));
}

Reply getDownloadInfo(Context& c, const httplib::Request& req, const CallOptions&) {
    int64_t groupId = pathId(req, 1);
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Viewer, &a, &refusal)) return refusal;
    Item it;
    Outcome o = c.store->item(groupId, pathId(req, 2), IdKind::FileId, &it);
    if (o != Outcome::Ok) return outcomeReply(o);
    // A folder is found like a file by the lookup above, so it has to be turned away before a
    // token is made for its content.
    if (it.folder) return resultReply(400, "invalidArgument", "a folder has no content");
    Reply r = okReply();
    // The token stands for the content hash, not for the item. The address therefore keeps naming
    // this content if the file gets a new version afterwards, and downloadContent can serve it
    // without a session.
    r.body["fileinfo"]["url"] = c.baseUrl + "/storage/download/" + c.store->putToken("download", it.sha1);
    r.body["fileinfo"]["sha1"] = it.sha1;
    r.body["fileinfo"]["store"] = "zd4";
    return r;
}

// A past version's content: the file by its fileid (or id), the version by its history id.
Reply getHistoryDownloadInfo(Context& c, const httplib::Request& req, const CallOptions&) {
    int64_t groupId = 0;
    // queryInt accepts a missing parameter and gives the fallback, so presence is tested
    // separately; otherwise a forgotten groupid would be treated as group 0.
    if (!req.has_param("groupid") || !queryInt(req, "groupid", 0, &groupId)) return badRequest("groupid");
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Viewer, &a, &refusal)) return refusal;
    Version v;
    Outcome o = c.store->version(groupId, pathId(req, 1), pathId(req, 2), &v);
    if (o != Outcome::Ok) return outcomeReply(o);
    Reply r = okReply();
    r.body["fileinfo"]["url"] = c.baseUrl + "/storage/download/" + c.store->putToken("download", v.sha1);
    r.body["fileinfo"]["sha1"] = v.sha1;
    r.body["fileinfo"]["store"] = "zd4";
    return r;
}

Reply downloadContent(Context& c, const httplib::Request& req, const CallOptions&) {
    Reply r;
    // The token from the path is all that is checked; cookie and role were examined when the
    // address was handed out.
    if (!c.store->download(req.matches[1], &r.bytes)) {
        return resultReply(404, "fileNotExist", "no such download");
    }
    r.raw = true;
    return r;
}

Reply getGroupEvents(Context& c, const httplib::Request& req, const CallOptions&) {
    int64_t groupId = pathId(req, 1);
    int64_t utime = 0;
    if (!queryInt(req, "utime", 0, &utime)) return badRequest("utime");
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Viewer, &a, &refusal)) return refusal;
    Reply r = okReply();
    // The time is read before the events. In the other order, an event recorded between the two
    // steps could be missing from the list yet lie before the returned utime, and a client sending
    // that value back would miss it.
    r.body["utime"] = jsonInt(c.store->now());
    r.body["events"] = Json::Value(Json::arrayValue);
    for (const Event& e : c.store->events(groupId, utime)) r.body["events"].append(eventJson(e));
    return r;
}

// First of three steps: this call hands out an address and a secret, uploadContent stores the
// bytes, and createFile turns stored content into an item. The name and parent are checked here so
// that a client learns of a bad target before sending the bytes, but neither is remembered for the
// later steps.
Reply requestUpload(Context& c, const httplib::Request& req, const CallOptions&) {
    int64_t groupId = 0, parentId = 0, size = 0;
    if (!req.has_param("groupid") || !queryInt(req, "groupid", 0, &groupId) ||
        !queryInt(req, "parentid", 0, &parentId) || !queryInt(req, "size", 0, &size) || size < 0) {
        return badRequest("groupid, parentid or size");
    }
    std::string name = req.get_param_value("name");
    if (!validName(name)) return resultReply(400, "invalidArgument", "name");
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Member, &a, &refusal)) return refusal;
    Item parent;
    // Parent 0 is the group's root and has no item to look up. A parent that exists but is a file
    // gets the same "fileNotExist" as a missing one.
    if (parentId != 0) {
        Outcome o = c.store->item(groupId, parentId, IdKind::Id, &parent);
        if (o != Outcome::Ok || !parent.folder) return outcomeReply(Outcome::NotExist);
    }
    std::string secret = randomHex(16);
    Reply r = okReply();
    // The store keeps the secret under the token in the URL. The secret itself travels only in
    // put_auth, so knowing the URL alone is not enough to upload.
    r.body["upload_url"] = c.baseUrl + "/storage/upload/" + c.store->putToken("upload", secret);
    r.body["put_auth"][kUploadTokenHeader] = secret;
    return r;
}

Reply uploadContent(Context& c, const httplib::Request& req, const CallOptions&) {
    std::string secret;
    // The first lookup passes false and only fetches the secret for comparison. The second passes
    // true and is reached only when the header matches, so a request with a wrong secret never
    // gets that far.
    if (!c.store->token("upload", req.matches[1], false, &secret)) {
        return resultReply(404, "fileNotExist", "no such upload slot");
    }
    if (req.get_header_value(kUploadTokenHeader) != secret) {
        return resultReply(403, "permissionDenied", "upload token missing or wrong");
    }
    c.store->token("upload", req.matches[1], true, &secret);
    Reply r = okReply();
    // The name returned by putBlob identifies the stored content; no item exists in a group until
    // createFile is called.
    r.body["newfilename"] = c.store->putBlob(req.body);
    r.body["size"] = jsonInt(int64_t(req.body.size()));
    return r;
}

// Serves two purposes: with a non-zero fileid it adds content to an existing file, otherwise it
// creates an item. The name is required in both cases although the update does not use it.
Reply createFile(Context& c, const httplib::Request& req, const CallOptions&) {
    int64_t groupId = pathId(req, 1);
    Json::Value body;
    int64_t parentId = 0, fileId = 0;
    // Reading a missing member by name yields null, so isNull covers both an absent member and an
    // explicit null. The two ids are stricter: memberInt rejects a null.
    if (!parseObject(req.body, &body) || !body["name"].isString() ||
        !memberInt(body, "parentid", 0, &parentId) || !memberInt(body, "fileid", 0, &fileId) ||
        !(body["sha1"].isNull() || body["sha1"].isString()) ||
        !(body["parent_path"].isNull() || body["parent_path"].isArray()) ||
        !(body["secure_guid"].isNull() || body["secure_guid"].isString())) {
        return badRequest("name, parentid, fileid, sha1, parent_path or secure_guid");
    }
    const std::string secureGuid = body["secure_guid"].asString();
    std::vector<std::string> parentPath;
    // Looping over a null parent_path does nothing, so the path stays empty. Likewise asString
    // turns a null secure_guid or sha1 into an empty string.
    for (const Json::Value& part : body["parent_path"]) {
        if (!part.isString()) return badRequest("parent_path");
        parentPath.push_back(part.asString());
    }
    std::string sha1 = body["sha1"].asString();
    // An update consists of new content, so it cannot go without a hash. A create without sha1 is
    // let through and left to the store to judge.
    if (fileId != 0 && sha1.empty()) return badRequest("fileid without sha1");
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Member, &a, &refusal)) return refusal;
    Item it;
    // The update takes the file by fileid and receives neither parentid nor parent_path, so
    // sending them along with a fileid does not move the file.
    Outcome o = fileId != 0
                    ? c.store->update(groupId, fileId, IdKind::FileId, sha1, a.user.id, &it, secureGuid)
                    : c.store->create(groupId, parentId, parentPath, body["name"].asString(), sha1,
                                      a.user.id, &it, secureGuid);
    return o == Outcome::Ok ? itemReply(*c.store, it, a.role) : outcomeReply(o);
}

Reply batchMoveOrCopy(Context& c, const httplib::Request& req, bool move) {
    int64_t groupId = pathId(req, 1);
    Json::Value body;
    int64_t targetParent = 0, targetGroup = 0;
    // target_parentid must be present even when it is 0; with memberInt alone a forgotten one
    // would silently mean the root of the target group.
    if (!parseObject(req.body, &body) || !body["fileids"].isArray() || body["fileids"].empty() ||
        !body.isMember("target_parentid") || !memberInt(body, "target_parentid", 0, &targetParent) ||
        !memberInt(body, "target_groupid", 0, &targetGroup)) {
        return badRequest("fileids, target_parentid or target_groupid");
    }
    std::vector<int64_t> ids;
    // All ids are checked before the store is called, so one bad element rejects the request with
    // nothing moved or copied.
    for (const Json::Value& id : body["fileids"]) {
        if (!id.isInt64()) return badRequest("fileids");
        ids.push_back(id.asInt64());
    }
    // A missing target_groupid arrives as 0 and means the source group; a negative one is treated
    // the same.
    if (targetGroup <= 0) targetGroup = groupId;
    Access a, target;
    Reply refusal;
    // A copy only reads the source, so Viewer is enough there, while a move also takes items away
    // and needs Member. The target needs Member either way. Both checks write to the same refusal,
    // and the second runs only if the first passed, so the source group's refusal wins.
    if (!authorize(c, req, groupId, move ? Role::Member : Role::Viewer, &a, &refusal) ||
        !authorize(c, req, targetGroup, Role::Member, &target, &refusal)) {
        return refusal;
    }
    return outcomeReply(c.store->moveOrCopy(groupId, ids, targetGroup, targetParent, move, a.user.id));
}

Reply listHistories(Context& c, const httplib::Request& req, const CallOptions& options) {
    int64_t groupId = 0, offset = 0, count = 0;
    if (!req.has_param("groupid") || !queryInt(req, "groupid", 0, &groupId) ||
        !queryInt(req, "offset", 0, &offset) || !queryInt(req, "count", -1, &count)) {
        return badRequest("groupid, offset or count");
    }
    Access a;
    Reply refusal;
    if (!authorize(c, req, groupId, Role::Viewer, &a, &refusal)) return refusal;
    int64_t itemId = pathId(req, 1);
    Item it;
    std::vector<Version> versions;
    // The item is read first because the versions lack its parent, fileid, creation time and
    // creator, which each entry below repeats. It also stops an unknown id before the histories
    // are asked for.
    Outcome o = c.store->item(groupId, itemId, IdKind::Id, &it);
    if (o == Outcome::Ok) {
        // A missing, zero or negative count reaches the store as -1, so count=0 behaves like no
        // count at all.
        o = c.store->histories(groupId, itemId, options.ignoreOffset ? 0 : offset, count > 0 ? count : -1,
                               &versions);
    }
    if (o != Outcome::Ok) {
        // The version list reports a file that is gone in a 200 reply, unlike the other calls.
        Reply refusal = outcomeReply(o);
        // Only the missing file changes status; its body still says "fileNotExist". A missing
        // group or a role that is too low has already returned above with its own 404 or 403.
        if (o == Outcome::NotExist) refusal.status = 200;
        return refusal;
    }
    Reply r = okReply();
    r.body["histories"] = Json::Value(Json::arrayValue);
    Users users(*c.store);
    for (const Version& v : versions) {
        // Name, size, hash, version number, time and modifier come from the version, the rest from
        // the current item. The id is the version's own, the number that the recover and download
        // paths take as their second capture.
        Json::Value e = entryJson(users, groupId, it.parentId, v.name, false, v.size, v.sha1,
                                  v.fver, v.mtime, v.modifierId);
        e["id"] = jsonInt(v.id);
        e["fileid"] = jsonInt(it.fileId);
        e["ctime"] = jsonInt(it.ctime);
        e["creator"] = users.json(it.creatorId);
        r.body["histories"].append(e);
    }
    return r;
}

Reply recoverHistory(Context& c, const httplib::Request& req, const CallOptions&) {
    Json::Value body;
    int64_t groupId = 0;
    bool fromQuery = req.has_param("groupid");
    // The conditional binds more loosely than the ||, so both body tests belong to its last
    // branch. When groupid is in the query the body is not parsed at all, and a malformed query
    // value is refused even if the body holds a good one.
    if (fromQuery ? !queryInt(req, "groupid", 0, &groupId)
                  : !parseObject(req.body, &body) || !body["groupid"].isInt64()) {
        return badRequest("groupid");
    }
    if (!fromQuery) groupId = body["groupid"].asInt64();
    Access a;
    Reply refusal;
    // Recovering changes the file, so it takes Member where listing and downloading versions take
    // Viewer.
    if (!authorize(c, req, groupId, Role::Member, &a, &refusal)) return refusal;
    Item it;
    Outcome o = c.store->recover(groupId, pathId(req, 1), pathId(req, 2), a.user.id, &it);
    return o == Outcome::Ok ? itemReply(*c.store, it, a.role) : outcomeReply(o);
}

// The refusals a caller acts on go out with status 200 (see the head of this file).
void refuseInBody(Reply* reply) {
    // Works on the finished reply, so it covers refusals from authorize and from the store alike.
    // A 403 "permissionDenied" goes out as 200 with the same body, while 401 "userNotLogin", 404
    // "groupNotExist" and every 400 keep their status. A body without a result reads as an empty
    // string and is left alone.
    const std::string result = reply->body.get("result", "").asString();
    if (result == "permissionDenied" || result == "fileNotExist" || result == "fileNameConflict") {
        reply->status = 200;
    }
}

}  // namespace

// Builds the route table and gives each entry the same wrapper, which calls the handler and then,
// where the entry asks for it, refuseInBody. The context is held by pointer, so it must outlive
// the server.
void registerCloudRoutes(httplib::Server& server, Context& ctx) {
    using Fn = Reply (*)(Context&, const httplib::Request&, const CallOptions&);
    struct CloudRoute {
        Route route;
        Fn fn;
        // False unless an entry sets it, so a new route sends plain HTTP statuses by default.
        bool refusalsInBody = false;
    };
    // The patterns build on one another, and their captures are what pathId counts: file adds a
    // second number to group's first. Ids are digits only, so "batch" in the move and copy paths
    // cannot be taken for a file id.
    const std::string group = R"(/api/v3/groups/(\d+))";
    const std::string file = group + R"(/files/(\d+))";
    const std::string history = R"(/api/v3/files/(\d+)/histories)";
    // The fourth string of a route names a field found in that handler's successful reply, for
    // instance "fileinfo" for the download addresses. It is empty for the content download, which
    // answers with raw bytes. Keep it in step when a reply changes.
    const CloudRoute routes[] = {
        {{"GET", "/api/v3/userinfo", "getUserInfo", "id"}, getUserInfo},
        {{"GET", "/api/v3/groups", "listGroups", "groups"}, listGroups},
        {{"GET", group, "getGroupInfo", "id"}, getGroupInfo},
        {{"GET", group + "/files", "listFiles", "files"}, listFiles},
        {{"POST", group + "/files", "createFile", "id"}, createFile, true},
        {{"POST", group + "/files/batch/move", "batchMove", "result"},
         [](Context& c, const httplib::Request& req, const CallOptions&) { return batchMoveOrCopy(c, req, true); },
         true},
        {{"POST", group + "/files/batch/copy", "batchCopy", "result"},
         [](Context& c, const httplib::Request& req, const CallOptions&) { return batchMoveOrCopy(c, req, false); },
         true},
        {{"GET", file, "getFileInfo", "id"}, getFileInfo},
        {{"PUT", file, "renameFile", "id"}, renameFile, true},
        {{"DELETE", file, "deleteFile", "result"}, deleteFile, true},
        {{"GET", file + "/download", "getDownloadInfo", "fileinfo"}, getDownloadInfo, true},
        {{"GET", "/storage/download/([0-9a-f]+)", "downloadFile", ""}, downloadContent},
        {{"GET", R"(/api/cooper/groups/(\d+)/sync)", "getGroupEvents", "events"}, getGroupEvents},
        {{"GET", "/api/files/upload/request", "requestUpload", "upload_url"}, requestUpload, true},
        {{"PUT", "/storage/upload/([0-9a-f]+)", "uploadFile_put", "newfilename"}, uploadContent},
        {{"GET", history, "listHistories", "histories"}, listHistories},
        {{"POST", history + R"(/(\d+)/recover)", "recoverHistory", "id"}, recoverHistory},
        {{"GET", history + R"(/(\d+)/download)", "getHistoryDownloadInfo", "fileinfo"}, getHistoryDownloadInfo,
         true},
    };
    Context* c = &ctx;
    for (const CloudRoute& r : routes) {
        // Function and flag are copied into the lambda because the table is local and gone by the
        // time a request arrives; capturing the entry by reference would leave it dangling.
        Fn fn = r.fn;
        bool inBody = r.refusalsInBody;
        addRoute(server, ctx, r.route, [c, fn, inBody](const httplib::Request& req, const CallOptions& options) {
            Reply reply = fn(*c, req, options);
            if (inBody) refuseInBody(&reply);
            return reply;
        });
    }
}

}  // namespace devcloud
