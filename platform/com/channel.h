#pragma once
// Runtime internals: connections between processes, the class objects that accept
// them, and the one I/O thread per process that reads them.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/typelib.h"
#include "platform/com/wire.h"
#include "platform/named/named.h"

namespace qor::comrt {

// Longest wait for a reply, and for a started server's class object.
Duration callTimeout();
Duration activationTimeout();

// `timeout` as poll()'s argument: whole milliseconds rounded up, -1 for Duration::max().
int pollTimeoutMs(Duration timeout);

struct Export {
    ComPtr<IUnknown> itf;  // the interface pointer for `iid`, one reference held
    IID iid = GUID_NULL;
    std::shared_ptr<const InterfaceDesc> desc;
    std::weak_ptr<Apartment> apartment;
};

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
    ComPtr<IClassFactory> currentFactory() {
        std::lock_guard<std::mutex> lock(mutex);
        return factory;
    }
};

// Hands a reference to be released on the apartment that owns it (or here, when that
// apartment has ended).
void releaseOn(const std::weak_ptr<Apartment>& owner, ComPtr<IUnknown> itf);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(int fd, std::shared_ptr<ClassEntry> classEntry)
        : fd_(fd), classEntry_(std::move(classEntry)) {}
    ~Connection() { ::close(fd_); }

    int fd() const { return fd_; }
    const std::shared_ptr<ClassEntry>& classEntry() const { return classEntry_; }
    // Unique in the process, as replies of all connections meet in the caller's apartment.
    static uint64_t newCallId() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1);
    }
    bool closed() const { return closed_.load(); }

    // Writes one frame; a failure closes the connection. False when closed.
    [[nodiscard]] bool send(const std::string& frame) {
        if (closed()) return false;
        bool ok = true;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            size_t done = 0;
            while (ok && done < frame.size()) {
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
            if (closed_.exchange(true)) return;
            pending.swap(pending_);
            exports.swap(exports_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        for (auto& [callId, apartment] : pending) apartment->deliverReply(callId, std::nullopt);
        for (auto& [id, e] : exports) releaseOn(e.apartment, std::move(e.itf));
    }

    [[nodiscard]] bool addPending(uint64_t callId, std::shared_ptr<Apartment> waiter) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        pending_[callId] = std::move(waiter);
        return true;
    }
    bool removePending(uint64_t callId) {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.erase(callId) != 0;
    }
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
            lock.unlock();
            releaseOn(e.apartment, std::move(e.itf));
            return 0;
        }
        const uint64_t id = nextExportId_++;
        exports_.emplace(id, std::move(e));
        return id;
    }
    // The apartment serving an exported object, without touching the object's count.
    std::weak_ptr<Apartment> exportApartment(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = exports_.find(id);
        return found == exports_.end() ? std::weak_ptr<Apartment>() : found->second.apartment;
    }
    bool findExport(uint64_t id, Export* copy) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = exports_.find(id);
        if (found == exports_.end()) return false;
        *copy = found->second;
        return true;
    }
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
        close();
    }

    // Reading is exclusive. The I/O thread reads a connection unless a thread waiting for
    // a reply on it holds the read lock and reads the socket itself, which spares a thread
    // hand-off per call. The I/O thread's watch is one-shot: whoever releases the read lock
    // re-arms it, so bytes that arrive while another reader holds the lock are not lost.
    // tryLockRead is the I/O thread's; tryTakeReading also keeps the I/O thread from waking
    // for what the taker reads.
    bool tryLockRead() { return readMutex_.try_lock(); }
    bool tryTakeReading();
    void unlockRead();
    // Reads what the socket holds now and routes every complete frame (routeFrame).
    // REQUIRES: the read lock. False when the connection has ended, was closed, or sent a
    // malformed frame; the caller closes it.
    bool readAvailable();

    // The I/O thread's watch of this connection (0 before it is watched).
    void setWatchToken(uint64_t token) { watchToken_.store(token); }
    uint64_t watchToken() const { return watchToken_.load(); }

private:
    const int fd_;
    const std::shared_ptr<ClassEntry> classEntry_;
    std::atomic<bool> closed_{false};
    std::atomic<int> proxies_{0};
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Apartment>> pending_;
    std::map<uint64_t, Export> exports_;
    uint64_t nextExportId_ = 1;
    std::mutex readMutex_;
    wire::FrameSplitter splitter_;  // guarded by readMutex_
    std::atomic<uint64_t> watchToken_{0};
};

// Applies the call time-out to writes on a connection's socket.
void setSendTimeout(int fd);

// The I/O thread (started on first use) reads every watched connection whose read lock
// is free and hands each complete frame to routeFrame; it accepts on every watched class
// object, refusing peers of another user. A connection that ends or sends a malformed
// frame is closed.
void watchConnection(const std::shared_ptr<Connection>& conn);
void watchListener(const std::shared_ptr<ClassEntry>& entry);
// Stops accepting and closes the listening socket.
void unwatchListener(ClassEntry& entry);
std::vector<std::shared_ptr<Connection>> watchedConnections();

// The idle wait of a single-threaded apartment's message loop (MessageQueue::IdleWait):
// besides the queue's `wakeFd` it reads the connections whose requests the apartment
// serves, so that a request reaches the apartment's thread without a hand-off through the
// I/O thread. Returns whether `wakeFd` was readable.
bool waitIdleReading(const std::weak_ptr<Apartment>& apartment, int wakeFd, Duration timeout);

// Runs on the I/O thread for each frame read (defined with the marshalling).
void routeFrame(const std::shared_ptr<Connection>& conn, std::string frame);

}  // namespace qor::comrt
