// Test control, served only on the loopback control port. Plain JSON; no session.

#include <openssl/evp.h>

#include <algorithm>

#include "tools/devcloud/services.h"

namespace devcloud {
namespace {

using ControlFn = std::function<Reply(const httplib::Request&)>;

// Registers one handler for a method and path, turning its Reply into the HTTP response. A method
// other than the three tested here registers nothing. fn is copied into the route because the
// route is called long after this function has returned.
void control(httplib::Server& server, const std::string& method, const std::string& path, ControlFn fn) {
    auto route = [fn](const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        try {
            // Handlers read JSON members without checking every type, and jsoncpp throws when a
            // value cannot be converted. Catching here makes such a request a bad-request reply
            // carrying the exception's text, so a handler need not catch for itself.
            reply = fn(req);
        } catch (const std::exception& e) {
            reply = badRequest(e.what());
        }
        writeReply(res, reply, false);
    };
    if (method == "GET") server.Get(path, route);
    else if (method == "POST") server.Post(path, route);
    else if (method == "DELETE") server.Delete(path, route);
}

// Decodes padded base64 into out, whose content is only meaningful when the result is true. Text
// whose length is not a multiple of four is refused before the decoder sees it.
bool decodeBase64(const std::string& text, std::string* out) {
    if (text.size() % 4 != 0) return false;
    // The decoder writes three bytes for every four characters, so the buffer must have that full
    // size before the call, even if padding shortens the result afterwards.
    out->resize(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return false;
    // The block decoder counts padding as zero bytes.
    size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
    // For "QQ==" n is 3 and the last character that is not '=' is at index 1, so padding is 4 - 2
    // = 2 and one byte remains. For empty text the search gives npos, npos + 1 wraps to 0, and
    // padding is 0.
    out->resize(size_t(n) - padding);
    return true;
}

bool requireGroup(const httplib::Request& req, int64_t* group, Reply* refusal) {
    // The presence test comes first, so the 0 handed to queryInt as a default cannot pass for a
    // group the request named. On failure refusal holds the reply, which callers return as it is.
    if (req.has_param("group") && queryInt(req, "group", 0, group)) return true;
    *refusal = badRequest("group");
    return false;
}

// Stores users one by one and stops at the first bad entry; those already stored stay. A missing
// "users" section arrives as a null value, over which the loop runs zero times.
Reply seedUsers(Context& c, const Json::Value& users) {
    for (const Json::Value& u : users) {
        if (!u["id"].isInt64()) return badRequest("user without id");
        // Members that are absent read as null, which jsoncpp converts to an empty string, so only
        // the id is mandatory.
        User user{u["id"].asInt64(), u["name"].asString(), u["avatar"].asString()};
        if (c.store->putUser(user, u["sid"].asString()) != Outcome::Ok) {
            return resultReply(500, "serverError", "cannot store user");
        }
    }
    return okReply();
}

// A group seeded again keeps what the entry does not give; role "none" ends a membership.
Reply seedGroups(Context& c, const Json::Value& groups) {
    for (const Json::Value& g : groups) {
        if (!g["id"].isInt64()) return badRequest("group without id");
        Group group;
        // Loading the stored group first is what lets the isMember tests below overwrite only the
        // given fields. known also decides whether a creator has to be chosen.
        bool known = c.store->group(g["id"].asInt64(), &group);
        group.id = g["id"].asInt64();
        if (g.isMember("corpid")) group.corpid = g["corpid"].asInt64();
        if (g.isMember("name")) group.name = g["name"].asString();
        if (g.isMember("type")) group.type = g["type"].asString();
        if (g.isMember("default_type")) group.defaultType = g["default_type"].asString();
        if (g.isMember("member_count_limit")) group.memberCountLimit = g["member_count_limit"].asInt();
        // The whole member list is checked before anything of this group is written, so a bad
        // member entry leaves the stored group as it was. Groups earlier in the seed have already
        // been stored by then.
        std::vector<std::pair<int64_t, Role>> members;
        for (const Json::Value& m : g["members"]) {
            std::string text = m.get("role", "member").asString();
            Role role = roleFromText(text);
            // Role::None is accepted only for the literal text "none". Any other text that yields
            // it is refused, so a misspelt role cannot end a membership by accident.
            if ((role == Role::None && text != "none") || !m["id"].isInt64()) return badRequest("member entry");
            members.emplace_back(m["id"].asInt64(), role);
        }
        if (g.isMember("creator")) {
            group.creatorId = g["creator"].asInt64();
        } else if (!known) {
            // A new group's creator is its first owner, else its first member.
            int64_t firstOwner = 0, firstMember = 0;
            // Zero means "not found yet" for both ids. With members 7 (member) and 9 (owner),
            // firstMember becomes 7 and firstOwner 9, so the creator is 9; without an owner it
            // would be 7, and with no members it is 0.
            for (const auto& [id, role] : members) {
                if (firstMember == 0) firstMember = id;
                if (firstOwner == 0 && role == Role::Owner) firstOwner = id;
            }
            group.creatorId = firstOwner ? firstOwner : firstMember;
        }
        if (c.store->putGroup(group) != Outcome::Ok) return resultReply(500, "serverError", "group");
        for (const auto& [id, role] : members) {
            if (c.store->putMember(group.id, id, role) != Outcome::Ok) return resultReply(500, "serverError", "member");
        }
    }
    return okReply();
}

// Why a seeded item could not be created.
std::string seedRefusal(Outcome o) {
    switch (o) {
    case Outcome::Conflict: return "an item of another kind has that name";
    case Outcome::Invalid: return "not a valid name";
    case Outcome::NotExist: return "its parent folder is missing";
    default: return "the database failed";
    }
}

// Each entry creates a folder, or a file whose content (or each of whose versions, oldest
// first) becomes a version; missing parent folders are created on the way. Seeding what
// the service already holds changes nothing, so a seed can be given again: a folder that
// exists is taken, and a file whose current content is the entry's last one is left as it
// is (no new version).
Reply seedFiles(Context& c, const Json::Value& files, Json::Value* created) {
    for (const Json::Value& f : files) {
        if (!f["group"].isInt64() || !f["path"].isString()) return badRequest("file without group or path");
        int64_t groupId = f["group"].asInt64();
        Group group;
        // The group must already be stored, which is why applySeed handles groups before files.
        // Its creator is also the default author of the entry.
        if (!c.store->group(groupId, &group)) return badRequest("file in an unknown group");
        int64_t by = f.get("by", Json::Int64(group.creatorId)).asInt64();
        std::vector<std::string> parts;
        std::string path = f["path"].asString();
        // Using <= keeps the piece after the last slash, even an empty one, so parts has at least
        // one element and back() is valid. "docs/a.txt" has length 10: the first pass adds "docs"
        // and sets start to 5, the second adds "a.txt" and sets start to 11, which ends the loop.
        for (size_t start = 0; start <= path.size();) {
            size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            parts.push_back(path.substr(start, slash - start));
            start = slash + 1;
        }
        std::string name = parts.back();
        parts.pop_back();
        // From here on, empty contents means the entry is a folder. "versions" wins over "base64",
        // which wins over "folder" and "content".
        std::vector<std::string> contents;
        if (f["versions"].isArray()) {
            for (const Json::Value& v : f["versions"]) contents.push_back(v.asString());
            // An empty list must be refused here, or the entry would be taken for a folder below.
            if (contents.empty()) return badRequest("empty versions for " + path);
        } else if (f.isMember("base64")) {
            contents.emplace_back();
            if (!decodeBase64(f["base64"].asString(), &contents.back())) return badRequest("base64 of " + path);
        } else if (!f["folder"].asBool()) {
            // A file entry without "content" still adds one empty string, and so becomes an empty
            // file and not a folder.
            contents.push_back(f["content"].asString());
        }
        Item it;
        Outcome o = Outcome::Ok;
        // putBlob returns the hash to compare with the current file, and is called even if nothing
        // new gets created. Only the last content counts: with versions A, B and B current, the
        // entry is held; with A current, the loop below runs through both A and B again.
        const bool held = c.store->itemByPath(groupId, path, &it) == Outcome::Ok &&
                          (contents.empty() ? it.folder : !it.folder && it.sha1 == c.store->putBlob(contents.back()));
        if (!held && contents.empty()) o = c.store->create(groupId, 0, parts, name, std::string(), by, &it);
        // Each pass calls create with the same path, oldest content first, so the last one ends up
        // current and it describes the final state. The first failure ends the loop and is
        // reported below.
        for (size_t i = 0; !held && i < contents.size() && o == Outcome::Ok; ++i) {
            o = c.store->create(groupId, 0, parts, name, c.store->putBlob(contents[i]), by, &it);
        }
        if (o != Outcome::Ok) return resultReply(400, "invalidArgument", "cannot create " + path + ": " + seedRefusal(o));
        Json::Value entry;
        entry["group"] = jsonInt(groupId);
        entry["path"] = path;
        entry["id"] = jsonInt(it.id);
        entry["fileid"] = jsonInt(it.fileId);
        // Entries that were already held are listed too, with the ids found by itemByPath, so a
        // repeated seed still tells the caller every id.
        created->append(entry);
    }
    return okReply();
}

// Builds a fault from the request and adds it to the active ones. Absent numbers read as 0 and
// absent strings as empty, so status 0 stands for "not given".
Reply addFault(Context& c, const httplib::Request& req) {
    Json::Value body;
    Fault f;
    if (!parseObject(req.body, &body) || !faultKindFromText(body["kind"].asString(), &f.kind)) {
        return badRequest("fault needs a known kind");
    }
    f.call = body["call"].asString();
    f.path = body["path"].asString();
    // The two emptiness tests are equal when both are missing or both are given, so exactly one of
    // call and path gets through. Faults::take relies on this to choose how it matches.
    if (f.call.empty() == f.path.empty()) return badRequest("fault needs either call or path");
    f.status = body["status"].asInt();
    f.result = body["result"].asString();
    f.ms = body["ms"].asInt64();
    f.member = body["member"].asString();
    // Without "times" the fault stays until the faults are cleared; take() counts down only
    // positive values.
    f.times = body.get("times", -1).asInt64();
    if ((f.kind == FaultKind::Result || f.kind == FaultKind::Body) && f.result.empty()) {
        return badRequest("a result or body fault needs result");
    }
    Reply r = okReply();
    r.body["id"] = jsonInt(c.faults->add(f));
    return r;
}

Reply tree(Context& c, const httplib::Request& req) {
    int64_t groupId = 0;
    Reply r;
    if (!requireGroup(req, &groupId, &r)) return r;
    r = okReply();
    // Set explicitly so that a group without items gives an empty array instead of null.
    r.body["items"] = Json::Value(Json::arrayValue);
    for (const TreeEntry& e : c.store->tree(groupId)) {
        Json::Value v;
        v["path"] = e.path;
        v["id"] = jsonInt(e.item.id);
        v["fileid"] = jsonInt(e.item.fileId);
        v["parentid"] = jsonInt(e.item.parentId);
        v["type"] = e.item.folder ? "folder" : "file";
        v["size"] = jsonInt(e.item.size);
        v["sha1"] = e.item.sha1;
        v["fver"] = e.item.fver;
        v["mtime"] = jsonInt(e.item.mtime);
        r.body["items"].append(v);
    }
    return r;
}

Reply content(Context& c, const httplib::Request& req) {
    int64_t groupId = 0;
    Reply r;
    if (!requireGroup(req, &groupId, &r)) return r;
    Item it;
    // An unknown path, a folder and a missing blob all give the same 404. The order matters: it is
    // filled by the lookup before its folder flag and hash are read.
    if (c.store->itemByPath(groupId, req.get_param_value("path"), &it) != Outcome::Ok || it.folder ||
        !c.store->blob(it.sha1, &r.bytes)) {
        return resultReply(404, "fileNotExist", "no such file");
    }
    r.raw = true;
    return r;
}

Reply removePath(Context& c, const httplib::Request& req) {
    Json::Value body;
    if (!parseObject(req.body, &body) || !body["group"].isInt64() || !body["path"].isString()) {
        return badRequest("group and path");
    }
    int64_t groupId = body["group"].asInt64();
    Item it;
    // Removal works by id, so the path is resolved first. A failure of either step is answered as
    // a missing path.
    Outcome o = c.store->itemByPath(groupId, body["path"].asString(), &it);
    if (o == Outcome::Ok) o = c.store->remove(groupId, it.id, body["by"].asInt64());
    return o == Outcome::Ok ? okReply() : resultReply(404, "fileNotExist", "no such path");
}

Reply reports(Context& c) {
    Reply r = okReply();
    r.body["reports"] = Json::Value(Json::arrayValue);
    for (const Report& rep : c.store->reports()) {
        Json::Value v;
        v["company"] = rep.company;
        v["body"] = rep.body;
        v["received"] = jsonInt(rep.received);
        r.body["reports"].append(v);
    }
    return r;
}

Reply events(Context& c, const httplib::Request& req) {
    int64_t groupId = 0, since = 0;
    Reply r;
    if (!requireGroup(req, &groupId, &r)) return r;
    // "since" may be left out and then counts as 0, unlike "group"; a value that does not parse is
    // refused.
    if (!queryInt(req, "since", 0, &since)) return badRequest("since");
    r = okReply();
    r.body["events"] = Json::Value(Json::arrayValue);
    for (const Event& e : c.store->events(groupId, since)) r.body["events"].append(eventJson(e));
    return r;
}

// {"time": the service clock, "held": whether a test holds it}.
Reply clockReply(Context& c) {
    Reply r = okReply();
    r.body["time"] = jsonInt(c.store->now());
    r.body["held"] = c.store->clockHeld();
    return r;
}

}  // namespace

// Applies users, then groups, then files, and skips the remaining steps once one has not returned
// 200. Nothing is rolled back, so what was stored before the failure stays. It serves both the
// seed route and the seed file read at startup.
Reply applySeed(Context& ctx, const Json::Value& seed) {
    if (!seed.isObject()) return badRequest("seed is not a JSON object");
    try {
        Reply r = seedUsers(ctx, seed["users"]);
        if (r.status == 200) r = seedGroups(ctx, seed["groups"]);
        Json::Value created(Json::arrayValue);
        if (r.status == 200) r = seedFiles(ctx, seed["files"], &created);
        // The created list is added only on success; a refusal from any step is returned
        // unchanged.
        if (r.status == 200) r.body["files"] = created;
        return r;
    } catch (const std::exception& e) {
        // A member of the wrong type.
        return badRequest(e.what());
    }
}

void registerControlRoutes(httplib::Server& server, Context& ctx) {
    // The handlers copy this pointer, so ctx must outlive the server's last request.
    Context* c = &ctx;
    control(server, "POST", "/control/seed", [c](const httplib::Request& req) {
        Json::Value body;
        return parseObject(req.body, &body) ? applySeed(*c, body) : badRequest("seed is not a JSON object");
    });
    control(server, "POST", "/control/logout", [c](const httplib::Request& req) {
        Json::Value body;
        if (!parseObject(req.body, &body) || !body["sid"].isString()) return badRequest("sid");
        return c->store->endSession(body["sid"].asString()) ? okReply()
                                                             : resultReply(404, "notFound", "no such session");
    });
    control(server, "POST", "/control/remove", [c](const httplib::Request& req) { return removePath(*c, req); });
    control(server, "POST", "/control/faults", [c](const httplib::Request& req) { return addFault(*c, req); });
    // Drops all faults at once but leaves the request counters alone.
    control(server, "DELETE", "/control/faults", [c](const httplib::Request&) {
        c->faults->clear();
        return okReply();
    });
    control(server, "GET", "/control/counters", [c](const httplib::Request& req) {
        Reply r = okReply();
        r.body["counters"] = Json::Value(Json::objectValue);
        std::string reset = req.get_param_value("reset");
        // The returned map is a copy taken before the reset, so a request with reset still reports
        // the counts it is clearing.
        for (const auto& [call, n] : c->faults->counters(reset == "1" || reset == "true")) {
            r.body["counters"][call] = jsonInt(n);
        }
        return r;
    });
    control(server, "GET", "/control/tree", [c](const httplib::Request& req) { return tree(*c, req); });
    control(server, "GET", "/control/content", [c](const httplib::Request& req) { return content(*c, req); });
    control(server, "GET", "/control/reports", [c](const httplib::Request&) { return reports(*c); });
    control(server, "GET", "/control/events", [c](const httplib::Request& req) { return events(*c, req); });
    control(server, "GET", "/control/clock", [c](const httplib::Request&) { return clockReply(*c); });
    control(server, "POST", "/control/clock", [c](const httplib::Request& req) {
        Json::Value body;
        // The hold time must be positive because 0 is the value the DELETE route passes to release
        // the clock.
        if (!parseObject(req.body, &body) || !body["hold"].isInt64() || body["hold"].asInt64() <= 0) {
            return badRequest("hold: seconds since 1970");
        }
        c->store->holdClock(body["hold"].asInt64());
        return clockReply(*c);
    });
    control(server, "DELETE", "/control/clock", [c](const httplib::Request&) {
        c->store->holdClock(0);
        return clockReply(*c);
    });
}

}  // namespace devcloud
