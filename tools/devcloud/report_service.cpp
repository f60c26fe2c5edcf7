// Installation report of the login hook: stores what arrived and answers {"code": 0}.

#include "tools/devcloud/services.h"

namespace devcloud {
namespace {

// The body is parsed just to check that it is an object; what gets stored is the text as it
// arrived, under the company number captured from the path.
Reply reportInstallation(Context& c, const httplib::Request& req) {
    Json::Value body;
    Reply r;
    if (!parseObject(req.body, &body)) {
        r = badRequest("body is not a JSON object");
        // badRequest() fills "result" and "msg"; the numeric "code" is added because this route's
        // success is told by "code" as well, with 0.
        r.body["code"] = 400;
        return r;
    }
    if (c.store->putReport(Report{req.matches[1], req.body, 0}) != Outcome::Ok) {
        r = resultReply(500, "serverError", "storage failure");
        r.body["code"] = 500;
        return r;
    }
    r.body["code"] = 0;
    r.body["msg"] = "ok";
    return r;
}

}  // namespace

void registerReportRoutes(httplib::Server& server, Context& ctx) {
    Context* c = &ctx;
    addRoute(server, ctx,
             {"PUT", "/logclient/v1/companies/([0-9]+)/client_installation", "reportInstallation", "code"},
             [c](const httplib::Request& req, const CallOptions&) { return reportInstallation(*c, req); });
}

}  // namespace devcloud
