#pragma once
// Export boundary: no exception leaves the library.

#include <exception>
#include <new>

namespace sds {

// Runs body; an allocation failure becomes 5 (out of memory), any other
// exception the given code.
template <class Body>
[[nodiscard]] int GuardExport(int onException, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return 5;
    } catch (...) {
        return onException;
    }
}

// For the exports without a result code: any exception ends the body and the
// export gives `fallback` (or nothing).
template <class Result, class Body>
Result GuardValue(Result fallback, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

template <class Body>
void GuardVoid(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace sds
