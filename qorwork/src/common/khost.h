#pragma once
// KHost<Host>: the one installed host of a folder's host interface. A folder of the client
// reaches the application only through its own host interface (a class deriving from
// KHost<itself>); the application context installs itself as every host for its lifetime,
// and a test may install a host of its own. Installed and uninstalled on the Qt main thread
// while no other thread uses the host.

template <class Host>
class KHost {
public:
    // The installed host; null when there is none.
    static Host* Instance() { return host_; }
    // `host` is not owned; null uninstalls.
    static void Install(Host* host) { host_ = host; }

protected:
    ~KHost() = default;

private:
    static inline Host* host_ = nullptr;
};
