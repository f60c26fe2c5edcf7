// devcloud: the cloud service on loopback, for tests and the demo.
//
//   devcloud --port N --data DIR [--seed FILE] [--http] [--control-port N]
//
// Port 0 picks a free port. When both ports listen it prints one line to stdout:
//   READY url=https://127.0.0.1:PORT control=http://127.0.0.1:CPORT ca=DIR/ca.pem
// SIGTERM or SIGINT stops it.

#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "tools/devcloud/certificates.h"
#include "tools/devcloud/services.h"

namespace {

struct Args {
    int port = -1;
    int controlPort = 0;
    std::string data;
    std::string seed;
    bool http = false;
};

bool parsePort(const char* text, int* port) {
    int64_t v = 0;
    if (!devcloud::parseInt(text, &v) || v < 0 || v > 65535) return false;
    *port = int(v);
    return true;
}

bool parseArgs(int argc, char** argv, Args* args) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--http") {
            args->http = true;
        } else if (a == "--port" && hasValue) {
            if (!parsePort(argv[++i], &args->port)) return false;
        } else if (a == "--control-port" && hasValue) {
            if (!parsePort(argv[++i], &args->controlPort)) return false;
        } else if (a == "--data" && hasValue) {
            args->data = std::filesystem::absolute(argv[++i]).string();
        } else if (a == "--seed" && hasValue) {
            args->seed = argv[++i];
        } else {
            return false;
        }
    }
    return args->port >= 0 && !args->data.empty();
}

// Binds `server` on 127.0.0.1; returns the port, or -1.
int bindLoopback(httplib::Server& server, int port) {
    if (port == 0) return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

// Workers per server: enough for the keep-alive connections of a test and a client
// under test at once.
constexpr size_t kWorkers = 32;

int fail(const std::string& message) {
    std::cerr << "devcloud: " << message << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parseArgs(argc, argv, &args)) {
        std::cerr << "usage: devcloud --port N --data DIR [--seed FILE] [--http] [--control-port N]"
                  << std::endl;
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(args.data, ec);

    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    devcloud::Store store;
    devcloud::Faults faults;
    std::string error;
    if (!store.open(args.data + "/devcloud.db", &error)) return fail("database: " + error);
    devcloud::Context ctx;
    ctx.store = &store;
    ctx.faults = &faults;

    devcloud::CertificatePaths certs;
    if (!devcloud::ensureCertificates(args.data, &certs, &error)) return fail(error);

    if (!args.seed.empty()) {
        std::ifstream in(args.seed);
        std::stringstream text;
        text << in.rdbuf();
        Json::Value seed;
        if (!in || !devcloud::parseObject(text.str(), &seed)) return fail("cannot read seed " + args.seed);
        devcloud::Reply r = devcloud::applySeed(ctx, seed);
        if (r.status != 200) return fail("seed: " + r.body["msg"].asString());
    }

    std::unique_ptr<httplib::Server> service;
    if (args.http) {
        service = std::make_unique<httplib::Server>();
    } else {
        service = std::make_unique<httplib::SSLServer>(certs.serverCert.c_str(), certs.serverKey.c_str());
    }
    if (!service->is_valid()) return fail("cannot set up TLS");
    httplib::Server controlServer;
    // Bodies are held in memory; bound them.
    service->set_payload_max_length(size_t(1) << 30);
    controlServer.set_payload_max_length(size_t(64) << 20);
    for (httplib::Server* server : {service.get(), &controlServer}) {
        // httplib writes a reply's head and body separately: without TCP_NODELAY (taken
        // over by the accepted sockets from the listener) each reply waits for the
        // client's delayed acknowledgement, about 40 ms.
        server->set_tcp_nodelay(true);
        // A keep-alive connection lasts as long as its client keeps it busy; its default
        // of 5 requests made every fifth request pay a new TLS handshake.
        server->set_keep_alive_max_count(size_t(1) << 30);
        // One worker serves one connection for its whole life.
        server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    }
    int port = bindLoopback(*service, args.port);
    int controlPort = bindLoopback(controlServer, args.controlPort);
    if (port < 0 || controlPort < 0) return fail("cannot bind the ports");

    ctx.baseUrl = std::string(args.http ? "http" : "https") + "://127.0.0.1:" + std::to_string(port);
    devcloud::registerCloudRoutes(*service, ctx);
    devcloud::registerReportRoutes(*service, ctx);
    devcloud::registerReportReplies(*service, controlServer, ctx);
    if (!devcloud::registerSecurityDocRoutes(*service, controlServer, ctx, args.data, &error)) return fail(error);
    devcloud::registerPortalRoutes(*service, controlServer, ctx);
    devcloud::registerBridgePages(*service, ctx);
    devcloud::registerUpdateRoutes(*service, controlServer, ctx);
    devcloud::answerUnknownPaths(*service);
    devcloud::registerControlRoutes(controlServer, ctx);
    devcloud::answerUnknownPaths(controlServer);

    std::thread serviceThread([&] { service->listen_after_bind(); });
    std::thread controlThread([&] { controlServer.listen_after_bind(); });

    // stop() only reaches a server that already runs, so READY waits for both.
    for (int i = 0; i < 500 && !(service->is_running() && controlServer.is_running()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("READY url=%s control=http://127.0.0.1:%d ca=%s\n", ctx.baseUrl.c_str(), controlPort,
                certs.ca.c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    faults.stop();
    service->stop();
    controlServer.stop();
    serviceThread.join();
    controlThread.join();
    return 0;
}
