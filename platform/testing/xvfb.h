#pragma once
// A private X server (Xvfb) for one test program, on a display number the server picks
// itself (-displayfd), so parallel tests never collide.
//
//   qor::testing::PrivateXServer x;        // bounded wait until it accepts clients
//   ASSERT_TRUE(x.running());
//   ::setenv("DISPLAY", x.display().c_str(), 1);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace qor::testing {

class PrivateXServer {
public:
    // A screen of `width` x `height` at 24 bits per pixel (exact colours).
    explicit PrivateXServer(int width = 640, int height = 480) {
        int ready[2];
        if (::pipe2(ready, 0) != 0) return;
        ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0",
                                      screen, "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // The server writes its display number once it accepts clients.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && (number.empty() || number.back() != '\n')) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{ready[0], POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            char c;
            if (n <= 0 || ::read(ready[0], &c, 1) != 1) break;
            number.push_back(c);
        }
        ::close(ready[0]);
        if (!number.empty() && number.back() == '\n') display_ = ":" + number.substr(0, number.size() - 1);
    }

    ~PrivateXServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (ended >= 0) {
            pollfd p{ended, POLLIN, 0};
            ::poll(&p, 1, 10000);
            ::close(ended);
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool running() const { return !display_.empty(); }
    // The DISPLAY value, e.g. ":7".
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace qor::testing
