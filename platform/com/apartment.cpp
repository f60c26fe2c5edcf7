#include "platform/com/apartment.h"

#include <condition_variable>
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
        auto* holder = new std::shared_ptr<Apartment>;
        std::mutex started;
        std::condition_variable cv;
        bool ready = false;
        std::thread([holder, &started, &cv, &ready] {
            auto apartment = std::make_shared<Apartment>(currentThreadId(), Apartment::Mode::OwnLoop);
            tls.apartment = apartment;
            {
                std::lock_guard<std::mutex> lock(started);
                *holder = apartment;
                ready = true;
            }
            cv.notify_one();
            for (;;) {
                clock().wait(apartment->signal());
                apartment->runPending();
            }
        }).detach();
        std::unique_lock<std::mutex> lock(started);
        cv.wait(lock, [&] { return ready; });
        return holder;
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
    if (!multithreaded) MessageQueue::current();  // incoming calls are posted to it
    tls.apartment = std::make_shared<Apartment>(
        currentThreadId(), multithreaded ? Apartment::Mode::OwnLoop : Apartment::Mode::PostToQueue);
    tls.multithreaded = multithreaded;
    tls.inits = 1;
    return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

int apartmentNotifyFd() {
    if (!tls.apartment || tls.multithreaded) return -1;
    return tls.apartment->enableNotifyFd();
}

int dispatchApartmentCalls() {
    if (!tls.apartment) return 0;
    tls.apartment->clearNotify();
    return tls.apartment->runPending();
}

}  // namespace qor
