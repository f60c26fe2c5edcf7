/*
 * Lets a process create and call objects that live in other processes, over Unix-domain sockets,
 * and serve its own objects the same way. A call on a proxy enters a thunk, callRemote encodes it,
 * and roundTrip waits on the calling thread's apartment, running incoming requests meanwhile. In
 * the peer the I/O thread reads the frame, and routeFrame posts it to the apartment serving the
 * object, where a stub calls the real method and sends the reply back. Threads share the class
 * table and the I/O loop, while each thread keeps its own apartment in `tls`. A thread has to call
 * CoInitializeEx before it creates, registers or calls remotely.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/class_store.h"
#include "platform/com/com.h"
#include "platform/com/typelib.h"
#include "platform/com/wire.h"
#include "platform/folders/folders.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/named/named.h"

#if !defined(__x86_64__) || !defined(__linux__)
#error "proxies and stubs call through virtual tables with the x86-64 System V convention"
#endif

namespace qor {

namespace {

using namespace std::chrono_literals;

// Timeouts are kept as raw tick counts of Duration so that they fit a plain atomic: one thread can
// change them while others read, and loadTimeout turns the count back into a Duration.
std::atomic<int64_t> gCallTimeout{std::chrono::duration_cast<Duration>(30s).count()};
std::atomic<int64_t> gActivationTimeout{std::chrono::duration_cast<Duration>(30s).count()};

Duration loadTimeout(const std::atomic<int64_t>& t) { return Duration(t.load()); }

// ---- Apartments ------------------------------------------------------------------

// An incoming call or release for an apartment. `reject` runs instead of `run` when the
// apartment has ended, so the peer still gets an answer.
struct Task {
    std::function<void()> run;
    std::function<void()> reject;
};

// Holds two things for one thread: requests to run and replies to calls the thread has made. Both
// wake the same signal, so a thread blocked in roundTrip reacts to whichever comes first. A
// multithreaded caller has an apartment too, but uses it just to wait for replies; its objects are
// served elsewhere.
class Apartment : public std::enable_shared_from_this<Apartment> {
public:
    enum class Mode {
        PostToQueue,  // an STA served by its thread's message loop
        NotifyFd,     // an STA whose owner watches the eventfd
        OwnLoop,      // the runtime's thread for objects of multithreaded callers
    };

    Apartment(uint32_t threadId, Mode mode) : threadId_(threadId), mode_(mode) {}
    ~Apartment() {
        if (eventFd_ >= 0) ::close(eventFd_);
    }

    // The mode and the descriptor are copied under the lock and used after it is dropped.
    // Rejecting also happens unlocked, because a reject may write to a socket or release an
    // object.
    void post(Task task) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_) {
            lock.unlock();
            if (task.reject) task.reject();
            return;
        }
        tasks_.push_back(std::move(task));
        const Mode mode = mode_;
        const int fd = eventFd_;
        lock.unlock();
        signal_.wake();
        if (mode == Mode::NotifyFd) {
            // An eventfd adds up what is written to it: three posts before the owner looks leave
            // the value 3, and the single read in clearNotify takes it back to 0.
            const uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        } else if (mode == Mode::PostToQueue) {
            // The message can still be queued after the apartment is gone, so it holds a weak
            // pointer and then does nothing. One message is posted per task, but the first to run
            // drains the whole queue, so later ones may find it empty.
            std::weak_ptr<Apartment> weak = shared_from_this();
            Message msg;
            msg.id = kComCallMessage;
            msg.work = [weak] {
                if (auto self = weak.lock()) self->runPending();
            };
            MessageQueue::postToThread(threadId_, std::move(msg));
        }
    }

    // Runs queued tasks until none is left; returns how many ran.
    int runPending() {
        int count = 0;
        Task task;
        // Each task runs with the mutex released, since it may post more work here or make an
        // outgoing call, whose wait takes tasks from this same queue.
        while (takeTask(&task)) {
            task.run();
            ++count;
        }
        return count;
    }

    bool takeTask(Task* task) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) return false;
        *task = std::move(tasks_.front());
        tasks_.pop_front();
        return true;
    }

    // A reply frame for `callId`, or nullopt when its connection closed.
    void deliverReply(uint64_t callId, std::optional<std::string> frame) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            replies_[callId] = std::move(frame);
        }
        signal_.wake();
    }

    bool takeReply(uint64_t callId, std::optional<std::string>* frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = replies_.find(callId);
        if (found == replies_.end()) return false;
        *frame = std::move(found->second);
        replies_.erase(found);
        return true;
    }

    WakeSignal& signal() { return signal_; }
    Mode mode() const { return mode_; }

    // Switches the apartment from posted messages to an eventfd. Tasks queued before the switch
    // never wrote to the descriptor, so one write announces them. Later calls return the same
    // descriptor, and a failure returns -1 and leaves the mode as it was.
    int enableNotifyFd() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (eventFd_ < 0) {
            eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (eventFd_ < 0) return -1;
            mode_ = Mode::NotifyFd;
            if (!tasks_.empty()) {
                const uint64_t one = 1;
                (void)!::write(eventFd_, &one, sizeof one);
            }
        }
        return eventFd_;
    }

    void clearNotify() {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t value;
        // The descriptor is non-blocking, so the read returns at once even when nothing has been
        // written.
        if (eventFd_ >= 0) (void)!::read(eventFd_, &value, sizeof value);
    }

    // From now on every queued and later task is rejected.
    void end() {
        // The flag is set and the queue emptied under one lock, so a concurrent post either lands
        // in `dropped` or sees the flag and rejects its own task. The rejects run after the lock
        // is released. A second call finds an empty queue and does nothing.
        std::deque<Task> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            dropped.swap(tasks_);
        }
        for (Task& t : dropped) {
            if (t.reject) t.reject();
        }
    }

private:
    const uint32_t threadId_;
    std::mutex mutex_;
    Mode mode_;
    std::deque<Task> tasks_;
    // A missing key means no answer yet, while a present key holding nullopt means the connection
    // closed before answering.
    std::map<uint64_t, std::optional<std::string>> replies_;
    bool ended_ = false;
    int eventFd_ = -1;
    WakeSignal signal_;
};

struct ThreadState {
    std::shared_ptr<Apartment> apartment;  // also the wait context of outgoing calls
    int inits = 0;
    bool multithreaded = false;

    // A thread that exits without CoUninitialize still ends its apartment here, so queued requests
    // are rejected instead of leaving the peer to wait. After CoUninitialize the pointer is
    // already null.
    ~ThreadState() {
        if (apartment) apartment->end();
    }
};

thread_local ThreadState tls;

// Serves objects handed out by multithreaded-apartment threads. Lives for the process.
std::shared_ptr<Apartment> multithreadedServer() {
    // The initialiser of a local static runs once even when threads race to it. It returns after
    // the new thread has stored its apartment, so no caller sees an empty pointer, and the wait
    // also keeps the locals captured by reference alive until then.
    static std::shared_ptr<Apartment>* server = [] {
        auto* holder = new std::shared_ptr<Apartment>;
        std::mutex started;
        std::condition_variable cv;
        bool ready = false;
        std::thread([holder, &started, &cv, &ready] {
            auto apartment = std::make_shared<Apartment>(currentThreadId(), Apartment::Mode::OwnLoop);
            // Objects served on this thread may make outgoing calls themselves, and roundTrip
            // refuses a thread without an apartment. `multithreaded` stays false here, so whatever
            // this thread hands out is served by this thread too.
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

// The apartment whose thread serves objects the calling thread hands out.
std::shared_ptr<Apartment> servingApartment() {
    // An apartment-threaded caller gets its own apartment, so calls to its objects run on its own
    // thread. The result is null on a thread that has not been initialised.
    return tls.multithreaded ? multithreadedServer() : tls.apartment;
}

// ---- Connections -----------------------------------------------------------------

struct Export {
    ComPtr<IUnknown> itf;  // the interface pointer for `iid`, one reference held
    IID iid = GUID_NULL;
    std::shared_ptr<const InterfaceDesc> desc;
    // Weak, so an exported object does not keep an ended apartment alive. When it has expired,
    // routeFrame rejects the request and releaseOn releases in place.
    std::weak_ptr<Apartment> apartment;
};

// Shared by the class table, the I/O loop's listener entry and every connection accepted for it,
// so an entry can outlive its revocation. After that the factory is null and handleCreate refuses
// new instances over connections that are still open.
struct ClassEntry {
    CLSID clsid = GUID_NULL;
    uint32_t cookie = 0;
    std::shared_ptr<Apartment> apartment;
    std::string socketPath;  // empty when not listening
    int listenFd = -1;
    uint64_t token = 0;
    NamedMutex guard;  // owned while registered: one live registration per class

    std::mutex mutex;
    ComPtr<IClassFactory> factory;  // null once revoked

    ~ClassEntry() {
        if (listenFd >= 0) ::close(listenFd);
    }
    // Returns a reference of its own, so the caller can run CreateInstance without the mutex and
    // the factory survives a revocation that happens meanwhile.
    ComPtr<IClassFactory> currentFactory() {
        std::lock_guard<std::mutex> lock(mutex);
        return factory;
    }
};

// Hands a reference to be released on the apartment that owns it (or here, when that
// apartment has ended).
void releaseOn(const std::weak_ptr<Apartment>& owner, ComPtr<IUnknown> itf) {
    // `run` and `reject` share one holder, so whichever of them is called drops the single
    // reference.
    auto holder = std::make_shared<ComPtr<IUnknown>>(std::move(itf));
    auto release = [holder] { holder->reset(); };
    if (auto apartment = owner.lock()) apartment->post({release, release});
    else release();
}

// One socket to a peer process, used in both directions: either side may export objects and hold
// proxies. `pending_` and `exports_` are guarded by mutex_, while frames are written under a
// separate mutex, so a send that blocks does not stop other threads from reaching the tables.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(int fd, std::shared_ptr<ClassEntry> classEntry)
        : fd_(fd), classEntry_(std::move(classEntry)) {}
    ~Connection() { ::close(fd_); }

    int fd() const { return fd_; }
    const std::shared_ptr<ClassEntry>& classEntry() const { return classEntry_; }
    // Unique among the calls this side makes on this connection. The peer also counts from 1,
    // which causes no clash, because a reply is looked up in the pending table of the side that
    // asked.
    uint64_t newCallId() { return nextCallId_.fetch_add(1); }
    bool closed() const { return closed_.load(); }

    // Writes one frame; a failure closes the connection. False when closed.
    bool send(const std::string& frame) {
        if (closed()) return false;
        bool ok = true;
        {
            // Held for the whole frame: the kernel may accept it in pieces, say 65536 bytes and
            // then 34464 of a 100000-byte frame, and another thread's frame in between would
            // garble the stream. A frame cut short cannot be repaired, which is why a failure ends
            // the connection.
            std::lock_guard<std::mutex> lock(writeMutex_);
            size_t done = 0;
            while (ok && done < frame.size()) {
                // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE
                // that would kill the process. Where a send timeout is set, its expiry is an error
                // here as well.
                const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
                if (n > 0) done += static_cast<size_t>(n);
                else if (n < 0 && errno == EINTR) continue;
                else ok = false;
            }
        }
        if (!ok) close();
        return ok;
    }

    // Fails waiting calls with RPC_E_DISCONNECTED and releases every exported object.
    void close() {
        std::map<uint64_t, std::shared_ptr<Apartment>> pending;
        std::map<uint64_t, Export> exports;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Setting the flag and emptying the tables under one lock means nothing can be added
            // after the sweep. The exchange lets one caller do the work; others return at once.
            if (closed_.exchange(true)) return;
            pending.swap(pending_);
            exports.swap(exports_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        // The socket was shut down but not closed: the descriptor number stays taken until the
        // destructor, so no thread can use a reused number, and the I/O thread sees the end of the
        // stream and drops its entry.
        for (auto& [callId, apartment] : pending) apartment->deliverReply(callId, std::nullopt);
        for (auto& [id, e] : exports) releaseOn(e.apartment, std::move(e.itf));
    }

    // Has to come before the request is sent. The reply could otherwise reach the I/O thread
    // first, find no waiter and be dropped.
    bool addPending(uint64_t callId, std::shared_ptr<Apartment> waiter) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        pending_[callId] = std::move(waiter);
        return true;
    }
    bool removePending(uint64_t callId) {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.erase(callId) != 0;
    }
    // Taking an entry out settles who decides the call's outcome: the router here with a reply,
    // close() with a disconnect, or roundTrip through removePending on a timeout. Under the mutex
    // just one of them finds it.
    std::shared_ptr<Apartment> takePending(uint64_t callId) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = pending_.find(callId);
        if (found == pending_.end()) return nullptr;
        auto waiter = std::move(found->second);
        pending_.erase(found);
        return waiter;
    }

    // 0 when the connection has closed (the reference is released at once).
    uint64_t addExport(Export e) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) {
            // Unlocked first, because with an ended apartment releaseOn drops the reference right
            // here, which can run the object's own code.
            lock.unlock();
            releaseOn(e.apartment, std::move(e.itf));
            return 0;
        }
        // Ids start at 1, which leaves 0 free to mean failure. Marshalling the same object twice
        // makes two exports with separate ids and references.
        const uint64_t id = nextExportId_++;
        exports_.emplace(id, std::move(e));
        return id;
    }
    // The copy carries its own reference, so the object stays alive through a call even if a
    // Release for the same id is handled meanwhile.
    bool findExport(uint64_t id, Export* copy) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = exports_.find(id);
        if (found == exports_.end()) return false;
        *copy = found->second;
        return true;
    }
    // The reference is moved out to the caller, so the object's final Release runs after the lock
    // is gone.
    bool removeExport(uint64_t id, Export* removed) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = exports_.find(id);
        if (found == exports_.end()) return false;
        *removed = std::move(found->second);
        exports_.erase(found);
        return true;
    }
    // Takes out the exports served by `apartment` (it is ending).
    std::vector<Export> takeExportsOf(const Apartment* apartment) {
        // Returned instead of released here, so that the caller drops the references on its own
        // thread and without the lock. An export whose apartment has expired locks to null and
        // does not match.
        std::vector<Export> taken;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = exports_.begin(); it != exports_.end();) {
            if (it->second.apartment.lock().get() == apartment) {
                taken.push_back(std::move(it->second));
                it = exports_.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    void proxyCreated() { proxies_.fetch_add(1); }
    void proxyDestroyed() {
        proxies_.fetch_sub(1);
        closeIfIdle();
    }

    // A connection with no proxies, exports or waiting calls left serves nothing more.
    void closeIfIdle() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_ || proxies_.load() != 0 || !exports_.empty() || !pending_.empty()) return;
        }
        // close() takes mutex_ itself and the mutex is not recursive, so the block above has to
        // end first.
        close();
    }

    wire::FrameSplitter& splitter() { return splitter_; }  // the I/O thread's only

private:
    const int fd_;
    const std::shared_ptr<ClassEntry> classEntry_;
    std::atomic<bool> closed_{false};
    std::atomic<uint64_t> nextCallId_{1};
    std::atomic<int> proxies_{0};
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Apartment>> pending_;
    std::map<uint64_t, Export> exports_;
    uint64_t nextExportId_ = 1;
    wire::FrameSplitter splitter_;
};

void routeFrame(const std::shared_ptr<Connection>& conn, std::string frame);

// One thread per process reads every connection and accepts on every listening class
// object. It never runs user code: calls go to their apartments.
class IoLoop {
public:
    static IoLoop& instance() {
        static IoLoop* loop = new IoLoop;  // lives for the process, as its thread does
        return *loop;
    }

    void addConnection(const std::shared_ptr<Connection>& conn) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t token = nextToken_++;
        // This reference keeps the connection alive while the loop watches it. It goes away once
        // the stream ends or turns out to be malformed.
        entries_[token].conn = conn;
        watch(conn->fd(), token);
    }

    void addListener(const std::shared_ptr<ClassEntry>& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entry->token = nextToken_++;
        entries_[entry->token].listener = entry;
        watch(entry->listenFd, entry->token);
    }

    void removeListener(ClassEntry& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry.listenFd, nullptr);
        entries_.erase(entry.token);
        ::close(entry.listenFd);
        // Marks the descriptor as closed, so the entry's destructor does not close a number that
        // may by then belong to something else.
        entry.listenFd = -1;
    }

    // A snapshot, so the caller can close connections and release objects without holding the
    // loop's mutex.
    std::vector<std::shared_ptr<Connection>> connections() {
        std::vector<std::shared_ptr<Connection>> result;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [token, e] : entries_) {
            if (e.conn) result.push_back(e.conn);
        }
        return result;
    }

private:
    struct Entry {
        std::shared_ptr<Connection> conn;
        std::shared_ptr<ClassEntry> listener;
    };

    IoLoop() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {
        std::thread([this] { run(); }).detach();
    }

    void watch(int fd, uint64_t token) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Events carry a token, not a descriptor or a pointer. Tokens are handed out in rising
        // order, so a late event for a removed entry finds nothing, whereas a descriptor number
        // could already belong to a newer socket.
        ev.data.u64 = token;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    }

    void run() {
        epoll_event events[32];
        for (;;) {
            // An interrupted wait returns -1, the inner loop then runs zero times, and waiting
            // starts again.
            const int n = ::epoll_wait(epollFd_, events, 32, -1);
            for (int i = 0; i < n; ++i) handle(events[i].data.u64);
        }
    }

    void handle(uint64_t token) {
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = entries_.find(token);
            if (found == entries_.end()) return;
            if (found->second.listener) {
                acceptOn(found->second.listener);
                return;
            }
            // For a connection the lock ends here: reading routes frames, which can send, post and
            // reject, and other threads have to be able to add connections meanwhile. The local
            // pointer keeps the connection alive.
            conn = found->second.conn;
        }
        if (!readFrom(conn)) {
            conn->close();
            std::lock_guard<std::mutex> lock(mutex_);
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->fd(), nullptr);
            entries_.erase(token);
        }
    }

    // REQUIRES: mutex_ held (revocation closes the listening socket under it).
    void acceptOn(const std::shared_ptr<ClassEntry>& entry) {
        // The listening socket is non-blocking, so a client that left before being accepted gives
        // an error instead of stalling every connection of the process. The accepted socket itself
        // is blocking, which lets Connection::send wait for room.
        const int fd = ::accept4(entry->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred cred{};
        socklen_t size = sizeof cred;
        // The kernel recorded these credentials when the client connected; the client does not
        // send them itself. A connection from another user is closed before a byte of it is read.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
            !peerUserAllowed(cred.uid)) {
            ::close(fd);
            return;
        }
        const uint64_t token = nextToken_++;
        entries_[token].conn = std::make_shared<Connection>(fd, entry);
        watch(fd, token);
    }

    // False when the connection ended or sent a malformed frame.
    static bool readFrom(const std::shared_ptr<Connection>& conn) {
        uint8_t buffer[64 * 1024];
        // MSG_DONTWAIT is needed because the socket is blocking. One read per event is enough:
        // epoll is level-triggered here and reports the socket again while data remains. Zero
        // bytes means the peer closed its end.
        const ssize_t n = ::recv(conn->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        conn->splitter().append(buffer, static_cast<size_t>(n));
        std::string frame;
        // A read may hold several frames, or part of one. Complete frames are routed in the order
        // they arrived, and a partial one stays in the splitter until more data comes.
        for (;;) {
            switch (conn->splitter().next(&frame)) {
                case wire::FrameSplitter::Result::NeedMore: return true;
                case wire::FrameSplitter::Result::Malformed: return false;
                case wire::FrameSplitter::Result::Frame: routeFrame(conn, std::move(frame)); break;
            }
            // Routing closes the connection when a frame makes no sense. The frames behind it are
            // then dropped, and returning false makes handle() remove the entry.
            if (conn->closed()) return false;
        }
    }

    const int epollFd_;
    std::mutex mutex_;
    std::map<uint64_t, Entry> entries_;
    uint64_t nextToken_ = 1;
};

// ---- Interface references ----------------------------------------------------------

struct WireRef {
    // The tag is from the writer's point of view. SenderObject names an export of the writer and
    // carries its interface id, so the reader can build a proxy. ReceiverObject hands back one of
    // the reader's own exports, whose interface the reader already knows.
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
    // Reached for a tag byte that matches no known value, which callers that check the result
    // treat as a malformed frame.
    return false;
}

// Any failed lookup becomes E_NOINTERFACE: without a description of its methods, an interface
// cannot be encoded or decoded. The result is shared because a proxy or export keeps it for as
// long as it lives.
HRESULT sharedDescription(const IID& iid, std::shared_ptr<const InterfaceDesc>* desc) {
    InterfaceDesc d;
    if (FAILED(lookupInterface(iid, &d))) return E_NOINTERFACE;
    *desc = std::make_shared<const InterfaceDesc>(std::move(d));
    return S_OK;
}

// ---- Proxies -----------------------------------------------------------------------

// A proxy is laid out as a C++ interface object: its first word points at a table of
// functions in virtual-table slot order, so a caller holding it as `I*` calls into the
// thunks below. No RTTI: dynamic_cast and typeid do not apply to interface pointers.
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
        // The member pointer is two words, and the first holds the offset. If the first method sat
        // in slot 5, its byte offset would be 40, the word would hold 41, and (41 - 1) / 8 gives 5
        // again.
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
        // The connection is moved out before the proxy is deleted because it is still needed. The
        // Release frame goes first and the count drops second: the drop may find the connection
        // idle and close it, and the peer would then not get the frame.
        std::shared_ptr<Connection> conn = std::move(self->conn);
        wire::Writer w(wire::FrameType::Release);
        w.u64(self->id);
        delete self;
        conn->send(w.frame());
        conn->proxyDestroyed();
    }
    return left;
}

// Fills the slots between Release and the first interface method, which belong to IUnknown's
// virtual destructor. A proxy ends through Release; deleting it through the interface pointer
// would land here.
[[noreturn]] void proxyDestructorCalled() { std::abort(); }

// One instance per method index, so the slot a caller jumps through tells which method was meant.
// In the System V convention `this` and five integer or pointer arguments all travel in registers,
// so reading five is harmless for a method with fewer: the extra values are leftovers, which
// callRemote ignores because it follows the method's description.
template <size_t N>
HRESULT methodThunk(Proxy* self, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e) {
    const uintptr_t args[kMaxMethodParams] = {a, b, c, d, e};
    return callRemote(self, N, args);
}

template <size_t... I>
void fillMethodSlots(Slot* slots, std::index_sequence<I...>) {
    ((slots[I] = reinterpret_cast<Slot>(&methodThunk<I>)), ...);
}

// Every slot starts out aborting, then the three IUnknown slots and the method thunks are written
// over it. With a first method slot of 5, methodThunk<0> goes to slot 5 and methodThunk<1> to slot
// 6. The table is built once and its address stays the same, which asProxy relies on to recognise
// proxies.
const void* const* proxyVtable() {
    static const std::vector<const void*> table = [] {
        const size_t first = firstMethodSlot();
        std::vector<Slot> slots(first + kMaxInterfaceMethods, reinterpret_cast<Slot>(&proxyDestructorCalled));
        slots[0] = reinterpret_cast<Slot>(&proxyQueryInterface);
        slots[1] = reinterpret_cast<Slot>(&proxyAddRef);
        slots[2] = reinterpret_cast<Slot>(&proxyRelease);
        fillMethodSlots(slots.data() + first, std::make_index_sequence<kMaxInterfaceMethods>());
        std::vector<const void*> entries;
        for (Slot s : slots) entries.push_back(reinterpret_cast<const void*>(s));
        return entries;
    }();
    return table.data();
}

// Compares the object's first word with the address of the shared proxy table. A local object has
// a virtual table of its own there, so it is not mistaken for a proxy.
Proxy* asProxy(IUnknown* itf) {
    if (!itf) return nullptr;
    const void* const* vtable = *reinterpret_cast<const void* const* const*>(itf);
    return vtable == proxyVtable() ? reinterpret_cast<Proxy*>(itf) : nullptr;
}

// The caller owns the one reference the proxy starts with. The connection counts the proxy from
// here until proxyRelease, and does not close as idle in between.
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
    // An object that came over this connection goes back as its id, so the peer gets its own
    // object and not a proxy to a proxy. A proxy from another connection is exported like a local
    // object, and calls to it then pass through this process.
    if (Proxy* proxy = asProxy(itf); proxy && proxy->conn == conn) {
        *ref = WireRef{wire::RefTag::ReceiverObject, proxy->id, GUID_NULL};
        return S_OK;
    }
    std::shared_ptr<const InterfaceDesc> desc;
    const HRESULT hr = sharedDescription(iid, &desc);
    if (FAILED(hr)) return hr;
    // The export takes its own reference; the caller keeps the one it had. The serving apartment
    // is that of the thread doing the marshalling.
    const uint64_t id = conn->addExport(Export{ComPtr<IUnknown>(itf), iid, std::move(desc), servingApartment()});
    if (id == 0) return RPC_E_DISCONNECTED;
    *ref = WireRef{wire::RefTag::SenderObject, id, iid};
    return S_OK;
}

// Gives the object a reference names as `wanted` in *out (one reference owned).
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
        // The peer has already made an export for this reference and counts on a Release. As no
        // proxy will exist to send one, it is sent here.
        wire::Writer w(wire::FrameType::Release);
        w.u64(ref.id);
        conn->send(w.frame());
        return E_NOINTERFACE;
    }
    // The adopted reference is given up to the caller on the short path below. Otherwise the
    // temporary proxy goes away at the end of the function and sends its own Release, whether or
    // not QueryInterface worked.
    ComPtr<IUnknown> proxy = ComPtr<IUnknown>::adopt(newProxy(conn, ref.id, ref.iid, std::move(desc)));
    if (wanted == ref.iid || wanted == IID_IUnknown) {
        *out = proxy.detach();
        return S_OK;
    }
    return proxy->QueryInterface(wanted, out);
}

// Sends a request and waits for its reply, running incoming calls of the calling
// thread's apartment meanwhile. `reply` receives the reply's body after the call id.
HRESULT roundTrip(const std::shared_ptr<Connection>& conn, uint64_t callId, const std::string& frame,
                  std::string* reply) {
    // Keeps the apartment alive for the whole wait, including while nested requests run on this
    // thread.
    const std::shared_ptr<Apartment> apartment = tls.apartment;
    if (!apartment) return CO_E_NOTINITIALIZED;
    if (!conn->addPending(callId, apartment)) return RPC_E_DISCONNECTED;
    if (!conn->send(frame)) {
        conn->removePending(callId);
        return RPC_E_DISCONNECTED;
    }
    const SteadyTime deadline = clock().steadyNow() + loadTimeout(gCallTimeout);
    std::optional<std::string> answer;
    Task task;
    for (;;) {
        // Requests queued before the reply arrived came first on the wire: run them first.
        if (apartment->takeTask(&task)) {
            task.run();
            continue;
        }
        if (apartment->takeReply(callId, &answer)) break;
        const SteadyTime now = clock().steadyNow();
        // A reply already taken from the pending table is being delivered: keep waiting.
        if (now >= deadline && conn->removePending(callId)) return RPC_E_TIMEOUT;
        // Once past the deadline, `deadline - now` would be zero or negative. The loop then looks
        // again every millisecond for the reply that the I/O thread is just handing over.
        clock().waitFor(apartment->signal(), now >= deadline ? 1ms : deadline - now);
    }
    if (!answer) return RPC_E_DISCONNECTED;
    // Skip the type byte and the call id, checked by the router.
    *reply = answer->substr(1 + 8);
    return S_OK;
}

// Closes a connection whose peer sent something unreadable.
HRESULT malformed(const std::shared_ptr<Connection>& conn) {
    conn->close();
    return RPC_E_DISCONNECTED;
}

// Reads "i32 HRESULT, interface reference" and unmarshals the reference.
HRESULT finishReferenceReply(const std::shared_ptr<Connection>& conn, const std::string& body,
                             const IID& iid, void** out) {
    wire::Reader r(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    uint32_t hr = 0;
    WireRef ref;
    if (!r.u32(&hr) || !readRef(r, &ref) || !r.atEnd()) return malformed(conn);
    // A reference follows the HRESULT even on failure, where it is Null and leaves *out null. The
    // server's own failure code takes precedence over a problem in unmarshalling.
    const HRESULT unmarshalled = unmarshalRef(conn, ref, iid, out);
    return FAILED(static_cast<HRESULT>(hr)) ? static_cast<HRESULT>(hr) : unmarshalled;
}

HRESULT proxyQueryInterface(Proxy* self, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // A proxy stands for one interface and its method table, so just that interface and IUnknown
    // are answered without a round trip. Any other interface gets an export of its own in the peer
    // and a second proxy here.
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
    // callRemote first calls this with `owned` false, because the caller's slots may hold
    // uninitialised values that must not be freed. After that, each slot is either null or holds
    // something read from the reply, so a second call with `owned` true can free them.
    // SysFreeString accepts null.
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
    if (!tls.apartment) return CO_E_NOTINITIALIZED;
    // There is a thunk for each of kMaxInterfaceMethods slots, but an interface may describe fewer
    // methods.
    if (method >= self->desc->methods.size()) return E_NOTIMPL;
    const MethodDesc& m = self->desc->methods[method];
    // Checked before anything is exported or sent, so a missing [out] pointer leaves nothing to
    // undo.
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (isOut(m.params[i].kind) && args[i] == 0) return E_POINTER;
    }
    const std::shared_ptr<Connection>& conn = self->conn;
    const uint64_t callId = conn->newCallId();
    wire::Writer w(wire::FrameType::Call);
    w.u64(callId);
    w.u64(self->id);
    w.u32(static_cast<uint32_t>(method));
    // Ids exported for this call so far. If a later argument cannot be marshalled, the frame is
    // never sent, the peer will not release these, and they are taken back here.
    std::vector<uint64_t> exported;
    for (size_t i = 0; i < m.params.size(); ++i) {
        const ParamDesc& p = m.params[i];
        switch (p.kind) {
            case ParamKind::InBstr: w.bstr(reinterpret_cast<BSTR>(args[i])); break;
            case ParamKind::InInt32: w.u32(static_cast<uint32_t>(args[i])); break;
            case ParamKind::InInt64: w.u64(args[i]); break;
            case ParamKind::InInterface: {
                WireRef ref;
                const HRESULT hr = marshalRef(conn, reinterpret_cast<IUnknown*>(args[i]), p.iid, &ref);
                if (FAILED(hr)) {
                    Export dropped;
                    for (uint64_t id : exported) {
                        if (conn->removeExport(id, &dropped)) dropped.itf.reset();
                    }
                    return hr;
                }
                if (ref.tag == wire::RefTag::SenderObject) exported.push_back(ref.id);
                writeRef(w, ref);
                break;
            }
            default: break;
        }
    }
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
    // Values come in parameter order, just as handleCall writes them, and reading stops at the
    // first one that cannot be decoded.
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
                // Reading goes on after this failure, so the later [out] values are still decoded
                // and owned by the caller. A failure code from the method itself is not replaced.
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
    // `rest` writes what follows the HRESULT. Left out, the reply is a bare status, which
    // callRemote recognises by a failure code with nothing behind it.
    if (rest) rest(w);
    conn->send(w.frame());
}

// Takes over the caller's reference to `itf`. On success the export has its own by the time this
// one is released; releasing first could destroy the object. On failure `ref` stays Null and is
// still written, because finishReferenceReply expects a reference in every case.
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
    // The class entry is not null here: routeFrame refuses Create on a connection that was not
    // accepted for a class object.
    ComPtr<IClassFactory> factory = conn->classEntry()->currentFactory();
    if (!factory) {
        sendReply(conn, callId, CO_E_SERVER_EXEC_FAILURE, [](wire::Writer& w) { writeRef(w, {}); });
        return;
    }
    void* object = nullptr;
    // No outer object is passed, in line with CoCreateInstance, which refuses aggregation for a
    // local server.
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
    // The interface found is exported under a new id of its own and does not replace the one
    // asked.
    const HRESULT hr = conn->findExport(id, &e) ? e.itf->QueryInterface(iid, &object) : RPC_E_DISCONNECTED;
    replyWithReference(conn, callId, hr, SUCCEEDED(hr) ? static_cast<IUnknown*>(object) : nullptr, iid);
}

// The object is released before the idle check, so dropping the last export can end the
// connection. An id that is not found is ignored.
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
    // Each argument becomes one register-sized word, and the arrays below hold what those words
    // point to. They share the parameter's index, so slots of other kinds stay empty. Incoming
    // strings and objects are freed on every return path by their wrappers.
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
                // The first failure is remembered and decoding goes on, so the rest of the frame
                // is still consumed. The method is then not called, but the caller gets a regular
                // reply with the error.
                if (FAILED(unmarshalled) && SUCCEEDED(hr)) hr = unmarshalled;
                inObjects[i] = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(object));
                args[i] = reinterpret_cast<uintptr_t>(object);
                break;
            }
            case ParamKind::OutBstr: args[i] = reinterpret_cast<uintptr_t>(&outTexts[i]); break;
            // Both number kinds share a zeroed 64-bit slot. On x86-64 a 32-bit write fills its low
            // four bytes, so narrowing the slot in the reply returns what the method stored.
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
        // `e.itf` is the pointer for the exported interface, so its table is that interface's own.
        // With a first method slot of 5, method 2 is entry 7. Five arguments are passed whatever
        // the method takes, as a callee does not look at registers it has no parameter for.
        const void* const* vtable = *reinterpret_cast<const void* const* const*>(e.itf.get());
        const auto fn = reinterpret_cast<StubFn>(vtable[firstMethodSlot() + method]);
        hr = fn(e.itf.get(), args[0], args[1], args[2], args[3], args[4]);
    }
    std::vector<WireRef> refs(m.params.size());
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (m.params[i].kind != ParamKind::OutInterface) continue;
        auto* object = static_cast<IUnknown*>(outObjects[i]);
        // Done before the reply is started, because the HRESULT comes ahead of the values in the
        // frame and a marshalling failure can still change it. The method's reference is released
        // once the export holds its own.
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

// Runs on the I/O thread: replies go to their waiting callers, requests to the
// apartment serving their object.
void routeFrame(const std::shared_ptr<Connection>& conn, std::string frame) {
    const auto type = static_cast<wire::FrameType>(static_cast<uint8_t>(frame[0]));
    wire::Reader r(reinterpret_cast<const uint8_t*>(frame.data()) + 1, frame.size() - 1);
    // The first number after the type byte is the call id, except in a Release frame, which has no
    // call id and begins with the object id.
    uint64_t first = 0, objectId = 0;
    if (!r.u64(&first)) {
        malformed(conn);
        return;
    }
    if (type == wire::FrameType::Reply) {
        // A reply with no waiter answers a call that has already timed out, and is dropped.
        if (auto waiter = conn->takePending(first)) waiter->deliverReply(first, std::move(frame));
        return;
    }
    std::shared_ptr<Apartment> apartment;
    // std::function copies its closure, so the frame is held through a shared pointer and its
    // bytes are not copied along.
    auto shared = std::make_shared<std::string>(std::move(frame));
    Task task;
    if (type == wire::FrameType::Create) {
        // A connection made by connectTo has no class entry, so its peer may call objects but not
        // ask for new ones.
        if (!conn->classEntry()) {
            malformed(conn);
            return;
        }
        apartment = conn->classEntry()->apartment;
        task.run = [conn, shared] { handleCreate(conn, *shared); };
        task.reject = [conn, first] {
            sendReply(conn, first, RPC_E_DISCONNECTED, [](wire::Writer& w) { writeRef(w, {}); });
        };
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
        Export e;
        if (conn->findExport(objectId, &e)) apartment = e.apartment.lock();
        if (type == wire::FrameType::Release) {
            task.run = [conn, objectId] { handleRelease(conn, objectId); };
            // The reference has to go even when the apartment has ended, so rejecting a Release
            // does the same work as running it.
            task.reject = task.run;
        } else {
            if (type == wire::FrameType::Call) task.run = [conn, shared] { handleCall(conn, *shared); };
            else task.run = [conn, shared] { handleQueryInterface(conn, *shared); };
            // The refusal has the shape its reader expects: a bare status for a Call, a status and
            // a Null reference for QueryInterface.
            task.reject = [conn, first, type] {
                if (type == wire::FrameType::Call) sendReply(conn, first, RPC_E_DISCONNECTED);
                else sendReply(conn, first, RPC_E_DISCONNECTED, [](wire::Writer& w) { writeRef(w, {}); });
            };
        }
    }
    // Without a live apartment the request is refused at once, so the caller does not sit out its
    // timeout.
    if (apartment) apartment->post(std::move(task));
    else task.reject();
}

// ---- Class objects and activation -------------------------------------------------

struct ClassTable {
    // Keyed by cookie because revocation comes by cookie; looking up a class id walks the entries.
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

// The prefix keeps apart the class's socket, its registration guard and its start lock. The last
// two must differ: an activating process holds the start lock while the server it launched takes
// the registration guard.
std::string objectName(const char* kind, const CLSID& clsid) { return kind + guidToString8(clsid); }

// The class object's socket in the per-user namespace folder.
HRESULT socketAddress(const CLSID& clsid, sockaddr_un* address) {
    std::string folder;
    if (namespaceFolder(folder) != 0) return E_ACCESSDENIED;
    const std::string path = folder + "/" + objectName("com-", clsid) + ".sock";
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // The terminating zero has to fit as well. On Linux sun_path has 108 bytes, so a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof address->sun_path) return E_INVALIDARG;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return S_OK;
}

void setSendTimeout(int fd) {
    // Splits the timeout into whole seconds and a remainder: 1.5 s is 1500000 microseconds, which
    // gives tv_sec 1 and tv_usec 500000. A send blocked for longer fails, and Connection::send
    // then closes the connection.
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(loadTimeout(gCallTimeout));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connection to the listening class object, or null when none listens (or it runs
// as another user).
std::shared_ptr<Connection> connectTo(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || !peerUserAllowed(cred.uid)) {
        ::close(fd);
        return nullptr;
    }
    setSendTimeout(fd);
    return std::make_shared<Connection>(fd, nullptr);
}

// Starts `program` with "-Embedding" as a process of its own (not our child, so that it
// outlives us and leaves no zombie). Returns its pid, or -1 when it cannot be started.
pid_t startServer(const std::string& program) {
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The pipe tells whether exec worked. Its write end closes on exec, so success shows as the
    // end of the stream, while a failed exec leaves the child running long enough to write a
    // record.
    int report[2];
    if (devNull < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        if (devNull >= 0) ::close(devNull);
        return -1;
    }
    // The arguments and the signal mask are prepared before the fork. In the child of a
    // multithreaded process only async-signal-safe calls are allowed, and allocating memory is not
    // one of them. The empty mask matters because blocked signals would stay blocked across exec.
    std::string arg0 = program;
    char embedding[] = "-Embedding";
    char* argv[] = {arg0.data(), embedding, nullptr};
    sigset_t none;
    sigemptyset(&none);
    // Each record is {kind, value}: kind 1 the server's pid, kind 2 the exec errno.
    const pid_t child = ::fork();
    if (child == 0) {
        // The middle process exits straight away and is reaped below. The server, now an orphan,
        // is adopted by init or a subreaper, which will collect its exit status.
        const pid_t server = ::fork();
        if (server != 0) {
            const int32_t record[2] = {1, server};
            (void)!::write(report[1], record, sizeof record);
            ::_exit(server > 0 ? 0 : 1);
        }
        ::setsid();
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execv(argv[0], argv);
        const int32_t record[2] = {2, errno};
        (void)!::write(report[1], record, sizeof record);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(devNull);
    pid_t server = -1;
    bool execFailed = false;
    int32_t record[2];
    // The two records come from different processes, in either order, so reading goes on until the
    // stream ends. That requires the parent's own write end to be closed first. If the first fork
    // failed, the loop is skipped and the result is -1.
    while (child > 0) {
        const ssize_t n = ::read(report[0], record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        if (n != sizeof record) break;
        if (record[0] == 1) server = record[1];
        else execFailed = true;
    }
    ::close(report[0]);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return execFailed ? -1 : server;
}

// Waits until the started server's class object listens, it ends, or time runs out.
std::shared_ptr<Connection> waitForServer(const sockaddr_un& address, pid_t server, SteadyTime deadline) {
    for (;;) {
        if (auto conn = connectTo(address)) return conn;
        // Signal 0 delivers nothing and just tests whether the process exists. Only ESRCH counts
        // as ended; another error still means there is a process.
        if (::kill(server, 0) != 0 && errno == ESRCH) return nullptr;
        if (clock().steadyNow() >= deadline) return nullptr;
        clock().sleepFor(5ms);
    }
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
    // Set before waiting for the start lock, so that wait uses up the server's time too: with a 30
    // s timeout, 10 s spent on the lock leaves 20 s for the server to listen.
    const SteadyTime deadline = clock().steadyNow() + loadTimeout(gActivationTimeout);
    NamedMutex starting;
    if (starting.create(objectName("com-start-", clsid)) != 0 ||
        starting.wait(loadTimeout(gActivationTimeout)) != 0) {
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // Tried again under the lock, because another process may have started the server while this
    // one waited.
    if (!(*conn = connectTo(address))) {
        const pid_t server = startServer(program);
        if (server > 0) *conn = waitForServer(address, server, deadline);
    }
    starting.release();
    return *conn ? S_OK : CO_E_SERVER_EXEC_FAILURE;
}

HRESULT createLocalInstance(const CLSID& clsid, const IID& iid, void** out) {
    HRESULT hr = S_OK;
    // A server that was ending as we connected drops the request: start a new one once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<Connection> conn;
        hr = connectToClass(clsid, &conn);
        if (FAILED(hr)) return hr;
        // The loop has to be watching the socket before the request is sent, since it alone reads
        // replies.
        IoLoop::instance().addConnection(conn);
        const uint64_t callId = conn->newCallId();
        wire::Writer w(wire::FrameType::Create);
        w.u64(callId);
        w.guid(iid);
        std::string body;
        hr = roundTrip(conn, callId, w.frame(), &body);
        if (SUCCEEDED(hr)) hr = finishReferenceReply(conn, body, iid, out);
        // On success the new proxy is counted and the connection stays open. After a failure
        // nothing uses it and it closes.
        conn->closeIfIdle();
        if (hr != RPC_E_DISCONNECTED) break;
    }
    return hr;
}

// Revokes under the caller's thread; `entry` is already out of the table.
void revoke(ClassEntry& entry) {
    // The guard goes last. Once it is free another process may register the class and bind the
    // same path, and an unlink after that would remove the new server's socket file.
    if (entry.listenFd >= 0) {
        IoLoop::instance().removeListener(entry);
        ::unlink(entry.socketPath.c_str());
        entry.guard.close();
    }
    // Declared outside the block so that the factory's Release, which can run its own code,
    // happens after the entry's mutex is unlocked.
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
    // A zero wait just tries the guard: if another live registration holds it, in whatever
    // process, the class counts as registered.
    if (entry->guard.wait(Duration::zero()) != 0) return CO_E_OBJISREG;
    // Holding the class's guard, any socket file left is a dead server's.
    ::unlink(address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // chmod sits between bind and listen: the file exists from bind on, but connections are
    // refused until listen, so no client gets in under the file's initial mode.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0600) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0) ::close(fd);
        ::unlink(address.sun_path);
        entry->guard.close();
        return E_ACCESSDENIED;
    }
    // Set after every step has succeeded. A failed attempt leaves listenFd at -1, so the entry's
    // destructor does not close the descriptor again.
    entry->socketPath = address.sun_path;
    entry->listenFd = fd;
    // Clients can be accepted from here on, before the class is in the table. That works because
    // an accepted connection carries the entry itself.
    IoLoop::instance().addListener(entry);
    return S_OK;
}

}  // namespace

// ---- Public API ----------------------------------------------------------------------

HRESULT CoInitializeEx(void*, uint32_t coinit) {
    const bool multithreaded = (coinit & COINIT_APARTMENTTHREADED) == 0;
    // Repeated calls are counted, and each one that returned S_OK or S_FALSE needs its own
    // CoUninitialize. RPC_E_CHANGED_MODE does not count.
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

void CoUninitialize() {
    if (tls.inits == 0 || --tls.inits > 0) return;
    // With the thread's pointer cleared, outgoing calls made during the teardown fail with
    // CO_E_NOTINITIALIZED. The order matters: class objects are revoked first so no new clients
    // come, then exported objects are released on this thread, and last the remaining tasks are
    // rejected. For a multithreaded caller nothing matches, since its classes and objects belong
    // to the shared server thread and stay.
    const std::shared_ptr<Apartment> apartment = std::move(tls.apartment);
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
    // Revoked after the table's lock is released, because a factory's Release may run code that
    // uses the table.
    for (auto& entry : registered) revoke(*entry);
    for (auto& conn : IoLoop::instance().connections()) {
        for (Export& e : conn->takeExportsOf(apartment.get())) e.itf.reset();
        conn->closeIfIdle();
    }
    apartment->end();
    tls.multithreaded = false;
}

int apartmentNotifyFd() {
    // Refused for multithreaded callers, whose objects are served by the runtime's own thread. The
    // descriptor returned belongs to the apartment, which closes it, so the caller must not.
    if (!tls.apartment || tls.multithreaded) return -1;
    return tls.apartment->enableNotifyFd();
}

int dispatchApartmentCalls() {
    if (!tls.apartment) return 0;
    // The signal is cleared before the queue is drained. In the other order, a task posted after
    // the last look but before the read would lose its signal and sit in the queue until the next
    // post.
    tls.apartment->clearNotify();
    return tls.apartment->runPending();
}

// A call already waiting keeps the deadline it computed, and a connection keeps the send timeout
// it was opened with; the new value counts for later ones.
void setCallTimeout(Duration timeout) { gCallTimeout = timeout.count(); }
void setActivationTimeout(Duration timeout) { gActivationTimeout = timeout.count(); }

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!tls.apartment) return CO_E_NOTINITIALIZED;
    // A class registered in this process is used first, whatever `context` says, and its factory
    // is called directly on this thread without a proxy. If it was revoked in between, the factory
    // is null and the search goes on.
    if (auto entry = classTable().find(clsid)) {
        ComPtr<IClassFactory> factory = entry->currentFactory();
        if (factory) return factory->CreateInstance(outer, iid, out);
    }
    HRESULT hr = REGDB_E_CLASSNOTREG;
    if (context & CLSCTX_INPROC_SERVER) {
        hr = classes::createInprocInstance(clsid, outer, iid, out);
        // Only "not registered" lets the search continue to a local server. Any other result,
        // success or failure, is final.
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
    if (!tls.apartment) return CO_E_NOTINITIALIZED;
    auto entry = std::make_shared<ClassEntry>();
    entry->clsid = clsid;
    entry->apartment = servingApartment();
    HRESULT hr = factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(entry->factory.put()));
    if (FAILED(hr)) return hr;
    if (classTable().find(clsid)) return CO_E_OBJISREG;
    // The table lookup above covers this process. With a local server context, the class's guard
    // in listenFor extends the check to other processes.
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
        // Taken out under the lock, so when two threads revoke the same cookie one gets the entry
        // and the other CO_E_OBJNOTREG.
        table.entries.erase(found);
    }
    revoke(*entry);
    return S_OK;
}

// Applied at both ends: a server checks the clients it accepts, and connectTo checks the server it
// reached.
bool peerUserAllowed(uint32_t peerUid) { return peerUid == ::geteuid(); }

}  // namespace qor
