#include "platform/watch/watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace qor {

namespace {

constexpr uint32_t kEventMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR |
    IN_EXCL_UNLINK;
constexpr size_t kBufferSize = 0x40000;
// How long a move's old name waits for its new name when it ends a batch: the kernel
// queues the two together, so only a batch cut between them needs this.
constexpr int kPairWaitMs = 50;
// How long the first change of a batch waits for the rest before they are read: a burst
// (a sync writing many files) then takes a few large reads, not a wake-up per change.
constexpr int kGatherMs = 20;

std::string joinRelative(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

bool isUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path[folder.size()] == '/' &&
           path.compare(0, folder.size(), folder) == 0;
}

}  // namespace

struct DirectoryWatch::Batch {
    struct PendingMove {
        uint32_t cookie;
        std::string path;
        std::string folder;
        bool isDir;
    };

    explicit Batch(std::vector<ChangeRecord>& out) : records(out) {}

    void push(ChangeAction action, const std::string& path) {
        if (!records.empty() && records.back().action == action && records.back().path == path) {
            return;
        }
        records.push_back({action, path});
        if (action == ChangeAction::Modified) {
            modified.insert(path);
        } else {
            modified.erase(path);
        }
    }
    // A folder below the root whose entries changed. Once per batch while nothing else
    // happens to the folder itself: a burst of files written into one folder says no
    // more with a "modified" for each of them.
    void folderChanged(const std::string& folder) {
        if (!folder.empty() && modified.count(folder) == 0) push(ChangeAction::Modified, folder);
    }

    std::vector<ChangeRecord>& records;
    std::optional<PendingMove> pendingMove;
    std::unordered_set<std::string> modified;  // paths whose last record in the batch is Modified
};

DirectoryWatch::DirectoryWatch() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

DirectoryWatch::~DirectoryWatch() {
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

int DirectoryWatch::open(const std::string& root) {
    close();
    if (wakeFd_ < 0) return EMFILE;
    uint64_t stale;
    while (::read(wakeFd_, &stale, sizeof stale) > 0) {
    }
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) return errno;
    root_ = root;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    buffer_.resize(kBufferSize);
    const int err = watchTree("", nullptr);
    if (err != 0) close();
    return err;
}

void DirectoryWatch::close() {
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    inotifyFd_ = -1;
    rootGone_ = false;
    folders_.clear();
    root_.clear();
}

void DirectoryWatch::wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    ssize_t written = ::write(wakeFd_, &one, sizeof one);
    (void)written;  // a full counter is already a pending wake-up
}

int DirectoryWatch::watchTree(const std::string& relative, Batch* report) {
    const std::string full = relative.empty() ? root_ : root_ + "/" + relative;
    // The root may be reached through a link; folders below it never are.
    const uint32_t mask = relative.empty() ? kEventMask : kEventMask | IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(inotifyFd_, full.c_str(), mask);
    if (wd < 0) return errno;
    folders_[wd] = relative;

    // Names first, so that deep trees do not hold one open folder per level.
    std::vector<std::pair<std::string, bool>> entries;
    if (DIR* dir = ::opendir(full.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                const std::string child = full + "/" + entry->d_name;
                isDir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            entries.emplace_back(joinRelative(relative, entry->d_name), isDir);
        }
        ::closedir(dir);
    }
    // A subfolder that cannot be watched is skipped, as open() promises.
    for (const auto& [child, isDir] : entries) {
        if (report) report->push(ChangeAction::Added, child);
        if (isDir) (void)watchTree(child, report);
    }
    return 0;
}

void DirectoryWatch::forgetTree(const std::string& relative) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (it->second == relative || isUnder(it->second, relative)) {
            ::inotify_rm_watch(inotifyFd_, it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

bool DirectoryWatch::renameTree(const std::string& from, const std::string& to) {
    bool watched = false;
    for (auto& [wd, path] : folders_) {
        watched = watched || path == from;
        if (path == from || isUnder(path, from)) path = to + path.substr(from.size());
    }
    return watched;
}

void DirectoryWatch::settlePendingMove(Batch& batch) {
    if (!batch.pendingMove) return;
    const Batch::PendingMove move = std::move(*batch.pendingMove);
    batch.pendingMove.reset();
    if (move.isDir) forgetTree(move.path);
    batch.push(ChangeAction::Removed, move.path);
    batch.folderChanged(move.folder);
}

int DirectoryWatch::readEvents(size_t* length, int timeoutMs, bool wakeable) {
    bool gathered = !wakeable;  // only a batch's first read waits; wake() still ends it at once
    for (;;) {
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, wakeable ? 2 : 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready == 0) return ETIMEDOUT;
        if (wakeable && (fds[1].revents & POLLIN)) {
            uint64_t count;
            while (::read(wakeFd_, &count, sizeof count) > 0) {
            }
            return ECANCELED;
        }
        if (!gathered) {
            gathered = true;
            pollfd wake{wakeFd_, POLLIN, 0};
            if (::poll(&wake, 1, kGatherMs) > 0) continue;  // woken meanwhile: answered above
        }
        const ssize_t got = ::read(inotifyFd_, buffer_.data(), buffer_.size());
        if (got > 0) {
            *length = static_cast<size_t>(got);
            return 0;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) return errno;
    }
}

bool DirectoryWatch::parseEvents(const char* buf, size_t length, Batch& batch) {
    bool overflow = false;
    for (size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
        inotify_event event;
        std::memcpy(&event, buf + offset, sizeof event);
        const char* name = buf + offset + sizeof event;
        offset += sizeof event + event.len;

        if (event.mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
        }
        if (event.mask & IN_IGNORED) {
            const auto gone = folders_.find(event.wd);
            if (gone != folders_.end()) {
                rootGone_ = rootGone_ || gone->second.empty();
                folders_.erase(gone);
            }
            continue;
        }
        // Settled first: a folder that left the tree must not report its later events.
        const bool completesMove = (event.mask & IN_MOVED_TO) && batch.pendingMove &&
                                   batch.pendingMove->cookie == event.cookie;
        if (!completesMove) settlePendingMove(batch);

        const auto folder = folders_.find(event.wd);
        // Events of a folder about itself come again, with its name, from its parent.
        if (folder == folders_.end() || event.len == 0 || name[0] == '\0') continue;
        const std::string dir = folder->second;
        const std::string path = joinRelative(dir, name);
        const bool isDir = (event.mask & IN_ISDIR) != 0;

        if (event.mask & IN_MOVED_FROM) {
            batch.pendingMove = Batch::PendingMove{event.cookie, path, dir, isDir};
        } else if (completesMove) {
            const Batch::PendingMove move = std::move(*batch.pendingMove);
            batch.pendingMove.reset();
            batch.push(ChangeAction::RenamedOld, move.path);
            batch.push(ChangeAction::RenamedNew, path);
            // A folder renamed before its creation was read was never watched. Here as
            // below, a folder that cannot be watched is skipped, as open() promises.
            if (isDir && !renameTree(move.path, path)) (void)watchTree(path, &batch);
            batch.folderChanged(move.folder);
            batch.folderChanged(dir);
        } else if (event.mask & IN_MOVED_TO) {
            batch.push(ChangeAction::Added, path);
            if (isDir) (void)watchTree(path, nullptr);
            batch.folderChanged(dir);
        } else if (event.mask & IN_CREATE) {
            batch.push(ChangeAction::Added, path);
            if (isDir) (void)watchTree(path, &batch);
            batch.folderChanged(dir);
        } else if (event.mask & IN_DELETE) {
            batch.push(ChangeAction::Removed, path);
            batch.folderChanged(dir);
        } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
            batch.push(ChangeAction::Modified, path);
        }
    }
    if (overflow) settlePendingMove(batch);
    return !overflow;
}

int DirectoryWatch::read(std::vector<ChangeRecord>& out) {
    out.clear();
    if (inotifyFd_ < 0) return EBADF;
    if (rootGone_) return ENOENT;
    Batch batch(out);
    bool complete = true;
    // A read whose events make no record (a removed folder's own events, which come
    // before its parent reports it) is no batch: an empty one means lost changes.
    while (complete && out.empty() && !batch.pendingMove) {
        if (rootGone_) return ENOENT;
        size_t length = 0;
        int err = readEvents(&length, -1, true);
        if (err != 0) return err;
        complete = parseEvents(buffer_.data(), length, batch);
        while (complete && batch.pendingMove) {
            err = readEvents(&length, kPairWaitMs, false);
            if (err != 0) break;
            complete = parseEvents(buffer_.data(), length, batch);
        }
        if (complete) settlePendingMove(batch);
    }
    if (!complete) {
        // Lost events may have created, renamed or moved out folders: watch what the tree
        // holds now (a folder keeps its descriptor) and drop the watches left outside it.
        out.clear();
        std::unordered_map<int, std::string> before;
        before.swap(folders_);
        rootGone_ = watchTree("", nullptr) != 0;
        for (const auto& [wd, path] : before) {
            if (folders_.count(wd) == 0) ::inotify_rm_watch(inotifyFd_, wd);
        }
    }
    return 0;
}

}  // namespace qor
