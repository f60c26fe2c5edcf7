#pragma once
// Route plumbing shared by the services: every route has a call name, is counted,
// passes through the fault table, and answers JSON (or raw bytes). Each service adds its
// routes from its own file through one register function (services.h).

#include <httplib.h>
#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tools/devcloud/faults.h"
#include "tools/devcloud/store.h"

namespace devcloud {

struct Context {
    Store* store = nullptr;
    Faults* faults = nullptr;
    std::string baseUrl;  // scheme://127.0.0.1:port of the service port, no trailing '/'
};

// What a handler answers. A JSON body unless `raw` is set.
struct Reply {
    int status = 200;
    Json::Value body = Json::Value(Json::objectValue);
    bool raw = false;
    std::string bytes;
    std::string contentType = "application/octet-stream";
};

// Per-request switches that faults set for the handler.
struct CallOptions {
    bool ignoreOffset = false;
};

using Handler = std::function<Reply(const httplib::Request&, const CallOptions&)>;

struct Route {
    std::string method;   // "GET", "POST", "PUT" or "DELETE"
    std::string pattern;  // regular expression over the path
    std::string call;     // call name for counters and faults
    std::string member;   // the reply's essential member, dropped by an "omit" fault without one
};

// Adds a route. Exceptions a handler lets through (such as a JSON member of the wrong
// type) answer 400 {"result": "badRequest"}.
void addRoute(httplib::Server& server, Context& ctx, const Route& route, Handler handler);

// Writes `reply` into `res`; with `truncate` only half of the body goes out.
void writeReply(httplib::Response& res, const Reply& reply, bool truncate);

// Answers requests that no route took (and errors without a body) with a JSON result.
void answerUnknownPaths(httplib::Server& server);

// 200 {"result": "ok"}.
Reply okReply();
// {"result": result, "msg": msg} with `status`.
Reply resultReply(int status, const std::string& result, const std::string& msg);
// 400 {"result": "badRequest", "msg": msg}.
Reply badRequest(const std::string& msg);

// Parses a JSON object body; false when the body is not one.
bool parseObject(const std::string& text, Json::Value* out);
std::string toJson(const Json::Value& value);
Json::Value jsonInt(int64_t value);
// One event of the feed: {"fileid", "groupid", "action", "data", "mtime"}.
Json::Value eventJson(const Event& event);

// The value of the request's "qor_sid" cookie; empty when it has none.
std::string cookieSid(const httplib::Request& req);

// Reads a decimal int64 query parameter: `fallback` when absent, false when malformed.
bool queryInt(const httplib::Request& req, const char* name, int64_t fallback, int64_t* out);
// Parses a whole decimal int64 text.
bool parseInt(const std::string& text, int64_t* out);

}  // namespace devcloud
