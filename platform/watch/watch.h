#pragma once
// DirectoryWatch: change notification for a whole folder tree, in the shape the engine's
// watcher expects of a directory-change reader.
//
// Every folder below the root is watched (inotify). Each read() returns one batch of
// change records in the order they happened:
//   - Added / Removed for an entry created in or deleted from a watched folder, and for
//     an entry moved into or out of the tree;
//   - Modified for an entry whose contents, size, times or other attributes changed,
//     and for a folder below the root whose list of entries changed (after the record
//     of that entry);
//   - RenamedOld immediately followed by RenamedNew for a rename or a move inside the
//     tree, also between folders.
// A folder created inside the tree is watched at once and then scanned: every entry
// already inside it is reported as Added (so files written before its watch existed are
// not missed; a file may then be reported twice); so is one renamed before its creation
// was read, under its new name. A folder moved in from outside is watched as a whole
// but only the folder itself is reported. Repeated identical records in a row are
// reported once.
//
// Paths are relative to the root, joined with "/", in the bytes the file system holds.
// Symbolic links are reported but never followed.
//
// Thread safety: wake() may be called from any thread at any time during the object's
// life; open, read and close must not run concurrently with each other.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qor {

enum class ChangeAction : uint32_t {
    Added = 1,
    Removed = 2,
    Modified = 3,
    RenamedOld = 4,
    RenamedNew = 5,
};

struct ChangeRecord {
    ChangeAction action = ChangeAction::Added;
    std::string path;
};

class DirectoryWatch {
public:
    DirectoryWatch();
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Starts watching the existing folder `root` and everything below it; closes an
    // earlier watch and forgets earlier wake-ups. Returns 0 or an errno (ENOENT,
    // ENOTDIR, EMFILE, ENOSPC, ...). Subfolders that cannot be watched are skipped.
    [[nodiscard]] int open(const std::string& root);
    // Blocks until changes arrive, wake() is called, or reading fails; the first change
    // waits a moment (20 ms) for those that follow it, so a burst comes as one batch.
    // Returns:
    //   0         - `out` holds the batch; an EMPTY batch means the kernel's queue
    //               overflowed and changes were lost (watches are renewed meanwhile);
    //   ECANCELED - woken by wake() (the wake-up is consumed), `out` empty;
    //   ENOENT    - the root was removed (after the batch that reported it), so
    //               nothing more can be seen;
    //   EBADF     - not open; other errno values on failure.
    [[nodiscard]] int read(std::vector<ChangeRecord>& out);
    // Makes a blocked read return ECANCELED, or the next read when none is blocked.
    void wake();
    void close();
    bool isOpen() const { return inotifyFd_ >= 0; }

private:
    struct Batch;
    // Watches the folder and every folder below it; with `report`, reports every entry
    // found inside as Added. Returns 0 or the errno of watching the folder itself.
    [[nodiscard]] int watchTree(const std::string& relative, Batch* report);
    void forgetTree(const std::string& relative);
    // Reports a move's old name that has no new name as Removed.
    void settlePendingMove(Batch& batch);
    // Moves the watched folder `from` and those below it to `to`; false when `from`
    // itself was not watched.
    bool renameTree(const std::string& from, const std::string& to);
    // Turns the events in buf[0, length) into records; returns false on overflow.
    bool parseEvents(const char* buf, size_t length, Batch& batch);
    // Waits at most timeoutMs (-1: no limit) for events and reads them into buffer_.
    // 0 with *length set, ETIMEDOUT, ECANCELED (only when `wakeable`) or an errno.
    [[nodiscard]] int readEvents(size_t* length, int timeoutMs, bool wakeable);

    std::string root_;
    std::vector<char> buffer_;
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    bool rootGone_ = false;
    std::unordered_map<int, std::string> folders_;  // watch descriptor -> relative path
};

}  // namespace qor
