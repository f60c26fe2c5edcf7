/*
 * Finds user, program and module folders from the environment, the password database,
 * user-dirs.dirs and /proc, and prepares a runtime folder private to the user. The lookups report
 * failure as an empty string, which the helpers pass along rather than building a path on it. The
 * UTF-16 variants convert the result of their narrow counterparts. namespaceFolder returns errno
 * values instead, and namespaceFolderProblem turns such a value into a message by looking at the
 * folder again.
 */
#include "platform/folders/folders.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/text/text.h"

namespace qor {
namespace {

// An unset, empty or relative value gives an empty string, so callers treat all three as not set.
std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::string();
    return value;
}

// "/home/u//" becomes "/home/u", while "/" itself is kept.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "/usr/bin" gives "/usr", "/usr" gives "/", and a path without a slash gives an empty string.
std::string parentFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// HOME wins; the password entry of the effective user is the fallback. That entry's strings live
// in buffer, so pw_dir is copied before buffer goes out of scope.
std::string homeFolder() {
    std::string home = absoluteEnv("HOME");
    if (home.empty()) {
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
    }
    return withoutTrailingSlash(home);
}

std::string configFolder(const std::string& home) {
    const std::string config = absoluteEnv("XDG_CONFIG_HOME");
    if (!config.empty()) return withoutTrailingSlash(config);
    return home.empty() ? std::string() : home + "/.config";
}

// Reads one entry of user-dirs.dirs: lines of the form XDG_DESKTOP_DIR="$HOME/Desktop"
// whose value is either absolute or starts with $HOME.
std::string userDir(const std::string& home, const std::string& key) {
    const std::string config = configFolder(home);
    if (config.empty()) return std::string();
    std::ifstream file(config + "/user-dirs.dirs");
    std::string line;
    std::string result;
    while (std::getline(file, line)) {
        size_t pos = line.find_first_not_of(" \t");
        if (pos == std::string::npos || line.compare(pos, key.size(), key) != 0) continue;
        pos += key.size();
        // The key was matched only as a prefix, so this rejects longer names as well as spaces
        // around the equals sign.
        if (line.compare(pos, 2, "=\"") != 0) continue;
        pos += 2;
        std::string value;
        bool closed = false;
        for (size_t i = pos; i < line.size() && !closed; ++i) {
            if (line[i] == '"') {
                closed = true;
            } else {
                // A backslash makes the next character literal, so an escaped quote joins the
                // value instead of closing it.
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                value += line[i];
            }
        }
        if (!closed) continue;
        // With home "/home/u", "$HOME/Desktop" becomes "/home/u/Desktop". "$HOMEX/a" is not
        // expanded and then fails the absolute path check below.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty()) continue;
            value = home + value.substr(5);
        }
        if (value.empty() || value[0] != '/') continue;
        result = withoutTrailingSlash(value);  // the last valid line wins
    }
    return result;
}

// The first object the dynamic linker lists is the main program.
bool inMainProgram(const void* address) {
    struct Query {
        uintptr_t address;
        bool found;
    } query{reinterpret_cast<uintptr_t>(address), false};
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* q = static_cast<Query*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                // Segment addresses are relative to the load address. Loaded at 0x5000, a segment
                // with p_vaddr 0x1000 and p_memsz 0x200 covers 0x6000 up to but not including
                // 0x6200.
                const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && q->address >= start && q->address < start + segment.p_memsz) {
                    q->found = true;
                }
            }
            // A nonzero result stops the walk after the first object, so shared libraries are not
            // examined.
            return 1;
        },
        &query);
    return query.found;
}

std::string homeChild(const std::string& home, const char* child) {
    return home.empty() ? std::string() : home + child;
}

}  // namespace

// Environment or configuration values come first, then a default under the home folder, or /tmp
// for Temp. No folder is created or checked for existence here.
std::string specialFolder(SpecialFolder which) {
    switch (which) {
    case SpecialFolder::RoamingAppData:
    case SpecialFolder::LocalAppData: {
        const std::string data = absoluteEnv("XDG_DATA_HOME");
        return data.empty() ? homeChild(homeFolder(), "/.local/share") : withoutTrailingSlash(data);
    }
    case SpecialFolder::Temp: {
        const std::string tmp = absoluteEnv("TMPDIR");
        return tmp.empty() ? std::string("/tmp") : withoutTrailingSlash(tmp);
    }
    case SpecialFolder::Profile:
        return homeFolder();
    case SpecialFolder::Desktop:
    case SpecialFolder::Documents: {
        const bool desktop = which == SpecialFolder::Desktop;
        const std::string home = homeFolder();
        // An empty result covers a missing file, a missing key and an unusable value alike, and
        // leads to the default name under home.
        const std::string fromConfig = userDir(home, desktop ? "XDG_DESKTOP_DIR" : "XDG_DOCUMENTS_DIR");
        if (!fromConfig.empty()) return fromConfig;
        return homeChild(home, desktop ? "/Desktop" : "/Documents");
    }
    case SpecialFolder::Program:
        return parentFolder(programPath());
    }
    return std::string();
}

std::u16string specialFolderU16(SpecialFolder which) { return u16(specialFolder(which)); }

std::string programPath() {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long target without an error and adds no terminator. A result that fills the
    // buffer may therefore be incomplete and is rejected.
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::string();
    return std::string(buffer.data(), static_cast<size_t>(length));
}

std::u16string programPathU16() { return u16(programPath()); }

// Gives the path of the program or library whose mapping contains address, or an empty string when
// the address is null or belongs to no loaded object.
std::string modulePath(const void* address) {
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname || !info.dli_fname[0]) {
        return std::string();
    }
    // The main program is reported by the name it was started with; /proc/self/exe
    // is its real path.
    if (inMainProgram(address)) return programPath();
    if (info.dli_fname[0] == '/') return info.dli_fname;
    char resolved[PATH_MAX];
    // A relative name is resolved against the working directory at the time of this call, not the
    // one at load time.
    return ::realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string();
}

std::u16string modulePathU16(const void* address) { return u16(modulePath(address)); }

std::string moduleFolder(const void* address) { return parentFolder(modulePath(address)); }

std::u16string moduleFolderU16(const void* address) { return u16(moduleFolder(address)); }

namespace {

// For user 1000 this is /tmp/qorwork-1000 without XDG_RUNTIME_DIR, and /run/user/1000/qorwork when
// that is /run/user/1000.
std::string namespaceFolderPath() {
    const std::string runtime = absoluteEnv("XDG_RUNTIME_DIR");
    return runtime.empty() ? "/tmp/qorwork-" + std::to_string(::geteuid()) : withoutTrailingSlash(runtime) + "/qorwork";
}

}  // namespace

// Returns 0 with path set, or an errno value with path empty. An existing folder is accepted only
// if it belongs to the effective user and gives no access to group or others.
int namespaceFolder(std::string& path) {
    path.clear();
    const std::string folder = namespaceFolderPath();
    const bool created = ::mkdir(folder.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return errno;
    // The owner and mode checks below use this descriptor, so they concern the folder opened here
    // even if the name is changed meanwhile. O_NOFOLLOW refuses a symbolic link as the last
    // component.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        // With O_DIRECTORY a symbolic link can also be reported as ENOTDIR, so lstat tells a link
        // from a plain file.
        if (errno == ENOTDIR && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
        return errno;
    }
    struct stat st {};
    int result = 0;
    if (::fstat(fd, &st) != 0) {
        result = errno;
    } else if (st.st_uid != ::geteuid()) {
        result = EPERM;
    } else if (created && ::fchmod(fd, 0700) != 0) {  // the umask may have narrowed it
        result = errno;
    } else if (!created && (st.st_mode & 077) != 0) {
        // Any group or other bit is refused rather than repaired: 0750 & 077 leaves 050, while
        // 0700 leaves 0.
        result = EPERM;
    }
    ::close(fd);
    if (result == 0) path = folder;
    return result;
}

// Expects a result of namespaceFolder.
std::string namespaceFolderProblem(int error) {
    const std::string folder = "the runtime folder " + namespaceFolderPath();
    struct stat st {};
    switch (error) {
    case 0:
        return folder + " is usable";
    case ELOOP:
        return folder + " is a symbolic link";
    case ENOTDIR:
        return folder + " is not a folder";
    case EPERM:
        // EPERM stands for a wrong owner or a wrong mode, so the folder is inspected again to tell
        // which. If neither shows any more, the general message is used.
        if (::lstat(namespaceFolderPath().c_str(), &st) != 0) break;
        if (st.st_uid != ::geteuid()) {
            return folder + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
                   std::to_string(::geteuid()) + ")";
        }
        if ((st.st_mode & 077) != 0) {
            char mode[8];
            // Prints four octal digits, including the set-id and sticky bits: a folder open for
            // reading to others shows as 0755.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return folder + " has mode " + mode + "; it must be private to its user (0700)";
        }
        break;
    default:
        break;
    }
    return folder + " cannot be used: " + std::strerror(error);
}

}  // namespace qor
