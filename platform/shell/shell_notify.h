#pragma once
// Shell change notices: the stand-in for SHChangeNotify(SHCNE_UPDATEITEM). A program
// tells the file manager that an item changed (so it asks for the item's overlay
// again) by sending one datagram to the per-user notification socket
// "shell-notify.sock" in the namespace folder. When nobody listens nothing happens.
//
// Datagram: "update-item\n" followed by the item's path in UTF-8.
//
// Thread safety: the functions may be called from any thread; one listener object is
// used by one thread at a time.

#include <string>
#include <string_view>

namespace qor {

constexpr char kShellNotifySocketName[] = "shell-notify.sock";

// Sends an item-changed notice for the path. Never blocks and never fails to its
// caller: without a listener (or with a full queue) the notice is dropped. The process
// keeps one socket open for its notices; the namespace folder is made (and checked)
// at the first notice, not at every one.
void shellNotifyItemUpdated(std::u16string_view path);

// The receiving end, as the file manager stand-in (and tests) use it.
class ShellNotifyListener {
public:
    ShellNotifyListener() = default;
    ~ShellNotifyListener();  // closes
    ShellNotifyListener(const ShellNotifyListener&) = delete;
    ShellNotifyListener& operator=(const ShellNotifyListener&) = delete;

    // Binds the socket in the namespace folder (replacing a stale socket file of a
    // listener that is gone). Returns 0 or an errno value: EADDRINUSE when another
    // listener is live, the namespace folder's own error when it is unusable (EPERM
    // when it is not private), ENAMETOOLONG when the socket path does not fit.
    [[nodiscard]] int open();
    void close();
    // Descriptor to poll for readability; -1 when closed.
    int fd() const { return fd_; }

    // Takes one queued notice without waiting: true and the item path, or false when
    // none is queued. Datagrams of another form are skipped.
    bool receive(std::u16string* path);

private:
    int fd_ = -1;
    std::string socketPath_;
};

}  // namespace qor
