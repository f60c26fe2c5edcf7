/*
 * Implements a small COM service, its factory and its type description, with results a caller can
 * predict. Service objects count themselves in the static live, and the destructor that brings it
 * to zero calls onLastObject. SetCallback stores the interface that CallBackNow calls at once and
 * CallBackLater calls through the message queue. commandLine must be filled before calls arrive,
 * since GetProcessInfo reads it without a lock.
 */
#include "platform/com/tests/test_service.h"

#include <unistd.h>

#include "platform/msgqueue/msgqueue.h"

namespace qor::comtest {

std::atomic<int32_t> TestService::live{0};
void (*TestService::onLastObject)() = nullptr;
std::u16string commandLine;

TypeLibDesc testTypeLib() {
    const ParamDesc inBstr{ParamKind::InBstr}, outBstr{ParamKind::OutBstr};
    const ParamDesc inInt{ParamKind::InInt32}, outInt{ParamKind::OutInt32};
    TypeLibDesc lib;
    lib.libid = LIBID_TestLib;
    lib.name = "TestLib";
    lib.interfaces.push_back({IID_ITestCallback, "ITestCallback", {{"Notify", {inBstr}}}});
    // Entries follow ITestService's declaration order; a method added or moved there needs the
    // same change here.
    lib.interfaces.push_back({IID_ITestService,
                              "ITestService",
                              {
                                  {"Echo", {inBstr, outBstr}},
                                  {"Add", {inInt, inInt, outInt}},
                                  {"Twice", {{ParamKind::InInt64}, {ParamKind::OutInt64}}},
                                  {"GetProcessInfo", {outInt, outBstr}},
                                  {"IsAlive", {}},
                                  {"SetCallback", {{ParamKind::InInterface, IID_ITestCallback}}},
                                  {"CallBackNow", {inBstr}},
                                  {"CallBackLater", {inBstr}},
                                  {"CreateSibling", {{ParamKind::OutInterface, IID_ITestService}}},
                                  {"LiveObjects", {outInt}},
                                  {"Fail", {inInt}},
                              }});
    return lib;
}

TestService::TestService() { ++live; }

TestService::~TestService() {
    // Decrement and test use one atomic result, so a single destructor sees zero. callback_ is
    // still held while the hook runs, as members are destroyed after the body.
    if (--live == 0 && onLastObject) onLastObject();
}

HRESULT TestService::QueryInterface(const IID& iid, void** out) { return answer(iid, out, {IID_ITestService}); }

HRESULT TestService::Echo(BSTR text, BSTR* copy) {
    *copy = text ? allocBstr(bstrView(text)) : nullptr;
    return S_OK;
}

// Adds as unsigned so that overflow wraps instead of being undefined: 2147483647 + 1 gives
// -2147483648.
HRESULT TestService::Add(int32_t a, int32_t b, int32_t* sum) {
    *sum = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    return S_OK;
}

HRESULT TestService::Twice(int64_t value, int64_t* twice) {
    *twice = static_cast<int64_t>(static_cast<uint64_t>(value) * 2);
    return S_OK;
}

HRESULT TestService::GetProcessInfo(int32_t* pid, BSTR* line) {
    *pid = static_cast<int32_t>(::getpid());
    *line = allocBstr(commandLine);
    return S_OK;
}

HRESULT TestService::IsAlive() { return S_OK; }

HRESULT TestService::SetCallback(ITestCallback* callback) {
    callback_ = ComPtr<ITestCallback>(callback);
    return S_OK;
}

HRESULT TestService::CallBackNow(BSTR text) { return callback_ ? callback_->Notify(text) : S_FALSE; }

HRESULT TestService::CallBackLater(BSTR text) {
    if (!callback_) return S_FALSE;
    // The caller may free text once this call returns, so the closure keeps its own string, shared
    // by any copies of the closure. It also holds the present callback, so a later SetCallback
    // does not redirect this message.
    auto copy = std::make_shared<BStr>(bstrView(text));
    ComPtr<ITestCallback> callback = callback_;
    Message msg;
    msg.work = [callback, copy] { callback->Notify(copy->get()); };
    MessageQueue::current().post(std::move(msg));
    return S_OK;
}

// The new object's first reference passes to the caller, who must release it.
HRESULT TestService::CreateSibling(ITestService** sibling) {
    *sibling = new TestService;
    return S_OK;
}

HRESULT TestService::LiveObjects(int32_t* count) {
    *count = live.load();
    return S_OK;
}

// Hands back any value unchanged, success codes too.
HRESULT TestService::Fail(int32_t result) { return result; }

HRESULT TestFactory::create(TestService** service) {
    *service = new TestService;
    return S_OK;
}

HRESULT TestFactory::LockServer(bool lock) {
    lockCount += lock ? 1 : -1;
    return S_OK;
}

}  // namespace qor::comtest
