/*
 * Turns handlers that return a Reply into httplib routes and lets injected faults alter the answer
 * on its way out. A request reaches the closure built by addRoute, which takes the faults due for
 * its call name, runs the handler unless a fault has already answered, changes the reply and
 * passes it to writeReply or writeTrickled. Cut-off and slowed bodies go out through content
 * providers that run after the closure has returned, so they hold their bytes by shared pointer.
 * The Context is kept by pointer and must outlive the server.
 */
#include "tools/devcloud/routes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace devcloud {
namespace {

// Gives the port in host byte order, as httplib reports it; -1 for other families, such as Unix
// sockets, matches no request.
int portOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return -1;
}

// httplib gives handlers no socket, so the request's connection is found among the
// process's descriptors by its two ports. With lingering off, closing it sends a reset;
// the close happens by putting an unconnected socket in its place, so the descriptor
// httplib holds stays valid and its write of an answer fails.
void abortConnection(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // "." and ".." fail the number check, and the descriptor that readdir itself is using must
        // be left alone.
        if (*end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        // Files and pipes fail getsockname, and listening sockets fail getpeername, so what is
        // left to compare is connected sockets.
        if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
            getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
            portOf(local) != req.local_port || portOf(peer) != req.remote_port) {
            continue;
        }
        linger off{1, 0};
        setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &off, sizeof off);
        int dummy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (dummy >= 0) {
            dup2(dummy, int(fd));
            close(dummy);
        } else {
            // Without a spare descriptor the connection is at least shut down both ways, and the
            // number still stays open for httplib.
            shutdown(int(fd), SHUT_RDWR);
        }
        break;
    }
    closedir(dir);
}

void sendTruncated(httplib::Response& res, const std::string& bytes, const std::string& type) {
    auto data = std::make_shared<std::string>(bytes);
    // The full size is announced but half is sent: for 10 bytes the client gets 5, then returning
    // false makes httplib give up the connection. A one-byte body has half 0, so nothing of it is
    // sent.
    res.set_content_provider(data->size(), type,
                             [data](size_t offset, size_t, httplib::DataSink& sink) {
                                 size_t half = data->size() / 2;
                                 if (offset < half) sink.write(data->data() + offset, half - offset);
                                 return false;
                             });
}

// A reply sent one byte at a time with a pause before each further byte; a stop of the
// service ends the pauses.
void writeTrickled(httplib::Response& res, const Reply& reply, Faults* faults, int64_t ms) {
    res.status = reply.status;
    auto data = std::make_shared<std::string>(reply.raw ? reply.bytes : toJson(reply.body));
    res.set_content_provider(data->size(), reply.raw ? reply.contentType : "application/json",
                             [data, faults, ms](size_t offset, size_t, httplib::DataSink& sink) {
                                 // httplib calls the provider again until the announced size is
                                 // reached. Three bytes at 100 ms stall before the second and
                                 // third, 200 ms in all.
                                 if (offset > 0) faults->stall(ms);
                                 return sink.write(data->data() + offset, 1);
                             });
}

}  // namespace

void writeReply(httplib::Response& res, const Reply& reply, bool truncate) {
    res.status = reply.status;
    std::string bytes = reply.raw ? reply.bytes : toJson(reply.body);
    std::string type = reply.raw ? reply.contentType : "application/json";
    // An empty body has nothing to cut and goes out as a normal answer.
    if (truncate && !bytes.empty()) {
        sendTruncated(res, bytes, type);
    } else {
        res.set_content(bytes, type);
    }
}

void answerUnknownPaths(httplib::Server& server) {
    httplib::Server::HandlerWithResponse handler = [](const httplib::Request&, httplib::Response& res) {
        // httplib also comes here for error statuses that a handler set itself. A body or a
        // content provider means the answer is already made, and replacing it would lose refusals
        // and injected faults.
        if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
        writeReply(res, resultReply(res.status, res.status == 404 ? "notFound" : "badRequest",
                                    "no such call"), false);
        return httplib::Server::HandlerResponse::Handled;
    };
    server.set_error_handler(handler);
}

std::string cookieSid(const httplib::Request& req) {
    std::string cookies = req.get_header_value("Cookie");
    size_t pos = 0;
    while (pos < cookies.size()) {
        size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        size_t start = cookies.find_first_not_of(' ', pos);
        // The name has to start the pair, so "xqor_sid=1" does not match. In "a=1; qor_sid=ab" the
        // second pair starts at 5 and ends at 15, which gives the 2 characters from 13. If only
        // spaces remain, start is npos and the pair is skipped.
        if (start < end && cookies.compare(start, 8, "qor_sid=") == 0) {
            return cookies.substr(start + 8, end - start - 8);
        }
        pos = end + 1;
    }
    return std::string();
}

Reply okReply() {
    Reply r;
    r.body["result"] = "ok";
    return r;
}

Json::Value jsonInt(int64_t value) { return Json::Value(Json::Int64(value)); }

Json::Value eventJson(const Event& e) {
    Json::Value v;
    v["fileid"] = jsonInt(e.fileId);
    v["groupid"] = jsonInt(e.groupId);
    v["action"] = e.action;
    v["data"] = e.data;
    v["mtime"] = jsonInt(e.mtime);
    return v;
}

Reply resultReply(int status, const std::string& result, const std::string& msg) {
    Reply r;
    r.status = status;
    r.body["result"] = result;
    r.body["msg"] = msg;
    return r;
}

Reply badRequest(const std::string& msg) { return resultReply(400, "badRequest", msg); }

bool parseObject(const std::string& text, Json::Value* out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Valid JSON of another kind, such as [1], is refused too; *out may have been written by then.
    return reader->parse(text.data(), text.data() + text.size(), out, &errors) && out->isObject();
}

std::string toJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

bool parseInt(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    // strtoll reports overflow through errno and does not clear it on success, so an old value
    // would fail a good number. "12x" stops before the terminator and is refused; *out is written
    // on success alone.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) return false;
    *out = v;
    return true;
}

bool queryInt(const httplib::Request& req, const char* name, int64_t fallback, int64_t* out) {
    // A parameter that is present but empty ("?id=") is malformed and does not get the fallback.
    if (!req.has_param(name)) {
        *out = fallback;
        return true;
    }
    return parseInt(req.get_param_value(name), out);
}

void addRoute(httplib::Server& server, Context& ctx, const Route& def, Handler handler) {
    Context* c = &ctx;
    // Callers pass a temporary Route, so the texts the closure needs later are copied.
    const std::string call = def.call;
    const std::string member = def.member;
    auto route = [c, call, member, handler](const httplib::Request& req, httplib::Response& res) {
        CallOptions options;
        Reply reply;
        bool answered = false;
        std::string omit;
        bool truncate = false;
        int64_t trickleMs = -1;
        bool substitute = false;
        // Faults apply in the order taken and can combine; of several that answer, the last one
        // decides.
        for (const Fault& f : c->faults->take(call, req.path)) {
            switch (f.kind) {
            case FaultKind::Stall: c->faults->stall(f.ms); break;
            // Returns at once: the handler does not run, and later faults of the list have no
            // effect.
            case FaultKind::Reset: abortConnection(req); return;
            case FaultKind::Status:
                reply = resultReply(f.status ? f.status : 500,
                                    f.result.empty() ? "serverError" : f.result, "injected");
                answered = true;
                break;
            case FaultKind::Result:
                reply = resultReply(f.status ? f.status : 200, f.result, "injected");
                answered = true;
                break;
            case FaultKind::Body:
                // The text goes out as given, even if it is not JSON. As a raw reply it is passed
                // over by Omit but still changed by Substitute.
                reply.status = f.status ? f.status : 200;
                reply.raw = true;
                reply.bytes = f.result;
                reply.contentType = "application/json";
                answered = true;
                break;
            case FaultKind::Truncate: truncate = true; break;
            case FaultKind::Omit: omit = f.member.empty() ? member : f.member; break;
            case FaultKind::IgnoreOffset: options.ignoreOffset = true; break;
            case FaultKind::Trickle: trickleMs = f.ms; break;
            case FaultKind::Substitute: substitute = true; break;
            }
        }
        // An injected answer replaces the call itself, so the handler leaves no trace in the
        // store.
        if (!answered) {
            try {
                reply = handler(req, options);
            } catch (const std::exception& e) {
                reply = badRequest(e.what());
            }
        }
        if (!omit.empty() && !reply.raw && reply.body.isObject()) {
            reply.body.removeMember(omit);
            // The status becomes 200 whatever the handler chose, so the client meets an apparent
            // success that lacks the member.
            reply.status = 200;
        }
        if (substitute && reply.raw) {
            // XOR with a non-zero value changes each byte and keeps the length, so the size gives
            // no hint of the damage.
            for (char& byte : reply.bytes) byte = static_cast<char>(byte ^ 0x5a);
        }
        // -1 means no Trickle fault, so a pause of 0 ms still sends byte by byte. Truncate wins
        // when both are set.
        if (trickleMs >= 0 && !truncate) writeTrickled(res, reply, c->faults, trickleMs);
        else writeReply(res, reply, truncate);
    };
    if (def.method == "GET") server.Get(def.pattern, route);
    else if (def.method == "POST") server.Post(def.pattern, route);
    else if (def.method == "PUT") server.Put(def.pattern, route);
    else if (def.method == "DELETE") server.Delete(def.pattern, route);
}

}  // namespace devcloud
