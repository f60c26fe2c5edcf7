/*
 * Edits two per-user desktop files under the configuration directory: the autostart entry, written
 * whole, and the GTK bookmarks, read as lines, changed and written back. Both writes go through
 * writeAtomically, so a failed write leaves the previous file in place. A bookmark line is an
 * encoded URI, a blank and a label; adding looks for the URI, removing and finding go by the
 * label.
 */
#include "qorwork/src/common/kdesktopentries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QUrl>

namespace {

QString configHome() {
    // An unset, empty or relative value is not an absolute path and falls back to ~/.config.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    return QDir::isAbsolutePath(xdg) ? xdg : QDir::homePath() + QStringLiteral("/.config");
}

bool writeAtomically(const QString& path, const QByteArray& bytes) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    // A failed or short write stops before commit(), and QSaveFile then discards its temporary
    // file.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

QStringList readLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The label of a bookmarks line: the text after the URI's blank.
QString labelOf(const QString& line) {
    const int blank = line.indexOf(QLatin1Char(' '));
    return blank < 0 ? QString() : line.mid(blank + 1);
}

bool writeLines(const QString& path, const QStringList& lines) {
    QString text = lines.join(QLatin1Char('\n'));
    if (!lines.isEmpty()) text += QLatin1Char('\n');
    return writeAtomically(path, text.toUtf8());
}

// One line of a desktop entry's value: line breaks cannot be part of it.
QString entryValue(QString text) {
    return text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
}

}  // namespace

namespace KDesktopEntries {

QString AutostartEntryPath() { return configHome() + QStringLiteral("/autostart/qorwork.desktop"); }

QString BookmarksPath() { return configHome() + QStringLiteral("/gtk-3.0/bookmarks"); }

// Two layers of escaping, in this order: /opt/a$b becomes "/opt/a\$b" by the Exec quoting and
// "/opt/a\\$b" in the file. A backslash in the path therefore ends up as four.
QString ExecArgument(const QString& program) {
    QString quoted;
    for (QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        if (c == QLatin1Char('%')) quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // The entry format's own escapes come on top of the Exec quoting.
    QString escaped;
    for (QChar c : quoted) {
        if (c == QLatin1Char('\\')) escaped += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n')) escaped += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t')) escaped += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r')) escaped += QStringLiteral("\\r");
        else escaped += c;
    }
    return escaped;
}

bool WriteAutostartEntry(const QString& program, const QString& name) {
    // Both values go into one arg() call, which replaces in a single pass; with chained calls a
    // "%2" inside the name would be taken for the second marker.
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=%1\n"
                             "Exec=%2 -autorun\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(entryValue(name), ExecArgument(program));
    return writeAtomically(AutostartEntryPath(), text.toUtf8());
}

bool RemoveAutostartEntry() {
    // remove() also returns false when there was no file, so the result is read from whether the
    // file still exists.
    QFile::remove(AutostartEntryPath());
    return !QFileInfo::exists(AutostartEntryPath());
}

bool AddBookmark(const QString& folder, const QString& label) {
    if (!QDir::isAbsolutePath(folder)) return false;
    // cleanPath drops a trailing slash, so "/home/u/Sync/" and "/home/u/Sync" give the same URI.
    const QString uri = QString::fromLatin1(QUrl::fromLocalFile(QDir::cleanPath(folder)).toEncoded());
    QStringList lines = readLines(BookmarksPath());
    for (const QString& line : lines) {
        // The added blank keeps ".../Sync" from matching a line for ".../Sync2". A folder already
        // listed counts as success and keeps its present label.
        if (line == uri || line.startsWith(uri + QLatin1Char(' '))) return true;
    }
    lines << uri + QLatin1Char(' ') + entryValue(label);
    return writeLines(BookmarksPath(), lines);
}

bool RemoveBookmark(const QString& label) {
    QStringList lines = readLines(BookmarksPath());
    const int before = lines.size();
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const QString& l) { return labelOf(l) == label; }),
                lines.end());
    // When no line matched, the file is not rewritten and the call succeeds.
    return lines.size() == before || writeLines(BookmarksPath(), lines);
}

bool HasBookmark(const QString& label) {
    for (const QString& line : readLines(BookmarksPath())) {
        if (labelOf(line) == label) return true;
    }
    return false;
}

}  // namespace KDesktopEntries
