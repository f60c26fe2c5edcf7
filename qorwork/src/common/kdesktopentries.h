#pragma once
// KDesktopEntries: the desktop's own files that make the client's registry entries
// effective. Auto-run: an XDG autostart entry ("qorwork.desktop" in
// $XDG_CONFIG_HOME/autostart) that starts the client with the auto-run switch. The
// computer-folder entry: a file-manager bookmark of the sync folder in the GTK
// bookmarks file ($XDG_CONFIG_HOME/gtk-3.0/bookmarks). $XDG_CONFIG_HOME defaults to
// ~/.config. Files are replaced atomically; other lines of the bookmarks file are kept.
// Qt main thread.

#include <QString>

namespace KDesktopEntries {

QString AutostartEntryPath();
QString BookmarksPath();

// `program` quoted as one argument of a desktop entry's Exec key (quotes, backslashes,
// "$" and "`" escaped inside double quotes, "%" doubled, then the string escapes of
// the entry format applied).
QString ExecArgument(const QString& program);

// Writes the autostart entry that runs `program` with "-autorun"; false when the file
// cannot be written.
bool WriteAutostartEntry(const QString& program, const QString& name);
// Removes the entry; true when none is left.
bool RemoveAutostartEntry();

// Adds "file://<folder> <label>" unless a line for that folder exists; false when the
// file cannot be written or `folder` is not absolute.
bool AddBookmark(const QString& folder, const QString& label);
// Removes every line with `label`; true when none is left.
bool RemoveBookmark(const QString& label);
// Whether a line with `label` exists.
bool HasBookmark(const QString& label);

}  // namespace KDesktopEntries
