/*
 * Keeps the active faults and the request counters behind one mutex, so that request and control
 * threads can share them. Each take() counts the call, then returns copies of the matching faults
 * in the order they were added and drops those used up; acting on them is left to the caller.
 * Stalled threads wait on a condition variable until their time ends or stop() sets a flag that is
 * not cleared again.
 */
#include "tools/devcloud/faults.h"

#include <chrono>

namespace devcloud {
namespace {

bool pathMatches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*') {
        // Compares without the '*'. A path shorter than the prefix does not match, and "*" alone
        // matches every path.
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == path;
}

}  // namespace

bool faultKindFromText(const std::string& text, FaultKind* kind) {
    static const std::map<std::string, FaultKind> kinds = {
        {"status", FaultKind::Status},     {"result", FaultKind::Result},
        {"reset", FaultKind::Reset},       {"stall", FaultKind::Stall},
        {"truncate", FaultKind::Truncate}, {"omit", FaultKind::Omit},
        {"ignoreOffset", FaultKind::IgnoreOffset}, {"body", FaultKind::Body},
        {"trickle", FaultKind::Trickle},
        {"substitute", FaultKind::Substitute},
    };
    auto it = kinds.find(text);
    if (it == kinds.end()) return false;
    *kind = it->second;
    return true;
}

int64_t Faults::add(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(Entry{nextId_, fault});
    return nextId_++;
}

void Faults::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<Fault> Faults::take(const std::string& call, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_[call];
    std::vector<Fault> out;
    for (auto it = faults_.begin(); it != faults_.end();) {
        const Fault& f = it->fault;
        bool applies = f.path.empty() ? f.call == call : pathMatches(f.path, path);
        if (!applies) {
            ++it;
            continue;
        }
        out.push_back(f);
        // With times 2, the first match leaves 1 and the second reaches 0 and erases the entry.
        // Values of 0 or less are never decremented.
        if (f.times > 0 && --it->fault.times == 0) {
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::map<std::string, int64_t> Faults::counters(bool reset) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, int64_t> out = counters_;
    if (reset) counters_.clear();
    return out;
}

void Faults::stall(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting releases the mutex, so other requests go on during a stall.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void Faults::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

}  // namespace devcloud
