#pragma once
// eventually(condition, limit): the one bounded wait of the tests, for what another
// thread, process or event loop brings about.
//
//   ASSERT_TRUE(qor::testing::eventually([&] { return cloud.count("upload") == 1; }, 20s));
//   // a Qt test keeps its event loop running while it waits (process_events.h):
//   ASSERT_TRUE(eventually([&] { return spy.count() == 1; }, 30s, qor::testing::processEvents));
//
// It proves that something happened; it never proves that something did not (wait for
// an event that shows the moment has passed instead).

#include <chrono>
#include <thread>

namespace qor::testing {

// Checks `condition` until it holds or `limit` has passed, calling `pause` between two
// checks. Returns the last check's answer, so a condition that comes true as the limit
// passes still counts.
template <class Condition, class Pause>
bool eventually(Condition&& condition, std::chrono::milliseconds limit, Pause&& pause) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        pause();
    }
    return true;
}

// With a short sleep between two checks.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit) {
    return eventually(condition, limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

}  // namespace qor::testing
