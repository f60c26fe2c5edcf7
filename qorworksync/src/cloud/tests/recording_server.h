#pragma once
// RecordingServer: a plain-HTTP server on loopback that records every request and
// answers each with one canned reply, for checking what a client sends.

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SeenRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
    httplib::Headers headers;

    std::string header(const char* name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const char* name) const { return headers.count(name) > 0; }
};

class RecordingServer {
public:
    RecordingServer() {
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({req.method, req.target, req.body, req.headers});
            res.status = status_;
            res.set_content(body_, contentType_.c_str());
        };
        server_.Get(".*", record);
        server_.Post(".*", record);
        server_.Put(".*", record);
        server_.Delete(".*", record);
        // The socket listens once bound; requests wait in its backlog until the loop runs.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~RecordingServer() {
        // stop() only ends a loop that has begun.
        while (!server_.is_running()) std::this_thread::yield();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void answer(int status, const std::string& body, const std::string& contentType = "application/json") {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = body;
        contentType_ = contentType;
    }

    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // The only request seen; an empty one (and a test failure by the caller) otherwise.
    SeenRequest only() {
        auto all = seen();
        return all.size() == 1 ? all[0] : SeenRequest{};
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    int status_ = 200;
    std::string body_ = R"({"result": "ok"})";
    std::string contentType_ = "application/json";
};
