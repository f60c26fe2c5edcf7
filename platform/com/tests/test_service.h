#pragma once
// Interfaces, identifiers and one implementation shared by the runtime's tests, the
// test server program and the in-process test library.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/comtypes.h"
#include "platform/com/object.h"
#include "platform/com/typelib.h"

namespace qor::comtest {

class ITestCallback : public IUnknown {
public:
    virtual HRESULT Notify(BSTR text) = 0;
};

class ITestService : public IUnknown {
public:
    virtual HRESULT Echo(BSTR text, BSTR* copy) = 0;
    virtual HRESULT Add(int32_t a, int32_t b, int32_t* sum) = 0;
    virtual HRESULT Twice(int64_t value, int64_t* twice) = 0;
    virtual HRESULT GetProcessInfo(int32_t* pid, BSTR* commandLine) = 0;
    virtual HRESULT IsAlive() = 0;
    virtual HRESULT SetCallback(ITestCallback* callback) = 0;
    // Calls the callback during this call; S_FALSE without one, else its result.
    virtual HRESULT CallBackNow(BSTR text) = 0;
    // Calls the callback from the serving thread's message loop after this call.
    virtual HRESULT CallBackLater(BSTR text) = 0;
    virtual HRESULT CreateSibling(ITestService** sibling) = 0;
    // Service objects alive in this process.
    virtual HRESULT LiveObjects(int32_t* count) = 0;
    virtual HRESULT Fail(int32_t result) = 0;
};

constexpr IID IID_ITestCallback = {0x5B1A0C3E, 0x2D4F, 0x4A8B, {0x9C, 0x11, 0x3E, 0x57, 0x0A, 0x2B, 0x6D, 0x01}};
constexpr IID IID_ITestService = {0x5B1A0C3E, 0x2D4F, 0x4A8B, {0x9C, 0x11, 0x3E, 0x57, 0x0A, 0x2B, 0x6D, 0x02}};
constexpr GUID LIBID_TestLib = {0x5B1A0C3E, 0x2D4F, 0x4A8B, {0x9C, 0x11, 0x3E, 0x57, 0x0A, 0x2B, 0x6D, 0x03}};
constexpr CLSID CLSID_TestServer = {0x5B1A0C3E, 0x2D4F, 0x4A8B, {0x9C, 0x11, 0x3E, 0x57, 0x0A, 0x2B, 0x6D, 0x04}};
constexpr CLSID CLSID_TestInproc = {0x5B1A0C3E, 0x2D4F, 0x4A8B, {0x9C, 0x11, 0x3E, 0x57, 0x0A, 0x2B, 0x6D, 0x05}};
constexpr char16_t kTestProgId[] = u"QorTest.Service";

TypeLibDesc testTypeLib();

// The service; `onLastObject` runs when the live count falls back to zero.
class TestService final : public ComObject<ITestService> {
public:
    static std::atomic<int32_t> live;
    static void (*onLastObject)();

    TestService();
    HRESULT QueryInterface(const IID& iid, void** out) override;

    HRESULT Echo(BSTR text, BSTR* copy) override;
    HRESULT Add(int32_t a, int32_t b, int32_t* sum) override;
    HRESULT Twice(int64_t value, int64_t* twice) override;
    HRESULT GetProcessInfo(int32_t* pid, BSTR* commandLine) override;
    HRESULT IsAlive() override;
    HRESULT SetCallback(ITestCallback* callback) override;
    HRESULT CallBackNow(BSTR text) override;
    HRESULT CallBackLater(BSTR text) override;
    HRESULT CreateSibling(ITestService** sibling) override;
    HRESULT LiveObjects(int32_t* count) override;
    HRESULT Fail(int32_t result) override;

private:
    ~TestService() override;
    ComPtr<ITestCallback> callback_;
};

// Makes TestService objects; `lockCount` follows LockServer.
class TestFactory final : public ClassFactory<TestService> {
public:
    HRESULT LockServer(bool lock) override;

    std::atomic<int32_t> lockCount{0};

private:
    HRESULT create(TestService** service) override;
};

// The command line this process was started with, words joined by one blank.
extern std::u16string commandLine;

}  // namespace qor::comtest
