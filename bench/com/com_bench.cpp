// Round trip of an empty call to a local server (as a client's IsAlive ping) against a
// plain echo over a Unix socket pair between two processes, the floor the runtime adds
// its framing, dispatch and thread hand-offs to; and the first activation of a local
// server (the program started, its class object reached, one object created).

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/com/com.h"
#include "platform/com/tests/test_service.h"
#include "platform/folders/folders.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"

namespace {

using namespace qor;
using namespace qor::comtest;

// Registers the test server program beside this one (in the scope's own registry store)
// and enters the calling thread into an apartment.
bool setUpTestServer() {
    return SUCCEEDED(registerTypeLib(testTypeLib())) &&
           SUCCEEDED(registerLocalServer(CLSID_TestServer, u"Bench service",
                                         u16(specialFolder(SpecialFolder::Program) + "/com_test_server"))) &&
           SUCCEEDED(CoInitialize(nullptr));
}

void BM_ComEmptyCall(benchmark::State& state) {
    testing::ScopedTestEnv env;
    if (!setUpTestServer()) {
        state.SkipWithError("the test server cannot be registered");
        return;
    }
    {
        ComPtr<ITestService> service;
        const HRESULT hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService,
                                            reinterpret_cast<void**>(service.put()));
        if (FAILED(hr)) {
            state.SkipWithError("activation failed");
        } else {
            for (auto _ : state) {
                if (service->IsAlive() != S_OK) state.SkipWithError("call failed");
            }
        }
    }
    CoUninitialize();
}
BENCHMARK(BM_ComEmptyCall);

// Waits (bounded) until process `pid` has ended.
bool waitForEnd(int32_t pid) {
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (ended < 0) return true;  // already gone
    pollfd p{ended, POLLIN, 0};
    const bool done = ::poll(&p, 1, 10000) == 1;
    ::close(ended);
    return done;
}

void BM_ComFirstActivation(benchmark::State& state) {
    testing::ScopedTestEnv env;
    if (!setUpTestServer()) {
        state.SkipWithError("the test server cannot be registered");
        return;
    }
    for (auto _ : state) {
        ComPtr<ITestService> service;
        if (FAILED(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService,
                                    reinterpret_cast<void**>(service.put())))) {
            state.SkipWithError("activation failed");
            break;
        }
        state.PauseTiming();
        int32_t pid = 0;
        BStr line;
        service->GetProcessInfo(&pid, line.put());
        service.reset();  // the server ends with its last object
        if (!waitForEnd(pid)) state.SkipWithError("server did not end");
        state.ResumeTiming();
    }
    CoUninitialize();
}
BENCHMARK(BM_ComFirstActivation)->Unit(benchmark::kMillisecond);

void BM_UnixSocketEcho(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const pid_t echo = ::fork();
    if (echo == 0) {
        ::close(pair[0]);
        char buffer[64];
        ssize_t n;
        while ((n = ::read(pair[1], buffer, sizeof buffer)) > 0) {
            if (::write(pair[1], buffer, static_cast<size_t>(n)) != n) break;
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    // The size of an empty call's request frame.
    char frame[25] = {};
    for (auto _ : state) {
        size_t got = 0;
        if (::write(pair[0], frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) break;
        while (got < sizeof frame) {
            const ssize_t n = ::read(pair[0], frame + got, sizeof frame - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    ::close(pair[0]);
    ::waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_UnixSocketEcho);

}  // namespace

BENCHMARK_MAIN();
