#include "platform/com/marshal.h"

#include <poll.h>

#include <cstring>
#include <functional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/com/bstr.h"

#if !defined(__x86_64__) || !defined(__linux__)
#error "proxies and stubs call through virtual tables with the x86-64 System V convention"
#endif

namespace qor::comrt {

namespace {

using namespace std::chrono_literals;

// ---- Interface references ----------------------------------------------------------

struct WireRef {
    wire::RefTag tag = wire::RefTag::Null;
    uint64_t id = 0;
    IID iid = GUID_NULL;
};

void writeRef(wire::Writer& w, const WireRef& ref) {
    w.u8(static_cast<uint8_t>(ref.tag));
    if (ref.tag == wire::RefTag::Null) return;
    w.u64(ref.id);
    if (ref.tag == wire::RefTag::SenderObject) w.guid(ref.iid);
}

bool readRef(wire::Reader& r, WireRef* ref) {
    uint8_t tag = 0;
    if (!r.u8(&tag)) return false;
    ref->tag = static_cast<wire::RefTag>(tag);
    switch (ref->tag) {
        case wire::RefTag::Null: return true;
        case wire::RefTag::SenderObject: return r.u64(&ref->id) && r.guid(&ref->iid);
        case wire::RefTag::ReceiverObject: return r.u64(&ref->id);
    }
    return false;
}

HRESULT sharedDescription(const IID& iid, std::shared_ptr<const InterfaceDesc>* desc) {
    InterfaceDesc d;
    if (FAILED(lookupInterface(iid, &d))) return E_NOINTERFACE;
    *desc = std::make_shared<const InterfaceDesc>(std::move(d));
    return S_OK;
}

// ---- Proxies -----------------------------------------------------------------------

// A proxy is laid out as a C++ interface object: its first word points at a table of
// functions in virtual-table slot order, so a caller holding it as `I*` calls into the
// thunks below. The table has the ABI's prefix (offset to top, type information) with the
// type ComProxyTag, which is no interface: dynamic_cast and typeid do not apply to
// interface pointers, and UBSan's vptr check, which reads the prefix, sees every proxy as
// that one type (its runs suppress the check for it alone, scripts/ubsan-suppressions.txt).
struct Proxy {
    const void* const* vtable;
    std::atomic<uint32_t> refs{1};
    std::shared_ptr<Connection> conn;
    uint64_t id = 0;
    IID iid = GUID_NULL;
    std::shared_ptr<const InterfaceDesc> desc;
};

using Slot = void (*)();
using StubFn = HRESULT (*)(void*, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

// Virtual-table slot of the first method declared after IUnknown's (IUnknown's own
// virtual destructor takes slots between), read from an Itanium member pointer: a
// virtual one holds 1 + the slot's byte offset.
struct SlotProbe : IUnknown {
    virtual HRESULT first() = 0;
};

size_t firstMethodSlot() {
    static const size_t slot = [] {
        auto member = &SlotProbe::first;
        uintptr_t raw[2];
        static_assert(sizeof member == sizeof raw, "Itanium member pointer");
        std::memcpy(raw, &member, sizeof raw);
        return (raw[0] - 1) / sizeof(void*);
    }();
    return slot;
}

HRESULT callRemote(Proxy* self, size_t method, const uintptr_t args[kMaxMethodParams]);
HRESULT proxyQueryInterface(Proxy* self, const IID& iid, void** out);

uint32_t proxyAddRef(Proxy* self) { return self->refs.fetch_add(1) + 1; }

uint32_t proxyRelease(Proxy* self) {
    const uint32_t left = self->refs.fetch_sub(1) - 1;
    if (left == 0) {
        std::shared_ptr<Connection> conn = std::move(self->conn);
        wire::Writer w(wire::FrameType::Release);
        w.u64(self->id);
        delete self;
        (void)conn->send(w.frame());  // a connection that fails is closed, releasing all
        conn->proxyDestroyed();
    }
    return left;
}

[[noreturn]] void proxyDestructorCalled() { std::abort(); }

template <size_t N>
HRESULT methodThunk(Proxy* self, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e) {
    const uintptr_t args[kMaxMethodParams] = {a, b, c, d, e};
    return callRemote(self, N, args);
}

template <size_t... I>
void fillMethodSlots(Slot* slots, std::index_sequence<I...>) {
    ((slots[I] = reinterpret_cast<Slot>(&methodThunk<I>)), ...);
}

struct ComProxyTag {};

// Never destroyed: proxies held in globals are released during static destruction.
const void* const* proxyVtable() {
    constexpr size_t kPrefix = 2;  // offset to top, type information
    static const std::vector<const void*>* table = [] {
        const size_t first = firstMethodSlot();
        std::vector<Slot> slots(first + kMaxInterfaceMethods, reinterpret_cast<Slot>(&proxyDestructorCalled));
        slots[0] = reinterpret_cast<Slot>(&proxyQueryInterface);
        slots[1] = reinterpret_cast<Slot>(&proxyAddRef);
        slots[2] = reinterpret_cast<Slot>(&proxyRelease);
        fillMethodSlots(slots.data() + first, std::make_index_sequence<kMaxInterfaceMethods>());
        auto* entries = new std::vector<const void*>{nullptr, &typeid(ComProxyTag)};
        for (Slot s : slots) entries->push_back(reinterpret_cast<const void*>(s));
        return entries;
    }();
    return table->data() + kPrefix;
}

Proxy* asProxy(IUnknown* itf) {
    if (!itf) return nullptr;
    const void* const* vtable = *reinterpret_cast<const void* const* const*>(itf);
    return vtable == proxyVtable() ? reinterpret_cast<Proxy*>(itf) : nullptr;
}

IUnknown* newProxy(const std::shared_ptr<Connection>& conn, uint64_t id, const IID& iid,
                   std::shared_ptr<const InterfaceDesc> desc) {
    auto* proxy = new Proxy{proxyVtable(), {1}, conn, id, iid, std::move(desc)};
    conn->proxyCreated();
    return reinterpret_cast<IUnknown*>(proxy);
}

// ---- Marshalling ---------------------------------------------------------------------

// Makes `itf` (an interface pointer for `iid`) reachable by the peer.
HRESULT marshalRef(const std::shared_ptr<Connection>& conn, IUnknown* itf, const IID& iid, WireRef* ref) {
    *ref = WireRef{};
    if (!itf) return S_OK;
    if (Proxy* proxy = asProxy(itf); proxy && proxy->conn == conn) {
        *ref = WireRef{wire::RefTag::ReceiverObject, proxy->id, GUID_NULL};
        return S_OK;
    }
    std::shared_ptr<const InterfaceDesc> desc;
    const HRESULT hr = sharedDescription(iid, &desc);
    if (FAILED(hr)) return hr;
    const uint64_t id = conn->addExport(Export{ComPtr<IUnknown>(itf), iid, std::move(desc), servingApartment()});
    if (id == 0) return RPC_E_DISCONNECTED;
    *ref = WireRef{wire::RefTag::SenderObject, id, iid};
    return S_OK;
}

// Closes a connection whose peer sent something unreadable.
HRESULT malformed(const std::shared_ptr<Connection>& conn) {
    conn->close();
    return RPC_E_DISCONNECTED;
}

// Gives the referenced object as `wanted` in *out (one reference owned).
HRESULT unmarshalRef(const std::shared_ptr<Connection>& conn, const WireRef& ref, const IID& wanted, void** out) {
    *out = nullptr;
    switch (ref.tag) {
        case wire::RefTag::Null: return S_OK;
        case wire::RefTag::ReceiverObject: {
            Export e;
            if (!conn->findExport(ref.id, &e)) return RPC_E_DISCONNECTED;
            return e.itf->QueryInterface(wanted, out);
        }
        case wire::RefTag::SenderObject: break;
    }
    std::shared_ptr<const InterfaceDesc> desc;
    if (FAILED(sharedDescription(ref.iid, &desc))) {
        wire::Writer w(wire::FrameType::Release);
        w.u64(ref.id);
        (void)conn->send(w.frame());  // a connection that fails is closed, releasing all
        return E_NOINTERFACE;
    }
    ComPtr<IUnknown> proxy = ComPtr<IUnknown>::adopt(newProxy(conn, ref.id, ref.iid, std::move(desc)));
    if (wanted == ref.iid || wanted == IID_IUnknown) {
        *out = proxy.detach();
        return S_OK;
    }
    return proxy->QueryInterface(wanted, out);
}

// Waits up to `timeout` for the reply by reading `conn` on this thread, and for any other
// work of the apartment. False when another thread reads `conn` or no wake-up descriptor
// can be had: the caller then waits on the apartment's signal.
bool waitReading(Apartment& apartment, const std::shared_ptr<Connection>& conn, uint64_t callId,
                 Duration timeout) {
    if (!conn->tryTakeReading()) return false;
    int wakeFd = -1;
    const Apartment::PollStart start = apartment.beginPolling(callId, &wakeFd);
    if (start == Apartment::PollStart::Idle) {
        pollfd fds[2] = {{conn->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, pollTimeoutMs(timeout));
        apartment.endPolling(ready > 0 && fds[1].revents != 0);
        if (ready > 0 && fds[0].revents != 0 && !conn->readAvailable()) conn->close();
    }
    conn->unlockRead();
    return start != Apartment::PollStart::Unavailable;
}

// Waits up to `timeout` in the thread's wait hook; the I/O thread reads the connection,
// since calls the hook's loop makes may need it. False when no wake-up descriptor can be
// had: the caller then waits on the apartment's signal.
bool waitInHook(Apartment& apartment, uint64_t callId, Duration timeout) {
    int wakeFd = -1;
    const Apartment::PollStart start = apartment.beginPolling(callId, &wakeFd);
    if (start == Apartment::PollStart::Idle) {
        // A copy: the hook may replace itself while it runs.
        const CallWaitHook hook = apartment.waitHook();
        hook(wakeFd, timeout);
        apartment.endPolling(true);
    }
    return start != Apartment::PollStart::Unavailable;
}

}  // namespace

HRESULT roundTrip(const std::shared_ptr<Connection>& conn, uint64_t callId, const std::string& frame,
                  std::string* reply) {
    const std::shared_ptr<Apartment> apartment = currentApartment();
    if (!apartment) return CO_E_NOTINITIALIZED;
    if (!conn->addPending(callId, apartment)) return RPC_E_DISCONNECTED;
    // A failed send closes the connection, which answers the pending call; unless that
    // answer is already on its way, nobody else will.
    if (!conn->send(frame) && conn->removePending(callId)) return RPC_E_DISCONNECTED;
    const SteadyTime deadline = clock().steadyNow() + callTimeout();
    // A test clock bounds the wait only through clock().waitFor.
    const bool mayPoll = realClockInUse();
    std::optional<std::string> answer;
    Task task;
    for (;;) {
        // Requests queued before the reply arrived came first on the wire: run them first.
        if (apartment->takeTask(&task)) {
            apartment->runTask(task);
            continue;
        }
        if (apartment->takeReply(callId, &answer)) break;
        const SteadyTime now = clock().steadyNow();
        // A reply already taken from the pending table is being delivered: keep waiting.
        if (now >= deadline && conn->removePending(callId)) {
            apartment->nestedCallEnded();
            return RPC_E_TIMEOUT;
        }
        const Duration left = now >= deadline ? Duration(1ms) : deadline - now;
        if (mayPoll && apartment->waitHook()) {
            if (waitInHook(*apartment, callId, left)) continue;
        } else if (mayPoll && waitReading(*apartment, conn, callId, left)) {
            continue;
        }
        clock().waitFor(apartment->signal(), left);
    }
    apartment->nestedCallEnded();
    if (!answer) return RPC_E_DISCONNECTED;
    // Skip the type byte and the call id, checked by the router.
    *reply = answer->substr(1 + 8);
    return S_OK;
}

HRESULT finishReferenceReply(const std::shared_ptr<Connection>& conn, const std::string& body,
                             const IID& iid, void** out) {
    wire::Reader r(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    uint32_t hr = 0;
    WireRef ref;
    if (!r.u32(&hr) || !readRef(r, &ref) || !r.atEnd()) return malformed(conn);
    const HRESULT unmarshalled = unmarshalRef(conn, ref, iid, out);
    return FAILED(static_cast<HRESULT>(hr)) ? static_cast<HRESULT>(hr) : unmarshalled;
}

namespace {

HRESULT proxyQueryInterface(Proxy* self, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == self->iid) {
        proxyAddRef(self);
        *out = self;
        return S_OK;
    }
    const uint64_t callId = self->conn->newCallId();
    wire::Writer w(wire::FrameType::QueryInterface);
    w.u64(callId);
    w.u64(self->id);
    w.guid(iid);
    std::string body;
    const HRESULT hr = roundTrip(self->conn, callId, w.frame(), &body);
    if (FAILED(hr)) return hr;
    return finishReferenceReply(self->conn, body, iid, out);
}

bool isOut(ParamKind kind) {
    return kind == ParamKind::OutBstr || kind == ParamKind::OutInt32 || kind == ParamKind::OutInt64 ||
           kind == ParamKind::OutInterface;
}

// Nulls the [out] slots; with `owned` it first frees what they hold (a reply that could
// not be read to its end).
void clearOuts(const MethodDesc& m, const uintptr_t args[], bool owned) {
    for (size_t i = 0; i < m.params.size(); ++i) {
        void* slot = reinterpret_cast<void*>(args[i]);
        switch (m.params[i].kind) {
            case ParamKind::OutBstr:
                if (owned) SysFreeString(*static_cast<BSTR*>(slot));
                *static_cast<BSTR*>(slot) = nullptr;
                break;
            case ParamKind::OutInterface:
                if (auto* itf = *static_cast<IUnknown**>(slot); owned && itf) itf->Release();
                *static_cast<void**>(slot) = nullptr;
                break;
            case ParamKind::OutInt32: *static_cast<uint32_t*>(slot) = 0; break;
            case ParamKind::OutInt64: *static_cast<uint64_t*>(slot) = 0; break;
            default: break;
        }
    }
}

HRESULT callRemote(Proxy* self, size_t method, const uintptr_t args[kMaxMethodParams]) {
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    if (method >= self->desc->methods.size()) return E_NOTIMPL;
    const MethodDesc& m = self->desc->methods[method];
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (isOut(m.params[i].kind) && args[i] == 0) return E_POINTER;
    }
    const std::shared_ptr<Connection>& conn = self->conn;
    const uint64_t callId = conn->newCallId();
    wire::Writer w(wire::FrameType::Call);
    w.u64(callId);
    w.u64(self->id);
    w.u32(static_cast<uint32_t>(method));
    std::vector<uint64_t> exported;
    // Takes back what this request exported when it is not sent.
    auto fail = [&](HRESULT hr) {
        Export dropped;
        for (uint64_t id : exported) {
            if (conn->removeExport(id, &dropped)) dropped.itf.reset();
        }
        return hr;
    };
    for (size_t i = 0; i < m.params.size(); ++i) {
        const ParamDesc& p = m.params[i];
        switch (p.kind) {
            case ParamKind::InBstr: w.bstr(reinterpret_cast<BSTR>(args[i])); break;
            case ParamKind::InInt32: w.u32(static_cast<uint32_t>(args[i])); break;
            case ParamKind::InInt64: w.u64(args[i]); break;
            case ParamKind::InInterface: {
                WireRef ref;
                const HRESULT hr = marshalRef(conn, reinterpret_cast<IUnknown*>(args[i]), p.iid, &ref);
                if (FAILED(hr)) return fail(hr);
                if (ref.tag == wire::RefTag::SenderObject) exported.push_back(ref.id);
                writeRef(w, ref);
                break;
            }
            default: break;
        }
    }
    // The peer refuses frames above the bound; refuse them here and keep the connection.
    if (w.frame().size() - 4 > wire::kMaxFrameBytes) return fail(E_INVALIDARG);
    clearOuts(m, args, false);
    std::string body;
    const HRESULT sent = roundTrip(conn, callId, w.frame(), &body);
    if (FAILED(sent)) return sent;
    wire::Reader r(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    uint32_t result = 0;
    bool ok = r.u32(&result);
    HRESULT hr = static_cast<HRESULT>(result);
    // A request refused before it ran is answered without [out] values.
    if (ok && FAILED(hr) && r.atEnd()) return hr;
    for (size_t i = 0; ok && i < m.params.size(); ++i) {
        void* slot = reinterpret_cast<void*>(args[i]);
        switch (m.params[i].kind) {
            case ParamKind::OutBstr: ok = r.bstr(static_cast<BSTR*>(slot)); break;
            case ParamKind::OutInt32: ok = r.u32(static_cast<uint32_t*>(slot)); break;
            case ParamKind::OutInt64: ok = r.u64(static_cast<uint64_t*>(slot)); break;
            case ParamKind::OutInterface: {
                WireRef ref;
                ok = readRef(r, &ref);
                if (!ok) break;
                const HRESULT unmarshalled = unmarshalRef(conn, ref, m.params[i].iid, static_cast<void**>(slot));
                if (FAILED(unmarshalled) && SUCCEEDED(hr)) hr = unmarshalled;
                break;
            }
            default: break;
        }
    }
    if (!ok || !r.atEnd()) {
        clearOuts(m, args, true);
        return malformed(conn);
    }
    return hr;
}

// ---- Stubs: requests from the peer, run on the serving apartment -------------------

void sendReply(const std::shared_ptr<Connection>& conn, uint64_t callId, HRESULT hr,
               const std::function<void(wire::Writer&)>& rest = nullptr) {
    wire::Writer w(wire::FrameType::Reply);
    w.u64(callId);
    w.u32(static_cast<uint32_t>(hr));
    if (rest) rest(w);
    // A reply that cannot be sent closes the connection, which the caller sees.
    if (w.frame().size() - 4 <= wire::kMaxFrameBytes) {
        (void)conn->send(w.frame());
        return;
    }
    // Out values the peer would refuse as too large.
    wire::Writer fault(wire::FrameType::Reply);
    fault.u64(callId);
    fault.u32(static_cast<uint32_t>(RPC_E_SERVERFAULT));
    (void)conn->send(fault.frame());
}

void replyWithReference(const std::shared_ptr<Connection>& conn, uint64_t callId, HRESULT hr,
                        IUnknown* itf, const IID& iid) {
    WireRef ref;
    if (SUCCEEDED(hr)) {
        const HRESULT marshalled = marshalRef(conn, itf, iid, &ref);
        if (FAILED(marshalled)) hr = marshalled;
    }
    if (itf) itf->Release();
    sendReply(conn, callId, hr, [&](wire::Writer& w) { writeRef(w, ref); });
}

struct Request {
    uint64_t callId = 0;
    uint64_t objectId = 0;
};

void handleCreate(const std::shared_ptr<Connection>& conn, const std::string& frame) {
    wire::Reader r(reinterpret_cast<const uint8_t*>(frame.data()) + 1, frame.size() - 1);
    uint64_t callId = 0;
    IID iid;
    if (!r.u64(&callId) || !r.guid(&iid) || !r.atEnd()) {
        malformed(conn);
        return;
    }
    ComPtr<IClassFactory> factory = conn->classEntry()->currentFactory();
    if (!factory) {
        sendReply(conn, callId, CO_E_SERVER_EXEC_FAILURE, [](wire::Writer& w) { writeRef(w, {}); });
        return;
    }
    void* object = nullptr;
    const HRESULT hr = factory->CreateInstance(nullptr, iid, &object);
    replyWithReference(conn, callId, hr, SUCCEEDED(hr) ? static_cast<IUnknown*>(object) : nullptr, iid);
}

void handleQueryInterface(const std::shared_ptr<Connection>& conn, const std::string& frame) {
    wire::Reader r(reinterpret_cast<const uint8_t*>(frame.data()) + 1, frame.size() - 1);
    uint64_t callId = 0, id = 0;
    IID iid;
    if (!r.u64(&callId) || !r.u64(&id) || !r.guid(&iid) || !r.atEnd()) {
        malformed(conn);
        return;
    }
    Export e;
    void* object = nullptr;
    const HRESULT hr = conn->findExport(id, &e) ? e.itf->QueryInterface(iid, &object) : RPC_E_DISCONNECTED;
    replyWithReference(conn, callId, hr, SUCCEEDED(hr) ? static_cast<IUnknown*>(object) : nullptr, iid);
}

void handleRelease(const std::shared_ptr<Connection>& conn, uint64_t id) {
    Export e;
    if (conn->removeExport(id, &e)) e.itf.reset();
    conn->closeIfIdle();
}

void handleCall(const std::shared_ptr<Connection>& conn, const std::string& frame) {
    wire::Reader r(reinterpret_cast<const uint8_t*>(frame.data()) + 1, frame.size() - 1);
    uint64_t callId = 0, id = 0;
    uint32_t method = 0;
    if (!r.u64(&callId) || !r.u64(&id) || !r.u32(&method)) {
        malformed(conn);
        return;
    }
    Export e;
    if (!conn->findExport(id, &e)) {
        sendReply(conn, callId, RPC_E_DISCONNECTED);
        return;
    }
    if (method >= e.desc->methods.size()) {
        malformed(conn);
        return;
    }
    const MethodDesc& m = e.desc->methods[method];
    uintptr_t args[kMaxMethodParams] = {};
    BStr inTexts[kMaxMethodParams];
    ComPtr<IUnknown> inObjects[kMaxMethodParams];
    BSTR outTexts[kMaxMethodParams] = {};
    uint64_t outNumbers[kMaxMethodParams] = {};
    void* outObjects[kMaxMethodParams] = {};
    HRESULT hr = S_OK;
    for (size_t i = 0; i < m.params.size(); ++i) {
        switch (m.params[i].kind) {
            case ParamKind::InBstr:
                if (r.bstr(inTexts[i].put())) args[i] = reinterpret_cast<uintptr_t>(inTexts[i].get());
                break;
            case ParamKind::InInt32: {
                uint32_t v = 0;
                if (r.u32(&v)) args[i] = v;
                break;
            }
            case ParamKind::InInt64: {
                uint64_t v = 0;
                if (r.u64(&v)) args[i] = v;
                break;
            }
            case ParamKind::InInterface: {
                WireRef ref;
                if (!readRef(r, &ref)) break;
                void* object = nullptr;
                const HRESULT unmarshalled = unmarshalRef(conn, ref, m.params[i].iid, &object);
                if (FAILED(unmarshalled) && SUCCEEDED(hr)) hr = unmarshalled;
                inObjects[i] = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(object));
                args[i] = reinterpret_cast<uintptr_t>(object);
                break;
            }
            case ParamKind::OutBstr: args[i] = reinterpret_cast<uintptr_t>(&outTexts[i]); break;
            case ParamKind::OutInt32:
            case ParamKind::OutInt64: args[i] = reinterpret_cast<uintptr_t>(&outNumbers[i]); break;
            case ParamKind::OutInterface: args[i] = reinterpret_cast<uintptr_t>(&outObjects[i]); break;
        }
    }
    if (!r.atEnd()) {
        malformed(conn);
        return;
    }
    if (SUCCEEDED(hr)) {
        const void* const* vtable = *reinterpret_cast<const void* const* const*>(e.itf.get());
        const auto fn = reinterpret_cast<StubFn>(vtable[firstMethodSlot() + method]);
        hr = fn(e.itf.get(), args[0], args[1], args[2], args[3], args[4]);
    }
    std::vector<WireRef> refs(m.params.size());
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (m.params[i].kind != ParamKind::OutInterface) continue;
        auto* object = static_cast<IUnknown*>(outObjects[i]);
        const HRESULT marshalled = marshalRef(conn, object, m.params[i].iid, &refs[i]);
        if (FAILED(marshalled) && SUCCEEDED(hr)) hr = marshalled;
        if (object) object->Release();
    }
    sendReply(conn, callId, hr, [&](wire::Writer& w) {
        for (size_t i = 0; i < m.params.size(); ++i) {
            switch (m.params[i].kind) {
                case ParamKind::OutBstr: w.bstr(outTexts[i]); break;
                case ParamKind::OutInt32: w.u32(static_cast<uint32_t>(outNumbers[i])); break;
                case ParamKind::OutInt64: w.u64(outNumbers[i]); break;
                case ParamKind::OutInterface: writeRef(w, refs[i]); break;
                default: break;
            }
        }
    });
    for (BSTR text : outTexts) SysFreeString(text);
}

}  // namespace

// Runs on the I/O thread: replies go to their waiting callers, requests to the
// apartment serving their object.
void routeFrame(const std::shared_ptr<Connection>& conn, std::string frame) {
    const auto type = static_cast<wire::FrameType>(static_cast<uint8_t>(frame[0]));
    wire::Reader r(reinterpret_cast<const uint8_t*>(frame.data()) + 1, frame.size() - 1);
    uint64_t first = 0, objectId = 0;
    if (!r.u64(&first)) {
        malformed(conn);
        return;
    }
    if (type == wire::FrameType::Reply) {
        if (auto waiter = conn->takePending(first)) waiter->deliverReply(first, std::move(frame));
        return;
    }
    std::shared_ptr<Apartment> apartment;
    auto shared = std::make_shared<std::string>(std::move(frame));
    Task task;
    if (type == wire::FrameType::Create) {
        if (!conn->classEntry()) {
            malformed(conn);
            return;
        }
        apartment = conn->classEntry()->apartment;
        task.run = [conn, shared] { handleCreate(conn, *shared); };
    } else {
        objectId = first;
        if (type == wire::FrameType::Call || type == wire::FrameType::QueryInterface) {
            if (!r.u64(&objectId)) {
                malformed(conn);
                return;
            }
        } else if (type != wire::FrameType::Release) {
            malformed(conn);
            return;
        }
        apartment = conn->exportApartment(objectId).lock();
        if (type == wire::FrameType::Release) {
            task.run = [conn, objectId] { handleRelease(conn, objectId); };
            task.reject = task.run;
        } else {
            if (type == wire::FrameType::Call) task.run = [conn, shared] { handleCall(conn, *shared); };
            else task.run = [conn, shared] { handleQueryInterface(conn, *shared); };
        }
    }
    if (type != wire::FrameType::Release) {
        // An answer without running: a Call's carries no [out] values, the others a null
        // reference.
        auto answer = [conn, first, type](HRESULT hr) {
            if (type == wire::FrameType::Call) sendReply(conn, first, hr);
            else sendReply(conn, first, hr, [](wire::Writer& w) { writeRef(w, {}); });
        };
        task.reject = [answer] { answer(RPC_E_DISCONNECTED); };
        task.refuse = [answer] { answer(RPC_E_CALL_REJECTED); };
    }
    if (apartment) {
        apartment->noteServed(conn);
        apartment->post(std::move(task));
    } else {
        task.reject();
    }
}

}  // namespace qor::comrt
