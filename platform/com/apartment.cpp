#include "platform/com/channel.h"

#include <future>
#include <thread>

namespace qor {
namespace comrt {

namespace {

struct ThreadState {
    std::shared_ptr<Apartment> apartment;  // also the wait context of outgoing calls
    int inits = 0;
    bool multithreaded = false;

    ~ThreadState() {
        if (apartment) apartment->end();
    }
};

thread_local ThreadState tls;

// Serves objects handed out by multithreaded-apartment threads. Lives for the process.
std::shared_ptr<Apartment> multithreadedServer() {
    static std::shared_ptr<Apartment>* server = [] {
        // The thread owns the promise: the waiting caller may return (and its stack go)
        // while the thread still runs.
        std::promise<std::shared_ptr<Apartment>> started;
        std::future<std::shared_ptr<Apartment>> apartment = started.get_future();
        std::thread([started = std::move(started)]() mutable {
            auto own = std::make_shared<Apartment>(currentThreadId(), Apartment::Mode::OwnLoop);
            tls.apartment = own;
            started.set_value(own);
            for (;;) {
                clock().wait(own->signal());
                own->runPending();
            }
        }).detach();
        return new std::shared_ptr<Apartment>(apartment.get());
    }();
    return *server;
}

}  // namespace

std::shared_ptr<Apartment> currentApartment() { return tls.apartment; }

std::shared_ptr<Apartment> servingApartment() {
    return tls.multithreaded ? multithreadedServer() : tls.apartment;
}

std::shared_ptr<Apartment> leaveApartment() {
    if (tls.inits == 0 || --tls.inits > 0) return nullptr;
    if (!tls.multithreaded) (void)MessageQueue::current().setIdleWait({});  // removing never fails
    tls.multithreaded = false;
    return std::move(tls.apartment);
}

}  // namespace comrt

using comrt::Apartment;
using comrt::tls;

HRESULT CoInitializeEx(void*, uint32_t coinit) {
    const bool multithreaded = (coinit & COINIT_APARTMENTTHREADED) == 0;
    if (tls.inits > 0) {
        if (tls.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
        ++tls.inits;
        return S_FALSE;
    }
    tls.apartment = std::make_shared<Apartment>(
        currentThreadId(), multithreaded ? Apartment::Mode::OwnLoop : Apartment::Mode::PostToQueue);
    if (!multithreaded) {
        // Incoming calls are posted to the thread's queue; while it waits for messages the
        // thread also reads the connections it serves. Without a wake-up descriptor the
        // queue keeps its own wait and the runtime's I/O thread reads them instead.
        std::weak_ptr<Apartment> weak = tls.apartment;
        (void)MessageQueue::current().setIdleWait(
            [weak](int wakeFd, Duration timeout) { return comrt::waitIdleReading(weak, wakeFd, timeout); });
    }
    tls.multithreaded = multithreaded;
    tls.inits = 1;
    return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

int apartmentNotifyFd() {
    if (!tls.apartment || tls.multithreaded) return -1;
    const int fd = tls.apartment->enableNotifyFd();
    // Calls no longer come through the thread's queue.
    if (fd >= 0) (void)MessageQueue::current().setIdleWait({});  // removing never fails
    return fd;
}

HRESULT setCallWaitHook(CallWaitHook hook) {
    if (!tls.apartment) return CO_E_NOTINITIALIZED;
    if (tls.multithreaded) return RPC_E_CHANGED_MODE;
    tls.apartment->waitHook() = std::move(hook);
    return S_OK;
}

int dispatchApartmentCalls() {
    if (!tls.apartment) return 0;
    tls.apartment->clearNotify();
    return tls.apartment->runPending();
}

}  // namespace qor
