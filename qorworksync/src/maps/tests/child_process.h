#pragma once
// Runs this test program again as a helper process: the child gets `role` in the
// environment variable `roleVariable` and runs only the test `filter`. Returns the
// child's exit status, or -1 when it did not exit normally.

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

inline int runSelfAsChild(const char* roleVariable, const char* role, const char* filter) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(roleVariable, role, 1);
        const std::string filterArg = std::string("--gtest_filter=") + filter;
        const char* argv[] = {"/proc/self/exe", filterArg.c_str(), nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
