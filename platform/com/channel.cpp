/*
 * Reads frames from connections, either on one detached I/O thread or on an apartment's thread
 * that takes over the sockets while it is idle. Each watched socket has a token in the epoll
 * loop's table; an event's token leads to a listener, which accepts a new connection, or to a
 * connection, whose bytes are split into frames for routeFrame. A per-connection read lock decides
 * who reads, and releasing it re-arms the one-shot watch. The table's mutex guards the entries and
 * listening sockets but is not held while a connection is read.
 */
#include "platform/com/channel.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace qor {
namespace comrt {

namespace {

using namespace std::chrono_literals;

// Both time-outs are kept as Duration tick counts in atomics, so they can be changed while other
// threads read them.
std::atomic<int64_t> gCallTimeout{std::chrono::duration_cast<Duration>(30s).count()};
std::atomic<int64_t> gActivationTimeout{std::chrono::duration_cast<Duration>(30s).count()};

// One thread per process reads every connection and accepts on every listening class
// object. Requests go to their apartments; of object code it runs only the Release of
// objects whose apartment has ended.
class IoLoop {
public:
    static IoLoop& instance() {
        static IoLoop* loop = new IoLoop;  // lives for the process, as its thread does
        return *loop;
    }

    void addConnection(const std::shared_ptr<Connection>& conn) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t token = nextToken_++;
        entries_[token].conn = conn;
        // The token is set before the watch starts, so a reader that finishes early can already
        // re-arm. An event that fires at once waits in handle() for mutex_ and then finds the
        // complete entry.
        conn->setWatchToken(token);
        watch(conn->fd(), token, EPOLLIN | EPOLLONESHOT);
    }

    // Arms (or with `armed` false disarms) the one-shot watch of `conn`. Fails harmlessly
    // once the connection is no longer watched; the caller holds the connection, so its
    // descriptor cannot have been reused.
    void arm(const Connection& conn, bool armed) {
        const uint64_t token = conn.watchToken();
        if (token == 0) return;
        epoll_event ev{};
        ev.events = armed ? EPOLLIN | EPOLLONESHOT : 0;
        ev.data.u64 = token;
        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn.fd(), &ev);
    }

    void addListener(const std::shared_ptr<ClassEntry>& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entry->token = nextToken_++;
        entries_[entry->token].listener = entry;
        // No one-shot here: the watch stays level-triggered, so accepting one peer per event is
        // enough, as a remaining backlog raises the event again.
        watch(entry->listenFd, entry->token, EPOLLIN);
    }

    void removeListener(ClassEntry& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry.listenFd, nullptr);
        // An event already fetched for this token finds no entry in handle() and is dropped.
        entries_.erase(entry.token);
        ::close(entry.listenFd);
        entry.listenFd = -1;
    }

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

    void watch(int fd, uint64_t token, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = token;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    }

    void run() {
        epoll_event events[32];
        for (;;) {
            const int n = ::epoll_wait(epollFd_, events, 32, -1);
            // When the wait fails, n is -1 and the loop body is skipped. Events carry tokens
            // rather than pointers because an earlier event in the batch, or another thread, may
            // have removed the entry.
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
            // The copied pointer keeps the connection and its descriptor alive once mutex_ is
            // released.
            conn = found->second.conn;
        }
        // A waiting caller reads it now, and re-arms the watch when it lets go.
        if (!conn->tryLockRead()) return;
        // One call reads at most 64 KiB. If more is waiting, re-arming in unlockRead() reports the
        // socket again at once.
        const bool open = conn->readAvailable();
        if (open) {
            conn->unlockRead();
            return;
        }
        conn->close();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->fd(), nullptr);
            entries_.erase(token);
        }
        // The watch is already deleted, so the re-arm inside fails without effect.
        conn->unlockRead();
    }

    // REQUIRES: mutex_ held (revocation closes the listening socket under it).
    void acceptOn(const std::shared_ptr<ClassEntry>& entry) {
        const int fd = ::accept4(entry->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred cred{};
        socklen_t size = sizeof cred;
        // The peer's user is checked before a Connection exists, so no frame from a refused peer
        // is ever read.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
            !peerUserAllowed(cred.uid)) {
            ::close(fd);
            return;
        }
        setSendTimeout(fd);
        const uint64_t token = nextToken_++;
        auto conn = std::make_shared<Connection>(fd, entry);
        conn->setWatchToken(token);
        entries_[token].conn = std::move(conn);
        watch(fd, token, EPOLLIN | EPOLLONESHOT);
    }

    const int epollFd_;
    std::mutex mutex_;
    std::map<uint64_t, Entry> entries_;
    uint64_t nextToken_ = 1;
};

}  // namespace

bool Connection::tryTakeReading() {
    if (!readMutex_.try_lock()) return false;
    // Disarming comes after the lock is won, so a failed attempt leaves the current reader's watch
    // alone. An event already on its way to the I/O thread is stopped by tryLockRead().
    IoLoop::instance().arm(*this, false);
    return true;
}

void Connection::unlockRead() {
    // The lock must be freed before arming. The other way round, an event could fire while the
    // lock is still held; handle() would give up, the one-shot would be spent, and the bytes would
    // sit unread.
    readMutex_.unlock();
    IoLoop::instance().arm(*this, true);
}

bool Connection::readAvailable() {
    if (closed()) return false;
    uint8_t buffer[64 * 1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // Nothing to read, or an interrupted read, leaves the connection open; 0 (end of file) and
    // other errors end it.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    splitter_.append(buffer, static_cast<size_t>(n));
    std::string frame;
    // routeFrame wants the owning pointer; the I/O thread's table holds one while the
    // connection is watched, and so does any caller reading it.
    const std::shared_ptr<Connection> self = shared_from_this();
    for (;;) {
        switch (splitter_.next(&frame)) {
            // A partial frame stays in the splitter until a later read completes it, whichever
            // thread does that read.
            case wire::FrameSplitter::Result::NeedMore: return true;
            case wire::FrameSplitter::Result::Malformed: return false;
            case wire::FrameSplitter::Result::Frame: routeFrame(self, std::move(frame)); break;
        }
        // Routing a frame may have closed the connection; the frames left in the splitter are then
        // not routed.
        if (closed()) return false;
    }
}

bool waitIdleReading(const std::weak_ptr<Apartment>& apartment, int wakeFd, Duration timeout) {
    std::vector<std::shared_ptr<Connection>> reading;
    // The strong reference ends with this block, so the wait below does not keep the apartment
    // alive. Connections another thread is reading are left out.
    if (auto owner = apartment.lock()) {
        for (auto& conn : owner->servedConnections()) {
            // A closed connection stays readable (end of file): it would never let us block.
            if (!conn->closed() && conn->tryTakeReading()) reading.push_back(std::move(conn));
        }
    }
    // The wake descriptor takes slot 0, so reading[i] is polled in slot i + 1.
    std::vector<pollfd> fds{{wakeFd, POLLIN, 0}};
    for (const auto& conn : reading) fds.push_back({conn->fd(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), pollTimeoutMs(timeout));
    // Every taken connection is unlocked here, even after a time-out or a failed poll; otherwise
    // nobody else could read it. Any revents bit counts, since a hang-up or error shows up as a
    // failed read.
    for (size_t i = 0; i < reading.size(); ++i) {
        Connection& conn = *reading[i];
        if (ready > 0 && fds[i + 1].revents != 0 && !conn.readAvailable()) conn.close();
        conn.unlockRead();
    }
    // This is the state at the time of the poll: a wake-up caused by the frames just read is seen
    // by the next wait.
    return ready > 0 && fds[0].revents != 0;
}

int pollTimeoutMs(Duration timeout) {
    if (timeout == Duration::max()) return -1;
    // Rounding up keeps a short wait from becoming a busy loop: 0.3 ms gives 1, not 0. Negative
    // durations give 0, and very long ones are capped at INT32_MAX.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

Duration callTimeout() { return Duration(gCallTimeout.load()); }
Duration activationTimeout() { return Duration(gActivationTimeout.load()); }

void releaseOn(const std::weak_ptr<Apartment>& owner, ComPtr<IUnknown> itf) {
    // Run and reject share one holder, so the reference is dropped whichever of them the apartment
    // picks. Refuse stays empty, so the nesting bound cannot turn a release away.
    auto holder = std::make_shared<ComPtr<IUnknown>>(std::move(itf));
    auto release = [holder] { holder->reset(); };
    if (auto apartment = owner.lock()) apartment->post({release, release});
    else release();
}


void setSendTimeout(int fd) {
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(callTimeout());
    timeval tv{};
    // Splits the time-out into seconds and microseconds: 1.5 s becomes 1 and 500000. The socket
    // layer takes 0 and 0 as no limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void watchConnection(const std::shared_ptr<Connection>& conn) { IoLoop::instance().addConnection(conn); }
void watchListener(const std::shared_ptr<ClassEntry>& entry) { IoLoop::instance().addListener(entry); }
void unwatchListener(ClassEntry& entry) { IoLoop::instance().removeListener(entry); }
std::vector<std::shared_ptr<Connection>> watchedConnections() { return IoLoop::instance().connections(); }

}  // namespace comrt

// Applies to time-outs read from now on; a socket already set up by setSendTimeout keeps its
// earlier limit.
void setCallTimeout(Duration timeout) { comrt::gCallTimeout = timeout.count(); }
void setActivationTimeout(Duration timeout) { comrt::gActivationTimeout = timeout.count(); }

}  // namespace qor
