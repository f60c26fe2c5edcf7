#pragma once
// Starting programs and opening documents and URLs: the stand-in for ShellExecuteW.
// Nothing here runs a shell: every argument reaches the program exactly as given, so
// quotes, blanks and other characters in names cannot change what runs.
//
// Thread safety: the functions may be called from any thread.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qor {

// Starts `program` (a path to an executable) with `args` as a process of its own: a new
// session, not our child (it outlives us and leaves no zombie), default signal
// handling, standard streams on /dev/null and none of our other descriptors. Returns
// its pid, or -1 when it cannot be started (exec failures included), with the errno
// value in *error when given.
pid_t startDetachedProcess(const std::string& program, const std::vector<std::string>& args,
                           int* error = nullptr);

// The full path of `name` found in the folders of $PATH (an executable regular file),
// or empty. A name holding "/" is returned as it is.
std::string findProgram(const std::string& name);

// The handler command of a URL scheme registered in HKCR: key <scheme> holding the
// value "URL Protocol", with its command line as the default value of
// <scheme>\shell\open\command. The command line is split into arguments (blanks
// separate them, double quotes group, a quote cannot be escaped) and every "%1" inside
// an argument is replaced by `url`. Empty when the scheme is not registered.
std::vector<std::string> urlProtocolCommand(std::string_view scheme, std::string_view url);

// ShellExecuteW with the verb "open" for a URL: a URL whose scheme is registered
// (urlProtocolCommand) starts that command; an http, https or mailto URL is handed to
// `xdg-open` as its one argument; nothing else is opened. Returns 0 when the handler
// started, else an errno value (ENOENT when there is no handler to start, EINVAL for
// an empty target).
[[nodiscard]] int shellOpen(std::u16string_view target);

// Shows a local folder in the file manager: `xdg-open` with the folder's absolute path
// (a file "://" form is never built). Only an existing directory is handed on, since
// xdg-open runs a program or launcher file it is given. Returns 0 when the handler
// started, ENOTDIR when the path is not a directory (or does not exist), EINVAL for a
// relative or empty path, ENOENT without xdg-open.
[[nodiscard]] int shellOpenFolder(std::string_view folder);

// Opens a downloaded document with the desktop's handler (`xdg-open`, the absolute path
// as its one argument). Only a regular file that nobody may execute and that is not a
// launcher (".desktop") is handed on, so a document is opened, never run. 0 when the
// handler started; EINVAL for a relative path, EACCES for an executable or a launcher,
// ENOENT when it is missing or not a regular file or there is no handler.
[[nodiscard]] int shellOpenFile(std::string_view path);

}  // namespace qor
