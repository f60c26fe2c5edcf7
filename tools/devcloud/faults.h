#pragma once
// Faults: test-controlled misbehaviour of the service, and request counters.
//
// A fault applies to the requests of one call name (such as "listFiles") or of one URL
// path (exact, or a prefix when the pattern ends in '*'), for its next `times` requests
// or, with `times` <= 0, for every request. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace devcloud {

enum class FaultKind {
    Status,        // answer `status` (default 500) with {"result": `result` or "serverError"}
    Result,        // answer `status` (default 200) with {"result": `result`}
    Reset,         // close the connection without an answer
    Stall,         // wait `ms` milliseconds, then answer normally
    Truncate,      // announce the full body, send half of it, close
    Omit,          // answer 200 without the member `member` of the normal reply
    IgnoreOffset,  // a paged list that starts at the first entry whatever the offset
    Body,          // answer `status` (default 200) with `result` as the whole JSON body
    Trickle,       // answer normally, one byte of the body every `ms` milliseconds
    Substitute,    // answer normally, but with other bytes of the same length in a raw
                   // body (a storage address answered by another server)
};

// Parses "status", "result", "reset", "stall", "truncate", "omit", "ignoreOffset", "body",
// "trickle", "substitute".
bool faultKindFromText(const std::string& text, FaultKind* kind);

struct Fault {
    std::string call;
    std::string path;
    FaultKind kind = FaultKind::Status;
    int status = 0;
    std::string result;
    int64_t ms = 0;
    std::string member;
    int64_t times = -1;
};

class Faults {
public:
    // Adds a fault; returns its id.
    int64_t add(const Fault& fault);
    void clear();

    // Counts one request of `call` and returns the faults that apply to it, using up one
    // of each fault's remaining times.
    std::vector<Fault> take(const std::string& call, const std::string& path);

    // Requests per call name since the last reset; `reset` zeroes them after reading.
    std::map<std::string, int64_t> counters(bool reset);

    // Waits `ms` milliseconds or until stop(), whichever comes first.
    void stall(int64_t ms);
    // Ends every stall now and makes later stalls return at once.
    void stop();

private:
    struct Entry {
        int64_t id;
        Fault fault;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int64_t nextId_ = 1;
    std::vector<Entry> faults_;
    std::map<std::string, int64_t> counters_;
};

}  // namespace devcloud
