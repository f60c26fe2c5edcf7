// Scripted answers of the installation report, for tests of how a client reads them.
//
// POST /control/report-replies {"pieces": ["{\"co", "de\": 0}"], "status": 200,
// "pauseMs": 200} queues one answer (DELETE empties the queue). The next installation
// report is stored and counted as usual but answered with the queued answer instead of
// the normal one: a chunked body whose pieces go out one by one, `pauseMs` apart
// (at most 5000), so they reach the client as separate reads.

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "tools/devcloud/services.h"

namespace devcloud {
namespace {

struct ScriptedReply {
    int status = 200;
    std::vector<std::string> pieces;
    int64_t pauseMs = 0;
};

struct ReplyQueue {
    std::mutex mutex;
    std::deque<ScriptedReply> replies;

    bool take(ScriptedReply* reply) {
        std::lock_guard<std::mutex> lock(mutex);
        if (replies.empty()) return false;
        *reply = std::move(replies.front());
        replies.pop_front();
        return true;
    }
};

Reply queueReply(ReplyQueue& queue, const httplib::Request& req) {
    Json::Value body;
    if (!parseObject(req.body, &body) || !body["pieces"].isArray() || body["pieces"].empty()) {
        return badRequest("pieces: a non-empty list of texts");
    }
    ScriptedReply reply;
    for (const Json::Value& piece : body["pieces"]) {
        if (!piece.isString() || piece.asString().empty()) return badRequest("pieces: non-empty texts");
        reply.pieces.push_back(piece.asString());
    }
    reply.status = body.get("status", 200).asInt();
    reply.pauseMs = std::clamp<int64_t>(body.get("pauseMs", 0).asInt64(), 0, 5000);
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.replies.push_back(std::move(reply));
    return okReply();
}

void sendPieces(httplib::Response& res, const ScriptedReply& reply) {
    struct Progress {
        ScriptedReply reply;
        size_t next = 0;
    };
    auto progress = std::make_shared<Progress>(Progress{reply});
    res.status = reply.status;
    res.set_chunked_content_provider("application/json", [progress](size_t, httplib::DataSink& sink) {
        if (progress->next > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(progress->reply.pauseMs));
        }
        const std::string& piece = progress->reply.pieces[progress->next++];
        if (!sink.write(piece.data(), piece.size())) return false;
        if (progress->next == progress->reply.pieces.size()) sink.done();
        return true;
    });
}

}  // namespace

void registerReportReplies(httplib::Server& service, httplib::Server& controlServer, Context& ctx) {
    auto queue = std::make_shared<ReplyQueue>();
    Context* c = &ctx;
    controlServer.Post("/control/report-replies", [queue](const httplib::Request& req, httplib::Response& res) {
        writeReply(res, queueReply(*queue, req), false);
    });
    controlServer.Delete("/control/report-replies", [queue](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->replies.clear();
        writeReply(res, okReply(), false);
    });
    service.set_pre_routing_handler([queue, c](const httplib::Request& req, httplib::Response& res) {
        static const std::regex reportPath("/logclient/v1/companies/([0-9]+)/client_installation");
        std::smatch match;
        ScriptedReply reply;
        if (req.method != "PUT" || !std::regex_match(req.path, match, reportPath) || !queue->take(&reply)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        c->faults->take("reportInstallation", req.path);
        c->store->putReport(Report{match[1].str(), req.body, 0});
        sendPieces(res, reply);
        return httplib::Server::HandlerResponse::Handled;
    });
}

}  // namespace devcloud
