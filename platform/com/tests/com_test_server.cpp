// Test local server: serves CLSID_TestServer from its main thread's message loop and
// ends when its last service object is released.
//
//   com_test_server -Embedding   as the runtime starts it
//   com_test_server --stay       the same, but keeps running without objects

#include <cstring>

#include "platform/com/com.h"
#include "platform/com/tests/test_service.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/text/text.h"

using namespace qor;
using namespace qor::comtest;

namespace {

void quitLoop() { MessageQueue::current().quit(0); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (i > 0) commandLine += u" ";
        commandLine += u16(argv[i]);
    }
    const bool stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    if (FAILED(CoInitialize(nullptr))) return 1;
    if (!stay) TestService::onLastObject = quitLoop;
    auto* factory = new TestFactory;
    uint32_t cookie = 0;
    const HRESULT hr = CoRegisterClassObject(CLSID_TestServer, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) return 2;
    MessageQueue& queue = MessageQueue::current();
    Message msg;
    while (queue.get(msg)) {
        if (msg.work) msg.work();
    }
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}
