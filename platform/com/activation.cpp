#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/com/class_store.h"
#include "platform/com/marshal.h"
#include "platform/folders/folders.h"
#include "platform/shell/shell_exec.h"

namespace qor {

using namespace comrt;

namespace {

using namespace std::chrono_literals;

// ---- Class objects and activation -------------------------------------------------

struct ClassTable {
    std::mutex mutex;
    std::map<uint32_t, std::shared_ptr<ClassEntry>> entries;
    uint32_t nextCookie = 1;

    std::shared_ptr<ClassEntry> find(const CLSID& clsid) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [cookie, entry] : entries) {
            if (entry->clsid == clsid) return entry;
        }
        return nullptr;
    }
};

ClassTable& classTable() {
    static ClassTable* table = new ClassTable;  // reached from threads that outlive main
    return *table;
}

std::string objectName(const char* kind, const CLSID& clsid) { return kind + guidToString8(clsid); }

constexpr char kSocketSuffix[] = ".sock";
// A class object's socket is bound under this name and renamed to its own once it
// listens, so the socket's name appears only when connecting to it succeeds.
constexpr char kBindingSuffix[] = ".bind";
static_assert(sizeof kSocketSuffix == sizeof kBindingSuffix);

std::string socketFileName(const CLSID& clsid) { return objectName("com-", clsid) + kSocketSuffix; }

// The class object's socket in the per-user namespace folder, or with `binding` the name
// it is bound under until it listens.
HRESULT socketAddress(const CLSID& clsid, sockaddr_un* address, bool binding = false) {
    std::string folder;
    if (namespaceFolder(folder) != 0) return E_ACCESSDENIED;
    const std::string path =
        folder + "/" + objectName("com-", clsid) + (binding ? kBindingSuffix : kSocketSuffix);
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return E_INVALIDARG;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return S_OK;
}

// A connection to the listening class object, or null when none listens (or it runs
// as another user).
std::shared_ptr<Connection> connectTo(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Also bounds the connect, which waits while the listener's queue is full.
    setSendTimeout(fd);
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || !peerUserAllowed(cred.uid)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<Connection>(fd, nullptr);
}

// Starts `program` with "-Embedding" as a process of its own (not our child, so that it
// outlives us and leaves no zombie). Returns its pid, or -1 when it cannot be started.
pid_t startServer(const std::string& program) { return startDetachedProcess(program, {"-Embedding"}); }

// Watches the namespace folder for a class object's socket to appear. Set up before the
// server starts, so that its socket cannot appear unseen.
class SocketAppearance {
public:
    SocketAppearance(const std::string& folder, std::string name) : name_(std::move(name)) {
        {
            std::lock_guard<std::mutex> lock(keptMutex());
            std::swap(fd_, keptFd());
        }
        if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) {
            watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
            drain();  // a kept instance's old events
        }
    }
    // Closing an inotify instance waits for a kernel grace period (milliseconds): one
    // instance is kept for the next activation.
    ~SocketAppearance() {
        if (fd_ < 0) return;
        {
            std::lock_guard<std::mutex> lock(keptMutex());
            if (keptFd() < 0) std::swap(fd_, keptFd());
        }
        if (fd_ >= 0) ::close(fd_);
    }
    SocketAppearance(const SocketAppearance&) = delete;
    SocketAppearance& operator=(const SocketAppearance&) = delete;

    // -1 when inotify is not available (e.g. the user's instances are used up).
    int fd() const { return watch_ >= 0 ? fd_ : -1; }

    // Consumes the queued events; true when one of them is the socket (or some were lost).
    bool appeared() { return drain(); }

private:
    static std::mutex& keptMutex() {
        static std::mutex* mutex = new std::mutex;
        return *mutex;
    }
    static int& keptFd() {
        static int fd = -1;
        return fd;
    }

    bool drain() {
        alignas(inotify_event) char buffer[4096];
        bool seen = false;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return seen;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_Q_OVERFLOW) || (event->wd == watch_ && event->len > 0 && name_ == event->name)) {
                    seen = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    const std::string name_;
    int fd_ = -1;
    int watch_ = -1;
};

// Waits until the started server's class object listens, it ends, or time runs out. The
// socket's appearance (inotify) and the server's end (pidfd) wake the wait; without
// inotify, or under a test clock, it looks again every few milliseconds on the clock.
std::shared_ptr<Connection> waitForServer(const sockaddr_un& address, SocketAppearance& socketSeen, pid_t server,
                                          SteadyTime deadline) {
    // Readable once the server has ended, also while nobody reaps it (it is not our
    // child, and not every init reaps at once).
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
    const bool block = socketSeen.fd() >= 0 && realClockInUse();
    std::shared_ptr<Connection> conn;
    bool over = ended < 0;
    while (!over && !(conn = connectTo(address))) {
        // Until the socket appears another connect is pointless.
        for (;;) {
            const SteadyTime now = clock().steadyNow();
            pollfd fds[2] = {{ended, POLLIN, 0}, {socketSeen.fd(), POLLIN, 0}};
            if (now >= deadline || (::poll(fds, 2, block ? pollTimeoutMs(deadline - now) : 0) < 0 && errno != EINTR)) {
                over = true;
                break;
            }
            if (fds[0].revents != 0) {
                conn = connectTo(address);  // it may have registered just before it ended
                over = true;
                break;
            }
            if (!block) {
                clock().sleepFor(5ms);
                break;
            }
            if (socketSeen.appeared()) break;
        }
    }
    if (ended >= 0) ::close(ended);
    return conn;
}

// Connects to the class object, starting its server when nothing listens. Starts are
// serialised per class across processes, so concurrent activations find one server.
HRESULT connectToClass(const CLSID& clsid, std::shared_ptr<Connection>* conn) {
    sockaddr_un address;
    HRESULT hr = socketAddress(clsid, &address);
    if (FAILED(hr)) return hr;
    if ((*conn = connectTo(address))) return S_OK;
    std::string program;
    hr = classes::localServerPath(clsid, &program);
    if (FAILED(hr)) return hr;
    const SteadyTime deadline = clock().steadyNow() + activationTimeout();
    NamedMutex starting;
    if (starting.create(objectName("com-start-", clsid)) != 0 ||
        starting.wait(activationTimeout()) != 0) {
        return CO_E_SERVER_EXEC_FAILURE;
    }
    if (!(*conn = connectTo(address))) {
        const std::string path = address.sun_path;
        SocketAppearance socketSeen(path.substr(0, path.rfind('/')), socketFileName(clsid));
        // A server that started listening while the watch was set up.
        if (!(*conn = connectTo(address))) {
            const pid_t server = startServer(program);
            if (server > 0) *conn = waitForServer(address, socketSeen, server, deadline);
        }
    }
    (void)starting.release();  // owned since the wait above
    return *conn ? S_OK : CO_E_SERVER_EXEC_FAILURE;
}

HRESULT createLocalInstance(const CLSID& clsid, const IID& iid, void** out) {
    HRESULT hr = S_OK;
    // A server that was ending as we connected drops the request: start a new one once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<Connection> conn;
        hr = connectToClass(clsid, &conn);
        if (FAILED(hr)) return hr;
        watchConnection(conn);
        const uint64_t callId = conn->newCallId();
        wire::Writer w(wire::FrameType::Create);
        w.u64(callId);
        w.guid(iid);
        std::string body;
        hr = roundTrip(conn, callId, w.frame(), &body);
        if (SUCCEEDED(hr)) hr = finishReferenceReply(conn, body, iid, out);
        conn->closeIfIdle();
        if (hr != RPC_E_DISCONNECTED) break;
    }
    return hr;
}

// Revokes under the caller's thread; `entry` is already out of the table.
void revoke(ClassEntry& entry) {
    if (entry.listenFd >= 0) {
        unwatchListener(entry);
        ::unlink(entry.socketPath.c_str());
        entry.guard.close();
    }
    ComPtr<IClassFactory> factory;
    {
        std::lock_guard<std::mutex> lock(entry.mutex);
        factory = std::move(entry.factory);
    }
}

HRESULT listenFor(const std::shared_ptr<ClassEntry>& entry) {
    sockaddr_un address;
    HRESULT hr = socketAddress(entry->clsid, &address);
    if (FAILED(hr)) return hr;
    if (entry->guard.create(objectName("com-class-", entry->clsid)) != 0) return E_ACCESSDENIED;
    if (entry->guard.wait(Duration::zero()) != 0) return CO_E_OBJISREG;
    sockaddr_un binding;
    hr = socketAddress(entry->clsid, &binding, true);
    if (FAILED(hr)) return hr;
    // Holding the class's guard, any socket file left is a dead server's.
    ::unlink(address.sun_path);
    ::unlink(binding.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&binding), sizeof binding) != 0 ||
        ::chmod(binding.sun_path, 0600) != 0 || ::listen(fd, 64) != 0 ||
        ::rename(binding.sun_path, address.sun_path) != 0) {
        if (fd >= 0) ::close(fd);
        ::unlink(binding.sun_path);
        entry->guard.close();
        return E_ACCESSDENIED;
    }
    entry->socketPath = address.sun_path;
    entry->listenFd = fd;
    watchListener(entry);
    return S_OK;
}

}  // namespace


void CoUninitialize() {
    const std::shared_ptr<Apartment> apartment = leaveApartment();
    if (!apartment) return;
    std::vector<std::shared_ptr<ClassEntry>> registered;
    {
        ClassTable& table = classTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (auto it = table.entries.begin(); it != table.entries.end();) {
            if (it->second->apartment == apartment) {
                registered.push_back(it->second);
                it = table.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : registered) revoke(*entry);
    for (auto& conn : watchedConnections()) {
        std::vector<Export> taken = conn->takeExportsOf(apartment.get());
        // Only these can have become idle here; another connection may be idle only
        // for a moment (accepted, or about to unmarshal its first proxy).
        if (taken.empty()) continue;
        taken.clear();
        conn->closeIfIdle();
    }
    apartment->end();
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    if (auto entry = classTable().find(clsid)) {
        ComPtr<IClassFactory> factory = entry->currentFactory();
        if (factory) return factory->CreateInstance(outer, iid, out);
    }
    HRESULT hr = REGDB_E_CLASSNOTREG;
    if (context & CLSCTX_INPROC_SERVER) {
        hr = classes::createInprocInstance(clsid, outer, iid, out);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    if (context & CLSCTX_LOCAL_SERVER) {
        if (outer) return CLASS_E_NOAGGREGATION;
        hr = createLocalInstance(clsid, iid, out);
    }
    return hr;
}

HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, uint32_t context, uint32_t flags,
                              uint32_t* cookie) {
    if (!cookie) return E_POINTER;
    if (!factory || flags != REGCLS_MULTIPLEUSE) return E_INVALIDARG;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    auto entry = std::make_shared<ClassEntry>();
    entry->clsid = clsid;
    entry->apartment = servingApartment();
    HRESULT hr = factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(entry->factory.put()));
    if (FAILED(hr)) return hr;
    if (classTable().find(clsid)) return CO_E_OBJISREG;
    if (context & CLSCTX_LOCAL_SERVER) {
        hr = listenFor(entry);
        if (FAILED(hr)) return hr;
    }
    ClassTable& table = classTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    entry->cookie = table.nextCookie++;
    table.entries[entry->cookie] = entry;
    *cookie = entry->cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t cookie) {
    std::shared_ptr<ClassEntry> entry;
    {
        ClassTable& table = classTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto found = table.entries.find(cookie);
        if (found == table.entries.end()) return CO_E_OBJNOTREG;
        entry = found->second;
        table.entries.erase(found);
    }
    revoke(*entry);
    return S_OK;
}

bool peerUserAllowed(uint32_t peerUid) { return peerUid == ::geteuid(); }

}  // namespace qor
