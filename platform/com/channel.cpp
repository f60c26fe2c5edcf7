#include "platform/com/channel.h"

#include <sys/epoll.h>

#include <cerrno>
#include <thread>

namespace qor {
namespace comrt {

namespace {

using namespace std::chrono_literals;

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

    void watch(int fd, uint64_t token) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = token;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    }

    void run() {
        epoll_event events[32];
        for (;;) {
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
        const int fd = ::accept4(entry->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
            !peerUserAllowed(cred.uid)) {
            ::close(fd);
            return;
        }
        setSendTimeout(fd);
        const uint64_t token = nextToken_++;
        entries_[token].conn = std::make_shared<Connection>(fd, entry);
        watch(fd, token);
    }

    // False when the connection ended or sent a malformed frame.
    static bool readFrom(const std::shared_ptr<Connection>& conn) {
        uint8_t buffer[64 * 1024];
        const ssize_t n = ::recv(conn->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        conn->splitter().append(buffer, static_cast<size_t>(n));
        std::string frame;
        for (;;) {
            switch (conn->splitter().next(&frame)) {
                case wire::FrameSplitter::Result::NeedMore: return true;
                case wire::FrameSplitter::Result::Malformed: return false;
                case wire::FrameSplitter::Result::Frame: routeFrame(conn, std::move(frame)); break;
            }
            if (conn->closed()) return false;
        }
    }

    const int epollFd_;
    std::mutex mutex_;
    std::map<uint64_t, Entry> entries_;
    uint64_t nextToken_ = 1;
};

}  // namespace

Duration callTimeout() { return Duration(gCallTimeout.load()); }
Duration activationTimeout() { return Duration(gActivationTimeout.load()); }

void releaseOn(const std::weak_ptr<Apartment>& owner, ComPtr<IUnknown> itf) {
    auto holder = std::make_shared<ComPtr<IUnknown>>(std::move(itf));
    auto release = [holder] { holder->reset(); };
    if (auto apartment = owner.lock()) apartment->post({release, release});
    else release();
}


void setSendTimeout(int fd) {
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(callTimeout());
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void watchConnection(const std::shared_ptr<Connection>& conn) { IoLoop::instance().addConnection(conn); }
void watchListener(const std::shared_ptr<ClassEntry>& entry) { IoLoop::instance().addListener(entry); }
void unwatchListener(ClassEntry& entry) { IoLoop::instance().removeListener(entry); }
std::vector<std::shared_ptr<Connection>> watchedConnections() { return IoLoop::instance().connections(); }

}  // namespace comrt

void setCallTimeout(Duration timeout) { comrt::gCallTimeout = timeout.count(); }
void setActivationTimeout(Duration timeout) { comrt::gActivationTimeout = timeout.count(); }

}  // namespace qor
