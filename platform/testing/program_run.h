#pragma once
// Runs a program for a test with exact arguments (no shell) and its standard output
// on a pipe.
//
//   auto done = qor::testing::runProgram({bin + "/qorshell", "overlay", path});
//   EXPECT_EQ(done.exitCode, 0);
//
//   qor::testing::RunningProgram watch({bin + "/qorshell", "watch", path});
//   std::string line;
//   ASSERT_TRUE(watch.readLine(&line));   // bounded wait
//   watch.closeInput();                   // many programs end when stdin closes
//   EXPECT_EQ(watch.wait(), 0);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace qor::testing {

class RunningProgram {
public:
    explicit RunningProgram(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~RunningProgram() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (output_ >= 0) ::close(output_);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line of standard output without its line feed; false when the program
    // closed its output or `timeout` passed first.
    [[nodiscard]] bool readLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || output_ < 0) return false;
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Everything the program writes until it closes its output.
    std::string readAll() {
        std::string all;
        std::string line;
        while (readLine(&line)) all += line + "\n";
        all += buffer_;
        buffer_.clear();
        return all;
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // The exit code once the program ends (waits without a bound: close its input or
    // read its output to the end first); -1 when it did not exit normally.
    int wait() {
        if (pid_ <= 0) return exitCode_;
        int status = 0;
        pid_t done;
        while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        exitCode_ = done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int exitCode_ = -1;
    std::string buffer_;
};

struct ProgramResult {
    int exitCode = -1;
    std::string out;
};

// Runs the program to its end with an empty standard input.
inline ProgramResult runProgram(const std::vector<std::string>& args) {
    RunningProgram program(args);
    program.closeInput();
    ProgramResult result;
    result.out = program.readAll();
    result.exitCode = program.wait();
    return result;
}

// Whether process `pid` has ended: gone, or a zombie nobody reaped yet.
inline bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 2, 1, "Z") == 0;
}

}  // namespace qor::testing
