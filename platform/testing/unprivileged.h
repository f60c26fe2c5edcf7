#pragma once
// Runs part of a test as an ordinary user. The tests run as root here, and root passes
// every permission check: a folder a user cannot search (chmod 644) is searchable to
// root. runUnprivileged forks and runs the body in the child under the account
// "nobody" (uid/gid 65534), where the checks apply.
//
//   shareWithOthers(root);           // the child must reach and change the tree
//   EXPECT_EQ(runUnprivileged([&] { return fs.listDirectory(dir, &e) == 5 ? 0 : 1; }), 0);
//
// The child shares the parent's memory image as of the fork: it may use whatever the
// parent set up, and its own changes to memory are lost. It must not wait on threads of
// the parent (they do not exist in the child). Its result is its exit code.

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qor::testing {

constexpr uid_t kUnprivilegedId = 65534;

// Whether the process can take another uid at all (it runs as root).
inline bool canRunUnprivileged() { return ::geteuid() == 0; }

// The body's result as the child's exit code (0..255); -1 when the child could not
// drop its privileges, died or could not be started.
inline int runUnprivileged(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0 ||
            ::getuid() == 0) {
            ::_exit(255);
        }
        // A process that changed its uid is not dumpable, and its /proc/self belongs to
        // root: sanitizer runtimes read it.
        (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        ::_exit(body() & 0xff);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

// Hands the tree at `path` to the unprivileged account and makes every folder above it
// searchable, so the child can work there as the tree's owner.
inline void shareWithOthers(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    (void)::chown(path.c_str(), kUnprivilegedId, kUnprivilegedId);
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        (void)::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId);
    }
    for (fs::path p = fs::path(path).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
    }
}

}  // namespace qor::testing
