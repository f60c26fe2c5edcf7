#pragma once
// Special folders of the current user and the per-user namespace folder that holds the
// named objects (mutexes, shared memory, local-server sockets) of a logon session.
//
// Paths are absolute, without a trailing "/", and are not created (except the namespace
// folder). Environment values that are empty or not absolute are ignored, as the XDG
// base directory rules say. Every function reads the environment on each call (nothing
// is cached), so tests that move HOME and the XDG folders see their own values.

#include <string>

namespace qor {

enum class SpecialFolder {
    RoamingAppData,  // $XDG_DATA_HOME, else $HOME/.local/share
    LocalAppData,    // the same folder: Linux has no roaming profile
    Temp,            // $TMPDIR, else /tmp
    Profile,         // $HOME, else the password database's home directory
    Desktop,         // XDG_DESKTOP_DIR of user-dirs.dirs, else $HOME/Desktop
    Documents,       // XDG_DOCUMENTS_DIR of user-dirs.dirs, else $HOME/Documents
    Program,         // the folder of the running program (/proc/self/exe)
};

// The folder's path; empty when it cannot be determined (no home directory, no
// program path).
std::string specialFolder(SpecialFolder which);
std::u16string specialFolderU16(SpecialFolder which);

// Full path of the running program; empty when /proc/self/exe cannot be read.
std::string programPath();
std::u16string programPathU16();

// Full path of the loaded file (program or shared library) that holds `address`, e.g.
// the address of a function of the library asking; empty when no loaded file holds it.
std::string modulePath(const void* address);
std::u16string modulePathU16(const void* address);
// The folder of that file; empty when unknown.
std::string moduleFolder(const void* address);
std::u16string moduleFolderU16(const void* address);

// The per-user namespace folder: $XDG_RUNTIME_DIR/qorwork when XDG_RUNTIME_DIR is set,
// else /tmp/qorwork-<uid>. Created with mode 0700 when missing. Returns 0 and stores the
// path, or an errno value and leaves `path` empty:
//   EPERM  - the folder is owned by another user, or group or others have any access;
//   ELOOP  - the path is a symbolic link;
//   ENOTDIR - it exists and is not a folder;
//   other  - the errno of mkdir/open/fstat.
[[nodiscard]] int namespaceFolder(std::string& path);

// Why namespaceFolder() answered `error`, for a person: the folder's path and what is
// wrong with it (whose it is, its mode, a link, not a folder, or the system's error text).
std::string namespaceFolderProblem(int error);

}  // namespace qor
