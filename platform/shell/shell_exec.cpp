/*
 * Opens URLs, folders and files by starting another program detached from the caller. A URL's
 * scheme is first looked up under ClassesRoot in the registry; without a registered command, web
 * and mail schemes go to xdg-open and others are refused. Folders and files go to xdg-open after
 * checks on their path and type. The program is started by a double fork, and a pipe carries the
 * outcome back. The open functions return 0 or an errno value.
 */
#include "platform/shell/shell_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace qor {

pid_t startDetachedProcess(const std::string& program, const std::vector<std::string>& args,
                           int* error) {
    auto fail = [error](int err) {
        if (error) *error = err;
        return pid_t(-1);
    };
    // Everything the children need is prepared here: after fork only async-signal-safe
    // calls run.
    std::vector<std::string> strings;
    strings.reserve(args.size() + 1);
    strings.push_back(program);
    strings.insert(strings.end(), args.begin(), args.end());
    // Holds pointers into strings, which must therefore be complete by now and stay unchanged
    // until the fork.
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return fail(errno);
    int report[2];
    // Close-on-exec turns a successful exec into an end of file for the parent's read, while a
    // failed one sends its errno first.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(devNull);
        return fail(err);
    }
    sigset_t none;
    sigemptyset(&none);
    // Each record is {kind, value}: kind 1 the started pid, kind 2 the exec errno.
    const pid_t child = ::fork();
    if (child == 0) {
        // The process in the middle exits at once, so the started program gets a new parent and
        // the caller never has to reap it.
        const pid_t started = ::fork();
        if (started != 0) {
            // This record and the one for a failed exec come from different processes and may
            // arrive in either order, hence the kind in front.
            const int32_t record[2] = {1, started};
            (void)!::write(report[1], record, sizeof record);
            ::_exit(started > 0 ? 0 : 1);
        }
        ::setsid();
        // Ignored signals and the blocked mask survive an exec, so both are reset for the new
        // program. Failures for signals that cannot be changed, such as SIGKILL, do not matter.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        // dup2 onto itself keeps the close-on-exec flag: /dev/null may have been opened
        // as one of 0..2 when the caller's own stream was closed.
        for (int fd = 0; fd <= 2; ++fd) ::fcntl(fd, F_SETFD, 0);
        ::execv(argv[0], argv.data());
        const int32_t record[2] = {2, errno};
        (void)!::write(report[1], record, sizeof record);
        ::_exit(127);
    }
    // Saved at once, since the close calls below may change errno.
    const int forkError = errno;
    ::close(report[1]);
    ::close(devNull);
    pid_t started = -1;
    int execError = 0;
    int32_t record[2];
    // Runs until each write end is closed, which is why the parent closed its own copy above.
    // Records are eight bytes, well below PIPE_BUF, so two writers cannot mix theirs.
    while (child > 0) {
        const ssize_t n = ::read(report[0], record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        if (n != sizeof record) break;
        if (record[0] == 1) started = record[1];
        else execError = record[1];
    }
    ::close(report[0]);
    if (child < 0) return fail(forkError);
    // Reaps the process in the middle, so that it does not stay as a zombie.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Checked before the pid: after a failed exec a valid pid was reported too, but that process
    // is ending with 127.
    if (execError != 0) return fail(execError);
    // Either the second fork failed and reported -1, or no pid arrived. Its errno is not passed
    // on, so EAGAIN stands for it.
    if (started <= 0) return fail(EAGAIN);
    return started;
}

std::string findProgram(const std::string& name) {
    if (name.empty()) return {};
    // Returned without a test, so a wrong path shows only when exec fails.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const size_t end = folders.find(':');
        std::string folder(folders.substr(0, end));
        // An empty entry in PATH, as between the colons of "/bin::/usr/bin", means the current
        // folder.
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + name;
        struct stat st {};
        // The type is tested as well because a folder can also pass the X_OK check.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string_view::npos) return {};
        folders.remove_prefix(end + 1);
    }
}

namespace {

// Quotes group blanks and are dropped: "/opt/my app/run" -u in a line gives two arguments, the
// first with its blank. An empty pair of quotes gives an empty argument, since the quote itself
// sets inArg. A backslash has no special meaning.
std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::string current;
    bool inArg = false;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArg) args.push_back(std::move(current));
            // A moved-from string has no specified content, so it is cleared before the next
            // argument.
            current.clear();
            inArg = false;
        } else {
            current += c;
            inArg = true;
        }
    }
    if (inArg) args.push_back(std::move(current));
    return args;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    // The search goes on behind the inserted text, so a URL that itself contains %1 is not
    // expanded again.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// The scheme of an absolute URL ("vantrel" of "vantrel://..."): letters, digits, "+", "-"
// and ".", beginning with a letter, followed by ":". Empty for anything else.
std::string_view urlScheme(std::string_view target) {
    const size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (size_t i = 0; i < colon; ++i) {
        const char c = target[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other)) return {};
    }
    return target.substr(0, colon);
}

}  // namespace

std::vector<std::string> urlProtocolCommand(std::string_view scheme, std::string_view url) {
    if (scheme.empty()) return {};
    const std::string key(scheme);
    reg::Value marker;
    std::string line;
    // The marker only has to exist; its content is not used. The command line is the unnamed value
    // of the command key.
    if (reg::getValue(reg::Hive::ClassesRoot, u16(key), u"URL Protocol", &marker) != reg::kErrorSuccess ||
        reg::getString(reg::Hive::ClassesRoot, key + "\\shell\\open\\command", "", &line) !=
            reg::kErrorSuccess) {
        return {};
    }
    // Split before the URL goes in, so blanks or quotes in the URL cannot add arguments.
    std::vector<std::string> args = splitCommandLine(line);
    for (std::string& arg : args) replaceAll(arg, "%1", url);
    return args;
}

namespace {

// The schemes xdg-open is trusted with. Anything else (a file, a launcher, an unknown
// scheme) could make it run a program.
bool isWebOrMailScheme(std::string_view scheme) {
    std::string lower(scheme);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "http" || lower == "https" || lower == "mailto";
}

}  // namespace

int shellOpen(std::u16string_view target) {
    if (target.empty()) return EINVAL;
    const std::string text = u8(target);
    // A view into text, which must outlive it.
    const std::string_view scheme = urlScheme(text);
    std::vector<std::string> command = urlProtocolCommand(scheme, text);
    if (command.empty()) {
        // A target without a scheme ends here too, so a plain path gives ENOENT.
        if (!isWebOrMailScheme(scheme)) return ENOENT;
        command = {"xdg-open", text};
    }
    const std::string program = findProgram(command.front());
    if (program.empty()) return ENOENT;
    // startDetachedProcess puts the program in front of the arguments itself.
    command.erase(command.begin());
    int error = 0;
    return startDetachedProcess(program, command, &error) > 0 ? 0 : error;
}

namespace {

int xdgOpen(const std::string& path) {
    const std::string program = findProgram("xdg-open");
    if (program.empty()) return ENOENT;
    int error = 0;
    return startDetachedProcess(program, {path}, &error) > 0 ? 0 : error;
}

}  // namespace

int shellOpenFolder(std::string_view folder) {
    // An absolute path also cannot be mistaken for an option by xdg-open.
    if (folder.empty() || folder.front() != '/') return EINVAL;
    const std::string path(folder);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
    return xdgOpen(path);
}

int shellOpenFile(std::string_view path) {
    if (path.empty() || path.front() != '/') return EINVAL;
    const std::string file(path);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ENOENT;
    const std::string launcher = ".desktop";
    // The size test comes first so that the pointer cannot fall before the start of the name. Case
    // is ignored, so .DESKTOP counts too.
    const bool isLauncher = file.size() >= launcher.size() &&
                            ::strcasecmp(file.c_str() + file.size() - launcher.size(), launcher.c_str()) == 0;
    // An execute bit for owner, group or others is enough to refuse the file.
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) || isLauncher) return EACCES;
    return xdgOpen(file);
}

}  // namespace qor
