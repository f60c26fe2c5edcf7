// The service's web side as the desktop client meets it: the start page (also the
// target of the client's connectivity probe), the sign-in page that leaves the session
// cookie "qor_sid", and the company's portal settings.
//
// Inside the client (where "qorNimbo" exists) the pages tell it about the session as the
// service's pages do: the signed-in start page calls session.login and, on the tray's
// "TrayLogout", signs out and calls session.logout, whose login window (when the client
// has one) opens on the landing sign-in form; the landing page, reached by signing in
// there, calls session.loginFromLanding, which hands the login window over to the main
// window.
//
// Service port:
//   GET  /                                  start page ("startPage"); HEAD answers as well
//   GET  /cts[?landing=1]                   sign-in form ("signInPage")
//   POST /cts  account=<user id>&password=  any non-empty password signs the user in: a new
//           [&landing=1]                    session, Set-Cookie qor_sid (HttpOnly, Path=/),
//                                           302 to "/" (to "/landing" from the landing
//                                           form); otherwise the form again with 401
//   GET  /landing                           where the landing form leads ("landingPage")
//   POST /logout                            ends the cookie's session and clears the cookie
//   GET  /portal/v1/companies/settings      the portal settings ("portalSettings"); needs a
//                                           session: 401 "userNotLogin" otherwise
// Control port:
//   POST   /control/portal-settings {...}   the object the next portal calls answer
//   DELETE /control/portal-settings         back to the default (whitelist of the
//                                           service's "/mservice/" pages, both hosts this
//                                           service)

#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "tools/devcloud/services.h"

namespace devcloud {
namespace {

struct PortalState {
    std::mutex mutex;
    Json::Value settings;
};

Json::Value defaultSettings(const Context& ctx) {
    std::string host = ctx.baseUrl.substr(ctx.baseUrl.find("://") + 3);
    Json::Value v(Json::objectValue);
    v["pc_openurl_whitelist_pattern"].append("^(https?://)?%nimbo_host%/mservice/");
    v["nimbo_host"] = host;
    v["securitydoc_host"] = ctx.baseUrl + kSecurityDocServerPath;
    return v;
}

std::string escapeHtml(const std::string& text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch;
        }
    }
    return out;
}

Reply htmlReply(int status, const std::string& title, const std::string& body) {
    Reply r;
    r.status = status;
    r.raw = true;
    r.contentType = "text/html; charset=utf-8";
    r.bytes = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escapeHtml(title) +
              "</title></head><body>" + body + "</body></html>";
    return r;
}

std::string signInForm(const std::string& message, bool landing) {
    std::string form = "<h1>Qor Work</h1>";
    if (!message.empty()) form += "<p id=\"error\">" + escapeHtml(message) + "</p>";
    form +=
        "<form id=\"signin\" method=\"post\" action=\"/cts\">"
        "<label>Account <input id=\"account\" name=\"account\"></label>"
        "<label>Password <input id=\"password\" name=\"password\" type=\"password\"></label>";
    if (landing) form += "<input type=\"hidden\" name=\"landing\" value=\"1\">";
    form += "<button id=\"signin-button\" type=\"submit\">Sign in</button></form>";
    return form;
}

bool fromLanding(const httplib::Request& req) { return req.get_param_value("landing") == "1"; }

// The client's calls of the pages; `signOut` ends the session on the service, then in the
// client, and shows the signed-out start page.
const char kClientScript[] = R"JS(<script>
'use strict';
var inClient = typeof qorNimbo === 'object';
function invoke(name, args) {
  return new Promise(function (done) { qorNimbo.invoke(name, args, done); });
}
function signOut() {
  return fetch('/logout', {method: 'POST', credentials: 'same-origin'}).then(function () {
    if (inClient) return invoke('session.logout', {redirect: location.origin + '/cts?landing=1'});
  }).then(function () { location.replace('/'); });
}
</script>)JS";

std::string signedInPage(const User& user) {
    return "<h1>Qor Work</h1><p id=\"user\">" + escapeHtml(user.name) +
           "</p><p><a href=\"/app\">Groups</a> <button id=\"signout\" type=\"button\">Sign out</button></p>" +
           kClientScript +
           "<script>\n"
           "document.getElementById('signout').onclick = signOut;\n"
           "if (inClient) {\n"
           "  qorNimbo.addListener('TrayLogout', signOut);\n"
           "  invoke('session.login', {});\n"
           "}\n"
           "</script>";
}

std::string landingPage() {
    return std::string("<h1>Qor Work</h1><p><a id=\"continue\" href=\"/\">Continue</a></p>") + kClientScript +
           "<script>\n"
           "if (inClient) invoke('session.loginFromLanding', {redirect: ''});\n"
           "else location.replace('/');\n"
           "</script>";
}

std::string newSessionId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
    std::string sid = "sid-";
    for (unsigned char b : bytes) {
        sid += "0123456789abcdef"[b >> 4];
        sid += "0123456789abcdef"[b & 0xF];
    }
    return sid;
}

std::string sessionCookie(const Context& c, const std::string& sid) {
    std::string cookie = "qor_sid=" + sid + "; Path=/; HttpOnly; SameSite=Lax";
    if (c.baseUrl.rfind("https://", 0) == 0) cookie += "; Secure";
    return cookie;
}

void signIn(Context& c, const httplib::Request& req, httplib::Response& res) {
    int64_t id = 0;
    User user;
    std::string password = req.get_param_value("password");
    if (!parseInt(req.get_param_value("account"), &id) || password.empty() || !c.store->user(id, &user)) {
        writeReply(res, htmlReply(401, "Qor Work", signInForm("Sign-in failed", fromLanding(req))), false);
        return;
    }
    std::string sid = newSessionId();
    if (sid.empty() || c.store->putUser(user, sid) != Outcome::Ok) {
        writeReply(res, htmlReply(500, "Qor Work", signInForm("Sign-in is not available", fromLanding(req))), false);
        return;
    }
    res.set_header("Set-Cookie", sessionCookie(c, sid));
    res.set_redirect(fromLanding(req) ? "/landing" : "/", 302);
}

void signOut(Context& c, const httplib::Request& req, httplib::Response& res) {
    std::string sid = cookieSid(req);
    if (!sid.empty()) c.store->endSession(sid);
    res.set_header("Set-Cookie", sessionCookie(c, "") + "; Max-Age=0");
    res.status = 204;
}

}  // namespace

void registerPortalRoutes(httplib::Server& service, httplib::Server& control, Context& ctx) {
    auto state = std::make_shared<PortalState>();
    Context* c = &ctx;
    state->settings = defaultSettings(ctx);

    addRoute(service, ctx, {"GET", "/", "startPage", ""}, [c](const httplib::Request& req, const CallOptions&) {
        User user;
        if (!c->store->userBySession(cookieSid(req), &user)) {
            return htmlReply(200, "Qor Work", "<h1>Qor Work</h1><p><a id=\"signin\" href=\"/cts\">Sign in</a></p>");
        }
        return htmlReply(200, "Qor Work", signedInPage(user));
    });
    addRoute(service, ctx, {"GET", "/cts", "signInPage", ""}, [](const httplib::Request& req, const CallOptions&) {
        return htmlReply(200, "Qor Work", signInForm("", fromLanding(req)));
    });
    service.Post("/cts", [c](const httplib::Request& req, httplib::Response& res) { signIn(*c, req, res); });
    addRoute(service, ctx, {"GET", "/landing", "landingPage", ""},
             [](const httplib::Request&, const CallOptions&) { return htmlReply(200, "Qor Work", landingPage()); });
    service.Post("/logout", [c](const httplib::Request& req, httplib::Response& res) { signOut(*c, req, res); });
    addRoute(service, ctx, {"GET", "/portal/v1/companies/settings", "portalSettings", ""},
             [c, state](const httplib::Request& req, const CallOptions&) {
                 User user;
                 if (!c->store->userBySession(cookieSid(req), &user)) {
                     return resultReply(401, "userNotLogin", "no valid session");
                 }
                 Reply r;
                 std::lock_guard<std::mutex> lock(state->mutex);
                 r.body = state->settings;
                 return r;
             });

    control.Post("/control/portal-settings", [state](const httplib::Request& req, httplib::Response& res) {
        Json::Value body;
        if (!parseObject(req.body, &body)) {
            writeReply(res, badRequest("body is not a JSON object"), false);
            return;
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->settings = body;
        writeReply(res, okReply(), false);
    });
    control.Delete("/control/portal-settings", [state, c](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->settings = defaultSettings(*c);
        writeReply(res, okReply(), false);
    });
}

}  // namespace devcloud
