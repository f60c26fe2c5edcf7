#pragma once
// The COM runtime: apartments, class registration in the registry store, activation of
// in-process and local servers, and calls between processes.
//
// Apartments. A thread takes part after CoInitialize(Ex) and until its matching
// CoUninitialize. A single-threaded apartment (STA, the default) runs every incoming
// call on objects it handed out - class objects it registered, interfaces it passed to
// another process - on its own thread:
//   - while the thread runs its message loop (platform/msgqueue): each incoming call is
//     posted as a Message whose `work` the loop must run (id kComCallMessage);
//   - or, after the thread asked for apartmentNotifyFd(), when the thread's own event
//     loop (Qt) sees that descriptor readable and calls dispatchApartmentCalls();
//   - and always while the thread itself waits for the reply to an outgoing call, so a
//     callback into the caller during its call never deadlocks (re-entrant dispatch).
//     Such calls nest on the thread's stack; past 32 of them a further incoming call is
//     answered RPC_E_CALL_REJECTED without running (releases always run).
// Objects handed out by multithreaded-apartment (MTA) threads are served on one thread
// the runtime keeps for the purpose.
//
// Local servers. CoRegisterClassObject makes a class object listen on a Unix socket in
// the per-user namespace folder (platform/folders). CoCreateInstance with
// CLSCTX_LOCAL_SERVER connects to it or, when nothing listens, starts the class's
// "LocalServer32" program (the value is the program's path, not a command line) in a
// session of its own, standard streams on /dev/null and no other descriptor of the
// caller, default signal handling, with the single argument "-Embedding", and waits
// (bounded) until its class object listens. A class object's socket gets its name only
// once it listens, so the wait is woken by the name's appearance (inotify) or by the
// server's end (pidfd), not by polling. Starts are serialised per class by a named
// mutex, so clients activating at once get one server. Both ends accept only a peer of
// the same user (SO_PEERCRED).
//
// Calls between processes are marshalled from the registered interface descriptions
// (platform/com/typelib.h); an interface without a registration cannot cross
// (E_NOINTERFACE). Proxies count their references locally; their last Release, or the
// connection closing, releases the references the other process holds for them. A call
// whose peer has gone answers RPC_E_DISCONNECTED; a peer that stays silent longer than
// the call time-out answers RPC_E_TIMEOUT (the late reply is dropped). Frames read from a
// peer are bounded before allocation; a malformed frame closes that connection only. A
// request above the bound (wire::kMaxFrameBytes, 16 MiB) is refused with E_INVALIDARG
// before it is sent; a reply above it is answered RPC_E_SERVERFAULT.
//
// A proxy may be called from any thread that is in an apartment; the calling thread
// waits (and dispatches) in its own apartment. Proxies have no RTTI, and two proxies of
// one remote object (received twice) are different pointers.
//
// The runtime keeps two threads for the life of the process once it needs them: one
// reads every connection and accepts on every class object (it runs no object code but
// the Release of objects whose apartment has ended), the other serves objects of
// multithreaded-apartment threads. To spare a thread hand-off each way, a thread waiting
// for a reply reads that connection itself, and a single-threaded apartment's idle
// message loop (platform/msgqueue's idle wait) reads the connections it serves; the
// reading thread routes every frame it reads, whoever it is for. Under a test clock
// (qor::clock()) waits stay on the clock and the I/O thread reads.
//
// The runtime never calls LockServer by itself. Results are HRESULTs; nothing throws.
// Everything here may be called from any thread unless a comment says otherwise.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/com/comtypes.h"

namespace qor {

// ---- Apartments ------------------------------------------------------------------

enum CoInit : uint32_t {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
};

// Enters the calling thread into an apartment. S_OK for the first call on the thread,
// S_FALSE for a repeated one of the same kind (each needs its CoUninitialize),
// RPC_E_CHANGED_MODE for a repeated one of the other kind (which needs none).
[[nodiscard]] HRESULT CoInitializeEx(void* reserved, uint32_t coinit);
// CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED).
[[nodiscard]] HRESULT CoInitialize(void* reserved);
// Undoes one successful CoInitialize(Ex). The last one revokes the class objects the
// thread registered, disconnects every object the apartment handed out (releasing the
// references other processes held) and drops the calls still queued for it.
void CoUninitialize();

// Message id of the posted incoming-call messages; the loop runs their `work`.
constexpr uint32_t kComCallMessage = 0xC0DE;

// A descriptor (eventfd) that is readable while incoming calls wait for the calling
// thread's apartment. From the first call on, calls are no longer posted to the thread's
// message queue: the owner watches this descriptor and calls dispatchApartmentCalls().
// The descriptor belongs to the runtime and stays valid until the last CoUninitialize.
// -1 when the thread is not in a single-threaded apartment.
int apartmentNotifyFd();
// Runs every incoming call waiting for the calling thread's apartment and clears the
// descriptor's readiness. Returns how many calls ran.
int dispatchApartmentCalls();

// Lets a thread with an event loop of its own (Qt) keep that loop running while its
// outgoing calls wait, as a single-threaded apartment's modal wait pumps window messages.
// While a call of the thread waits for its reply, the runtime calls
// hook(wakeFd, timeout) again and again instead of blocking. The hook runs the owner's
// loop and returns once `wakeFd` is readable (a reply or an incoming call arrived) or
// `timeout` has passed, or earlier; it only watches `wakeFd`, never reads it. Between
// two hook calls the runtime runs the waiting incoming calls and checks for the reply,
// so the call's time-out and results are as without a hook. Calls that the hook's loop
// makes nest: each waits for its own reply (a reply never answers another call), and
// an outer wait resumes once the nested call has ended. Under a test clock
// (qor::clock() not the real one) the hook is not used.
// The hook belongs to the calling thread's apartment and ends with it; an empty function
// removes it. S_OK, or CO_E_NOTINITIALIZED when the thread is in no apartment, or
// RPC_E_CHANGED_MODE for a multithreaded-apartment thread.
using CallWaitHook = std::function<void(int wakeFd, Duration timeout)>;
[[nodiscard]] HRESULT setCallWaitHook(CallWaitHook hook);

// Longest wait for the reply of one outgoing call (default 30 s) and for a started
// local server's class object (default 30 s). Waits run on qor::clock(), except that
// connecting to a class object and writing to a peer are bounded by the call time-out
// in real time (socket time-outs).
void setCallTimeout(Duration timeout);
void setActivationTimeout(Duration timeout);

// ---- Activation ------------------------------------------------------------------

enum ClsCtx : uint32_t {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
};

enum RegCls : uint32_t {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
};

// HKCR\<progId>\CLSID default value. CO_E_CLASSSTRING when the ProgID is not
// registered or its CLSID text is not a GUID.
[[nodiscard]] HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* clsid);

// Creates an object of class `clsid` and answers it as `iid`. Tried in this order:
//   1. a class object this process registered (CoRegisterClassObject), called directly;
//   2. with CLSCTX_INPROC_SERVER: the library of "InprocServer32" (loaded once per
//      process, asked through its DllGetClassObject for IClassFactory);
//   3. with CLSCTX_LOCAL_SERVER: the listening class object, started when needed.
// Results: S_OK; E_POINTER for a null `out`; CO_E_NOTINITIALIZED when the calling thread
// has no apartment; CLASS_E_NOAGGREGATION for an `outer` with a local server;
// REGDB_E_CLASSNOTREG when no way of the context is registered; CO_E_DLLNOTFOUND /
// CO_E_ERRORINDLL for a library that does not load or lacks DllGetClassObject;
// CO_E_SERVER_EXEC_FAILURE when the program cannot be started, ends, or does not
// register in time; E_NOINTERFACE when `iid` is not registered for marshalling; else
// the class factory's own result.
[[nodiscard]] HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid,
                                       void** out);

// Registers `factory` (one reference kept) as the class object of `clsid` for other
// processes (CLSCTX_LOCAL_SERVER) and this one. Only REGCLS_MULTIPLEUSE is supported
// (E_INVALIDARG otherwise). REQUIRES: the calling thread is in an apartment
// (CO_E_NOTINITIALIZED); its incoming CreateInstance calls run there. CO_E_OBJISREG when
// this or another live process has the class registered. Stores the cookie for
// CoRevokeClassObject.
[[nodiscard]] HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, uint32_t context,
                                            uint32_t flags, uint32_t* cookie);
// Stops listening and releases the factory. Objects already created keep being served.
// CO_E_OBJNOTREG for an unknown cookie.
[[nodiscard]] HRESULT CoRevokeClassObject(uint32_t cookie);

// Unloads in-process server libraries whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// ---- In-process server libraries -------------------------------------------------
// A library serves classes by exporting (extern "C") these functions.
using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();

// Loads the library at `path` and calls its DllRegisterServer / DllUnregisterServer.
// CO_E_DLLNOTFOUND when it does not load, CO_E_ERRORINDLL when the export is missing,
// else the export's result.
[[nodiscard]] HRESULT registerServerLibrary(const std::string& path);
[[nodiscard]] HRESULT unregisterServerLibrary(const std::string& path);

// ---- Class registration ----------------------------------------------------------
// Helpers for servers' registration code: every value a REG_SZ default value under
// HKEY_CLASSES_ROOT. S_OK, or REGDB_E_WRITEREGDB when the store cannot be written.

// CLSID\{clsid} = `description`; CLSID\{clsid}\LocalServer32 = `programPath`.
[[nodiscard]] HRESULT registerLocalServer(const CLSID& clsid, std::u16string_view description,
                                          std::u16string_view programPath);
// CLSID\{clsid} = `description`; CLSID\{clsid}\InprocServer32 = `libraryPath` with
// "ThreadingModel" = `threadingModel` (not written when empty).
[[nodiscard]] HRESULT registerInprocServer(const CLSID& clsid, std::u16string_view description,
                                           std::u16string_view libraryPath, std::u16string_view threadingModel);
// <progId>\CLSID = "{clsid}" and CLSID\{clsid}\ProgID = `progId`.
[[nodiscard]] HRESULT registerProgId(std::u16string_view progId, const CLSID& clsid);
// Deletes CLSID\{clsid} and, when given, the ProgID key, with their subkeys. Missing
// keys are no error.
[[nodiscard]] HRESULT unregisterClass(const CLSID& clsid, std::u16string_view progId = {});

// ---- Peers -----------------------------------------------------------------------

// Whether a peer with user id `peerUid` may talk to this process (same user only).
bool peerUserAllowed(uint32_t peerUid);

}  // namespace qor
