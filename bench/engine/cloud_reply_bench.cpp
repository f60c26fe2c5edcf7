// Memory of one cloud call answered by a hostile reply: each REST call with its reply bound,
// beside a plain get of the same reply under only the overall 64 MiB cap (how every call
// took its reply before the bounds). Each call runs in a child process of its own; what it
// shows is the growth of that process's resident memory from its start to its peak.
//
//   build/bin/cloud_reply_bench [MB]      (default 60 MB replies)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qorsync::CloudConnection;

const std::string kSid = "sid-ann";
constexpr int64_t kGroup = 100;

std::string repeated(const std::string& head, const std::string& item, size_t bytes, const std::string& tail) {
    std::string text = head;
    text.reserve(bytes + item.size() + tail.size());
    while (text.size() < bytes) {
        if (text.size() > head.size()) text += ',';
        text += item;
    }
    return text + tail;
}

struct Outcome {
    int result = -1;
    long peakKb = 0;
};

// The calling process's resident memory in KiB.
long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `call` in a child; its result (as the exit status) and the growth of its resident
// memory from its start to its peak (what it inherited is not its own).
Outcome inChild(const std::string& url, const std::function<int(CloudConnection&)>& call) {
    std::fflush(stdout);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const long start = residentKb();
        (void)!::write(pipeFds[1], &start, sizeof start);
        CloudConnection::initialize();
        CloudConnection conn;
        conn.setBaseUrls(url);
        const int rc = call(conn);
        ::_exit(rc == 0 ? 0 : rc == qorsync::kSyncReplyRefused ? 1 : 2);
    }
    ::close(pipeFds[1]);
    long start = 0;
    if (pid <= 0 || ::read(pipeFds[0], &start, sizeof start) != sizeof start) start = 0;
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    Outcome out;
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        out.result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        out.peakKb = usage.ru_maxrss - start;
    }
    return out;
}

const char* describe(int result) {
    switch (result) {
        case 0: return "taken";
        case 1: return "refused";
        case 2: return "failed";
        default: return "crashed";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
    const size_t bytes = megabytes << 20;
    devcloud::testing::DevCloud cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "devcloud: %s\n", cloud.error().c_str());
        return 1;
    }
    cloud.seed(R"({"users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}],
                   "groups": [{"id": 100, "name": "Team", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}]})");
    cloud.exportCaBundle();

    // Bodies are made one at a time and dropped once devcloud holds them, so that the
    // children start small.
    struct Case {
        const char* name;
        const char* call;
        std::function<std::string()> body;
        std::function<int(CloudConnection&)> bounded;
        std::string path;
    };
    const auto listing = [](CloudConnection& c) {
        std::vector<qorsync::CloudFile> list;
        return c.listFiles(kSid, kGroup, 0, 0, 50, "", "", "", "all", list);
    };
    const auto feed = [](CloudConnection& c) {
        qorsync::GroupEvents events;
        return c.getGroupEvents(kSid, kGroup, 0, 0, events);
    };
    const Case cases[] = {
        {"listing: [0,0,...]", "listFiles", [&] { return repeated("[", "0", bytes, "]"); }, listing,
         "/api/v3/groups/100/files"},
        {"listing: {\"files\":[{},...]}", "listFiles",
         [&] { return repeated(R"({"result":"ok","files":[)", "{}", bytes, "]}"); }, listing,
         "/api/v3/groups/100/files"},
        {"feed: {\"events\":[{},...]}", "getGroupEvents",
         [&] { return repeated(R"({"result":"ok","utime":1,"events":[)", "{}", bytes, "]}"); }, feed,
         "/api/cooper/groups/100/sync"},
    };
    std::printf("%zu MB replies; peak RSS growth of a process making one call\n", megabytes);
    std::printf("%-30s %22s %28s\n", "reply", "bounded REST call", "unbounded get (before)");
    for (const Case& c : cases) {
        devcloud::testing::FaultRule body = devcloud::testing::callFault(c.call, "body", 2);
        body.result = c.body();
        const bool added = cloud.addFault(body) >= 0;
        body.result = std::string();
        if (!added) {
            std::fprintf(stderr, "devcloud refused the fault\n");
            return 1;
        }
        const Outcome bounded = inChild(cloud.url(), c.bounded);
        const std::string url = cloud.url() + c.path;
        const Outcome plain = inChild(cloud.url(), [&url](CloudConnection& conn) {
            Json::Value reply;
            return conn.get(url, kSid, reply);
        });
        std::printf("%-30s %9s %9.1f MiB %15s %9.1f MiB\n", c.name, describe(bounded.result),
                    bounded.peakKb / 1024.0, describe(plain.result), plain.peakKb / 1024.0);
        cloud.clearFaults();
    }
    const Outcome plain = inChild(cloud.url(), listing);
    std::printf("%-30s %9s %9.1f MiB\n", "listing: the folder's own", describe(plain.result), plain.peakKb / 1024.0);
    return 0;
}
