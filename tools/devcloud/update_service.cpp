// The portal's client-update routes: the latest package of the desktop client, its
// download, and the heartbeats a client sends while it downloads.
//
// Service port (a session is needed, 401 "userNotLogin" otherwise, except for the download):
//   GET  /portal/v1/package/lastest2?type=&version=&manual=&md5=   the latest-version info
//                                   ("packageLatest"); without a package {"result": "ok",
//                                   "code": 6}
//   GET  /portal/v1/package/download  the package's bytes ("packageDownload"; no session
//                                   needed, as from a download host)
//   POST /portal/v1/package/heartbeat {"heartbeat_op": op}   {"op": op, "ok": 1 or 0}
//                                   ("packageHeartbeat"); "ok" is 0 once the control
//                                   port asked downloads to stop
// Control port:
//   POST   /control/package {"info": {...}, "content": "...", "heartbeat_ok": 1}
//          sets the package: "content" is its bytes; "info" members override the
//          computed ones ("result" "ok", "code" 0, "size", "md5", "url" of the download
//          route; null removes one) and add the others ("version", "desc", ...)
//   GET    /control/package        {"queries": [query texts of lastest2], "heartbeats": [ops]}
//   DELETE /control/package        no package any more; the logs are cleared

#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "tools/devcloud/services.h"

namespace devcloud {
namespace {

struct PackageState {
    std::mutex mutex;
    bool present = false;
    Json::Value info;
    std::string content;
    int heartbeatOk = 1;
    Json::Value queries = Json::Value(Json::arrayValue);
    Json::Value heartbeats = Json::Value(Json::arrayValue);
};

std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 0xF];
    }
    return hex;
}

bool signedIn(Context& c, const httplib::Request& req) {
    User user;
    return c.store->userBySession(cookieSid(req), &user);
}

}  // namespace

void registerUpdateRoutes(httplib::Server& service, httplib::Server& control, Context& ctx) {
    auto state = std::make_shared<PackageState>();
    Context* c = &ctx;

    addRoute(service, ctx, {"GET", "/portal/v1/package/lastest2", "packageLatest", ""},
             [c, state](const httplib::Request& req, const CallOptions&) {
                 if (!signedIn(*c, req)) return resultReply(401, "userNotLogin", "no valid session");
                 std::lock_guard<std::mutex> lock(state->mutex);
                 std::string query;
                 for (const auto& [name, value] : req.params) {
                     query += (query.empty() ? "" : "&") + name + "=" + value;
                 }
                 state->queries.append(query);
                 Reply r;
                 if (state->present) {
                     r.body = state->info;
                 } else {
                     r.body["result"] = "ok";
                     r.body["code"] = 6;
                 }
                 return r;
             });
    addRoute(service, ctx, {"GET", "/portal/v1/package/download", "packageDownload", ""},
             [state](const httplib::Request&, const CallOptions&) {
                 std::lock_guard<std::mutex> lock(state->mutex);
                 if (!state->present) return resultReply(404, "fileNotExist", "no package");
                 Reply r;
                 r.raw = true;
                 r.bytes = state->content;
                 return r;
             });
    addRoute(service, ctx, {"POST", "/portal/v1/package/heartbeat", "packageHeartbeat", ""},
             [c, state](const httplib::Request& req, const CallOptions&) {
                 if (!signedIn(*c, req)) return resultReply(401, "userNotLogin", "no valid session");
                 Json::Value body;
                 if (!parseObject(req.body, &body) || !body["heartbeat_op"].isInt()) {
                     return badRequest("heartbeat_op is missing");
                 }
                 std::lock_guard<std::mutex> lock(state->mutex);
                 state->heartbeats.append(body["heartbeat_op"].asInt());
                 Reply r;
                 r.body["result"] = "ok";
                 r.body["op"] = body["heartbeat_op"].asInt();
                 r.body["ok"] = state->heartbeatOk;
                 return r;
             });

    control.Post("/control/package", [c, state](const httplib::Request& req, httplib::Response& res) {
        Json::Value body;
        if (!parseObject(req.body, &body) || !body["content"].isString() ||
            (body.isMember("info") && !body["info"].isObject())) {
            writeReply(res, badRequest("expected {\"info\": {...}, \"content\": \"...\"}"), false);
            return;
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->content = body["content"].asString();
        state->info = Json::Value(Json::objectValue);
        state->info["result"] = "ok";
        state->info["code"] = 0;
        state->info["size"] = Json::Int64(state->content.size());
        state->info["md5"] = md5Hex(state->content);
        state->info["url"] = c->baseUrl + "/portal/v1/package/download";
        for (const auto& name : body["info"].getMemberNames()) {
            if (body["info"][name].isNull()) {
                state->info.removeMember(name);
            } else {
                state->info[name] = body["info"][name];
            }
        }
        state->heartbeatOk = body.get("heartbeat_ok", 1).asInt();
        state->present = true;
        writeReply(res, okReply(), false);
    });
    control.Get("/control/package", [state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state->mutex);
        Reply r;
        r.body["queries"] = state->queries;
        r.body["heartbeats"] = state->heartbeats;
        writeReply(res, r, false);
    });
    control.Delete("/control/package", [state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->present = false;
        state->info = Json::Value(Json::objectValue);
        state->content.clear();
        state->heartbeatOk = 1;
        state->queries = Json::Value(Json::arrayValue);
        state->heartbeats = Json::Value(Json::arrayValue);
        writeReply(res, okReply(), false);
    });
}

}  // namespace devcloud
