// Test local server: serves CLSID_TestServer from its main thread's message loop and
// ends when its last service object is released.
//
//   com_test_server -Embedding   as the runtime starts it
//   com_test_server --client     instead a client: activates the service, hands it a
//                                callback, prints "ready", waits for end of input and
//                                exits still holding the service in a global
//
// With QOR_TEST_SERVER_IDLE=<file> set it writes its pid to that file and waits forever
// without registering (a server that never comes up).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/com/com.h"
#include "platform/com/tests/test_service.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/text/text.h"

using namespace qor;
using namespace qor::comtest;

namespace {

void quitLoop() { MessageQueue::current().quit(0); }

// A callback that ignores what it is told.
class Sink final : public ITestCallback {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_ITestCallback) {
            *out = static_cast<ITestCallback*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT Notify(BSTR) override { return S_OK; }
};

// Held until static destruction at exit, as a program keeping a service in a global does.
// The sink stays: the server may release it while the globals go.
Sink* const sink = new Sink;
ComPtr<ITestService> service;

int runClient() {
    if (FAILED(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService,
                                reinterpret_cast<void**>(service.put()))) ||
        FAILED(service->SetCallback(sink))) {
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (i > 0) commandLine += u" ";
        commandLine += u16(argv[i]);
    }
    if (const char* pidFile = std::getenv("QOR_TEST_SERVER_IDLE")) {
        std::ofstream(pidFile) << ::getpid() << "\n";
        for (;;) ::pause();
    }
    if (FAILED(CoInitialize(nullptr))) return 1;
    if (argc > 1 && std::strcmp(argv[1], "--client") == 0) return runClient();
    TestService::onLastObject = quitLoop;
    auto* factory = new TestFactory;
    uint32_t cookie = 0;
    const HRESULT hr = CoRegisterClassObject(CLSID_TestServer, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) return 2;
    MessageQueue& queue = MessageQueue::current();
    Message msg;
    while (queue.get(msg)) {
        if (msg.work) msg.work();
        msg = Message{};  // drop what the work held
    }
    const HRESULT revoked = CoRevokeClassObject(cookie);
    CoUninitialize();
    return SUCCEEDED(revoked) ? 0 : 3;
}
