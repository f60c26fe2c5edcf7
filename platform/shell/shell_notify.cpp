#include "platform/shell/shell_notify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/folders/folders.h"
#include "platform/text/text.h"

namespace qor {

namespace {

constexpr char kUpdateItem[] = "update-item\n";
constexpr size_t kMaxDatagram = 64 * 1024;

// The socket's address: 0, the namespace folder's error, or ENAMETOOLONG.
int socketAddress(sockaddr_un* address, std::string* path) {
    std::string folder;
    if (const int rc = namespaceFolder(folder); rc != 0) return rc;
    *path = folder + "/" + kShellNotifySocketName;
    if (path->size() >= sizeof address->sun_path) return ENAMETOOLONG;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path->c_str(), path->size() + 1);
    return 0;
}

// The process's sending end: one socket for every notice, and the listener's address
// found (its folder checked) once per namespace setting rather than per notice. Each
// notice is addressed anew, so a listener that starts later hears the next one.
class NoticeSender {
public:
    void send(std::u16string_view path) {
        // The namespace folder follows XDG_RUNTIME_DIR (tests give each case its own).
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string setting = runtime ? runtime : "";
        std::lock_guard<std::mutex> lock(mutex_);
        if (!addressKnown_ || setting != setting_) {
            std::string socketPath;
            addressKnown_ = socketAddress(&address_, &socketPath) == 0;
            setting_ = setting;
            if (!addressKnown_) return;
        }
        if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const std::string message = kUpdateItem + utf16ToUtf8(path);
        ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    }

private:
    std::mutex mutex_;
    std::string setting_;
    bool addressKnown_ = false;
    sockaddr_un address_{};
    int fd_ = -1;
};

}  // namespace

void shellNotifyItemUpdated(std::u16string_view path) {
    // Never destroyed: notices may come from other objects' destructors at exit.
    static NoticeSender* const sender = new NoticeSender;
    sender->send(path);
}

ShellNotifyListener::~ShellNotifyListener() { close(); }

int ShellNotifyListener::open() {
    close();
    sockaddr_un address;
    std::string socketPath;
    if (const int rc = socketAddress(&address, &socketPath); rc != 0) return rc;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    auto bindSocket = [&] {
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    };
    int rc = bindSocket();
    if (rc == EADDRINUSE) {
        // A live listener answers a probe; a stale file only refuses it.
        const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (!live && ::unlink(socketPath.c_str()) == 0) rc = bindSocket();
    }
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    fd_ = fd;
    socketPath_ = socketPath;
    return 0;
}

void ShellNotifyListener::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(socketPath_.c_str());
    fd_ = -1;
    socketPath_.clear();
}

bool ShellNotifyListener::receive(std::u16string* path) {
    if (fd_ < 0) return false;
    std::string buffer(kMaxDatagram, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        const std::string_view message(buffer.data(), static_cast<size_t>(n));
        const std::string_view prefix(kUpdateItem);
        if (message.substr(0, prefix.size()) != prefix) continue;
        *path = utf8ToUtf16(message.substr(prefix.size()));
        return true;
    }
}

}  // namespace qor
