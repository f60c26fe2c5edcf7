// qorreg: the registry editor of the command line. Queries, adds, deletes and exports
// keys and values of the per-user registry store.
//
// Output follows the usual registry-editor conventions: `query` prints a blank line, the
// key, and one line per value ("    name    TYPE    data"), then the subkeys; changes
// print "The operation completed successfully.". Every failure prints one "ERROR: ..."
// line on stderr. Exit code: 0 success, 1 failure, 2 malformed command line.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tools/qorreg/value_text.h"

namespace {

using namespace qor;
using reg::Hive;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Returned only by main, before a Tool exists, so a malformed command line never touches the
// store. An unknown root key is found later, in Tool::run, and counts as a failure with code 1.
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage:\n"
    "  qorreg query KEY [/v NAME | /ve] [/s]\n"
    "  qorreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  qorreg delete KEY [/v NAME | /ve] [/f]\n"
    "  qorreg export KEY FILE [/y]\n"
    "\n"
    "KEY     ROOT\\path, ROOT one of HKCU, HKCR, HKLM (or HKEY_CURRENT_USER, ...)\n"
    "/v      the value NAME; /ve the default (unnamed) value\n"
    "/s      query: the key and all its subkeys; add: the REG_MULTI_SZ separator (\\0)\n"
    "/t      REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY\n"
    "/d      the data: text, a decimal or 0x-hex number, or hex bytes (REG_BINARY)\n"
    "/f      no confirmation before replacing or deleting; /y the same for export\n"
    "Exit code: 0 success, 1 failure, 2 malformed command line.\n";

constexpr const char* kDone = "The operation completed successfully.\n";

// Filled by main (command, key, file) and parseSwitches (the rest), then moved into Tool. The
// has... flags tell a switch that was given with an empty text from one that was not given.
struct Options {
    std::string command;
    std::string key;
    std::string file;
    // True with an empty name means /ve, the default value. An add with only /t or /d leaves this
    // false and the name empty, and so writes the default value too.
    bool hasName = false;
    std::string name;
    bool hasType = false;
    std::string type;
    bool hasData = false;
    std::string data;
    // Two characters, a backslash and a zero, as typed on a command line; it is not a NUL byte.
    std::string separator = "\\0";
    bool force = false;
    bool recursive = false;
};

// Hands the code back so that a caller can report and leave in one statement.
int fail(int code, const std::string& message) {
    std::cerr << "ERROR: " << message << "\n";
    return code;
}

// Used for command names and for the answers to questions, so "QUERY" and "Yes" are accepted.
bool equalsFolded(std::string_view a, std::string_view b) {
    return foldAsciiCase(utf8ToUtf16(a)) == foldAsciiCase(utf8ToUtf16(b));
}

// Reads the switches after the positional arguments. Each command accepts its own set.
bool parseSwitches(int argc, char** argv, int first, Options* options, std::string* error) {
    // Returns false at the first problem with the message in *error; options may be partly filled
    // by then and must not be used.
    const std::string& command = options->command;
    const bool isQuery = command == "query", isAdd = command == "add", isDelete = command == "delete";
    std::vector<std::string> seen;
    for (int i = first; i < argc; ++i) {
        std::string flag = argv[i];
        // Only the switch is lowered, and only A to Z. The values that follow are read from argv
        // and keep their case.
        for (char& c : flag) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        for (const std::string& earlier : seen) {
            // Any two switches that begin with /v clash, since both would choose the value: "/v A
            // /ve" is refused just like "/v A /v B".
            if (earlier == flag || (flag.rfind("/v", 0) == 0 && earlier.rfind("/v", 0) == 0)) {
                *error = "Switch " + std::string(argv[i]) + " given twice or together with " + earlier + ".";
                return false;
            }
        }
        seen.push_back(flag);
        // /s takes a value only for add, where it is the separator. For query it stands alone and
        // asks for the subtree.
        const bool takesValue = flag == "/v" || (isAdd && (flag == "/t" || flag == "/d" || flag == "/s"));
        if (takesValue && i + 1 >= argc) {
            *error = "Switch " + std::string(argv[i]) + " needs a value.";
            return false;
        }
        if (flag == "/v" && (isQuery || isAdd || isDelete)) {
            options->hasName = true;
            // The next argument is taken whatever it looks like, so a value may itself start with
            // a slash: "/d /f" stores the text "/f" and does not set force.
            options->name = argv[++i];
        } else if (flag == "/ve" && (isQuery || isAdd || isDelete)) {
            options->hasName = true;
            options->name.clear();
        } else if (flag == "/s" && isQuery) {
            options->recursive = true;
        } else if (flag == "/s" && isAdd) {
            options->separator = argv[++i];
        } else if (flag == "/t" && isAdd) {
            options->hasType = true;
            options->type = argv[++i];
        } else if (flag == "/d" && isAdd) {
            options->hasData = true;
            options->data = argv[++i];
        } else if ((flag == "/f" && (isAdd || isDelete)) || (flag == "/y" && command == "export")) {
            options->force = true;
        } else {
            *error = "Unknown switch " + std::string(argv[i]) + " for " + command + ".";
            return false;
        }
    }
    return true;
}

// Proceeds when /f (/y) was given, or when a person at a terminal answers yes.
bool confirmed(const Options& options, const std::string& question) {
    // The switch settles it before the terminal is looked at, so scripts can go ahead without
    // input.
    if (options.force) return true;
    // Without a terminal nobody can answer, so the result is no, and piped input is never taken as
    // consent.
    if (!::isatty(STDIN_FILENO)) return false;
    // Flushed because the question does not end its line and would otherwise wait in the buffer.
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    // End of input counts as no.
    if (!std::getline(std::cin, answer)) return false;
    return equalsFolded(answer, "y") || equalsFolded(answer, "yes");
}

std::string notConfirmed(const Options& options) {
    return std::string("Not confirmed; add ") + (options.command == "export" ? "/y" : "/f") +
           " to go ahead without asking.";
}

// Carries out one command. run() resolves the key into hive_ and path_ once, and the command
// methods, all const, work from these two and the options. Paths are kept as UTF-8 and relative to
// the root key, with an empty path for the root itself.
class Tool {
public:
    explicit Tool(Options options) : options_(std::move(options)) {}

    int run() {
        std::string keyPath;
        const int rc = reg::parseKeyPath(std::string_view(options_.key), &hive_, &keyPath);
        if (rc != reg::kErrorSuccess) {
            return fail(kExitFailed, "Unknown root key in \"" + options_.key + "\"; use HKCU, HKCR or HKLM.");
        }
        // Drops one closing backslash, so "HKCU\Software\" and "HKCU\Software" name the same key;
        // child() would otherwise put two in a row.
        if (!keyPath.empty() && keyPath.back() == '\\') keyPath.pop_back();
        path_ = keyPath;
        if (options_.command == "query") return query();
        if (options_.command == "add") return add();
        if (options_.command == "delete") return remove();
        // Needs no test, because main lets only the four known commands through.
        return exportKey();
    }

private:
    // Adds the backslash only when there is a path, so a root key is shown by its name alone.
    std::string display(const std::string& path) const {
        return utf16ToUtf8(reg::hiveName(hive_)) + (path.empty() ? "" : "\\" + path);
    }

    // Joins without a stray backslash when either side is empty: an empty name gives the path
    // itself, and below a root the name stands alone.
    static std::string child(const std::string& path, const std::string& name) {
        if (name.empty()) return path;
        return path.empty() ? name : path + "\\" + name;
    }

    // The message for a failed registry call on the key `path` (and value `name`).
    int storeFailure(int rc, const std::string& path, const std::string* name = nullptr) const {
        // The store has one code for anything missing. Passing a name makes the message speak of
        // the value, leaving it out makes it speak of the key.
        if (rc == reg::kErrorFileNotFound && name) {
            return fail(kExitFailed, "Value \"" + *name + "\" not found in " + display(path) + ".");
        }
        if (rc == reg::kErrorFileNotFound) return fail(kExitFailed, "Key not found: " + display(path) + ".");
        if (rc == reg::kErrorInvalidParameter) return fail(kExitFailed, "Invalid key path or value name.");
        return fail(kExitFailed, format("Registry store %s failed with error %d.", reg::storePath().c_str(), rc));
    }

    static std::string valueLine(const std::u16string& name, const reg::Value& value) {
        return "    " + (name.empty() ? std::string("(Default)") : utf16ToUtf8(name)) + "    " +
               regtool::typeName(value.type) + "    " + regtool::displayData(value) + "\n";
    }

    // The key with its values and, with /s, its whole subtree, read as one snapshot.
    int readKeys(std::vector<reg::KeyEntry>* keys, std::vector<std::string>* subkeys) const {
        int rc;
        // An export covers the whole subtree without needing /s. This branch does not touch
        // subkeys, which is why exportKey can pass a null pointer.
        if (options_.recursive || options_.command == "export") {
            rc = reg::readTree(hive_, utf8ToUtf16(path_), keys);
        } else {
            // One entry with an empty path stands for the key itself, so callers can loop over the
            // keys the same way as over a tree.
            keys->assign(1, reg::KeyEntry());
            rc = reg::enumValues(hive_, utf8ToUtf16(path_), &keys->front().values);
            if (rc == reg::kErrorSuccess) rc = reg::enumSubkeys(hive_, std::string_view(path_), subkeys);
        }
        // A failure has already been printed when this returns, so callers only pass the code on.
        return rc == reg::kErrorSuccess ? kExitOk : storeFailure(rc, path_);
    }

    // Entries hold paths relative to the key that was asked for: with path_ "A", an entry "B\C"
    // becomes "A\B\C" and an empty one stays "A".
    std::string entryPath(const reg::KeyEntry& entry) const { return child(path_, utf16ToUtf8(entry.path)); }

    int query() const {
        // Collected in full and printed at the end, so a query that fails leaves nothing on
        // stdout.
        std::string out;
        if (options_.hasName) {
            reg::Value value;
            const int rc = reg::getValue(hive_, utf8ToUtf16(path_), utf8ToUtf16(options_.name), &value);
            if (rc != reg::kErrorSuccess) return storeFailure(rc, path_, &options_.name);
            out = "\n" + display(path_) + "\n" + valueLine(utf8ToUtf16(options_.name), value) + "\n";
        } else {
            // A blank line, then per key its full name and its values; without /s the
            // subkeys' names follow after another blank line.
            std::vector<reg::KeyEntry> keys;
            std::vector<std::string> subkeys;
            const int rc = readKeys(&keys, &subkeys);
            if (rc != kExitOk) return rc;
            for (const reg::KeyEntry& entry : keys) {
                out += "\n" + display(entryPath(entry)) + "\n";
                for (const reg::NamedValue& value : entry.values) out += valueLine(value.name, value.value);
            }
            // With /s the list is empty, because the subkeys were already printed as keys of their
            // own.
            if (!subkeys.empty()) out += "\n";
            for (const std::string& name : subkeys) out += display(child(path_, name)) + "\n";
        }
        std::cout << out;
        return kExitOk;
    }

    int add() const {
        // With no value switch at all, the command only makes the key. A single one of them is
        // enough to write a value.
        if (!options_.hasName && !options_.hasType && !options_.hasData) {
            const int rc = reg::createKey(hive_, std::string_view(path_));
            if (rc != reg::kErrorSuccess) return storeFailure(rc, path_);
            std::cout << kDone;
            return kExitOk;
        }
        // Stays in place when /t is missing, so plain /d data is stored as text.
        reg::ValueType type = reg::ValueType::Sz;
        if (options_.hasType && !regtool::parseTypeName(options_.type, &type)) {
            return fail(kExitFailed, "Unknown type \"" + options_.type +
                                         "\"; use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD or "
                                         "REG_BINARY.");
        }
        reg::Value value;
        std::string error;
        // Checked before the store is read or a question asked, so bad data changes nothing.
        // Without /d the data is the empty text, and the type decides whether that is acceptable.
        if (!regtool::parseData(type, options_.data, options_.separator, &value, &error)) {
            return fail(kExitFailed, error);
        }
        const std::u16string name = utf8ToUtf16(options_.name);
        reg::Value existing;
        int rc = reg::getValue(hive_, utf8ToUtf16(path_), name, &existing);
        // Asks only when there is something to lose; a new value is written without a question.
        if (rc == reg::kErrorSuccess &&
            !confirmed(options_, "Value " + (options_.name.empty() ? "(Default)" : options_.name) +
                                     " exists, overwrite")) {
            return fail(kExitFailed, notConfirmed(options_));
        }
        // Not found is the normal case for a new value. Any other error stops here, before
        // anything is written.
        if (rc != reg::kErrorSuccess && rc != reg::kErrorFileNotFound) return storeFailure(rc, path_);
        rc = reg::setValue(hive_, utf8ToUtf16(path_), name, value);
        if (rc != reg::kErrorSuccess) return storeFailure(rc, path_);
        std::cout << kDone;
        return kExitOk;
    }

    int remove() const {
        int rc;
        if (options_.hasName) {
            reg::Value value;
            // Read only to see whether the value exists, so that a wrong name is reported at once
            // and nobody confirms a deletion that cannot happen.
            rc = reg::getValue(hive_, utf8ToUtf16(path_), utf8ToUtf16(options_.name), &value);
            if (rc != reg::kErrorSuccess) return storeFailure(rc, path_, &options_.name);
            if (!confirmed(options_, "Delete the registry value " + options_.name)) {
                return fail(kExitFailed, notConfirmed(options_));
            }
            rc = reg::deleteValue(hive_, std::string_view(path_), std::string_view(options_.name));
        } else {
            // Guards only the deletion of keys. A single value directly in a root key can still be
            // deleted through the branch above.
            if (path_.empty()) return fail(kExitFailed, "A whole root key cannot be deleted.");
            // Looks for the key first, so a missing one is reported without a question.
            rc = reg::openKey(hive_, std::string_view(path_));
            if (rc != reg::kErrorSuccess) return storeFailure(rc, path_);
            if (!confirmed(options_, "Permanently delete the registry key " + display(path_))) {
                return fail(kExitFailed, notConfirmed(options_));
            }
            rc = reg::deleteTree(hive_, std::string_view(path_));
        }
        // Covers both branches. The target can still have gone while the question was waiting, and
        // the name then selects the fitting message.
        if (rc != reg::kErrorSuccess) return storeFailure(rc, path_, options_.hasName ? &options_.name : nullptr);
        std::cout << kDone;
        return kExitOk;
    }

    int exportKey() const {
        const std::string& file = options_.file;
        // The key is checked before the file, so nobody is asked to overwrite a file for a key
        // that does not exist.
        int rc = reg::openKey(hive_, std::string_view(path_));
        if (rc != reg::kErrorSuccess) return storeFailure(rc, path_);
        if (::access(file.c_str(), F_OK) == 0 && !confirmed(options_, "File " + file + " exists, overwrite")) {
            return fail(kExitFailed, notConfirmed(options_));
        }
        std::vector<reg::KeyEntry> keys;
        // The subkeys argument may be null here because an export reads the tree, entries for all
        // levels included.
        rc = readKeys(&keys, nullptr);
        if (rc != kExitOk) return rc;
        // One [key] section per key, depth first, subkeys in name order.
        std::string out = "Windows Registry Editor Version 5.00\n\n";
        for (const reg::KeyEntry& entry : keys) {
            out += "[" + display(entryPath(entry)) + "]\n";
            for (const reg::NamedValue& value : entry.values) out += regtool::exportLine(value.name, value.value) + "\n";
            out += "\n";
        }
        // Written beside the target and renamed over it, so a failed export leaves any
        // earlier file whole.
        const std::string temp = file + format(".%d.tmp", static_cast<int>(::getpid()));
        {
            // For "out.reg" and process 4711 the name is "out.reg.4711.tmp", so two exports
            // running at once do not write into each other's file.
            std::ofstream stream(temp, std::ios::binary | std::ios::trunc);
            stream << out;
            stream.close();
            // Tested after close(), because data still in the buffer may fail to reach the disk
            // only then.
            if (!stream) {
                std::remove(temp.c_str());
                return fail(kExitFailed, "Cannot write " + file + ".");
            }
        }
        // Both names lie in the same folder, so the rename replaces the target in one step, and a
        // reader sees either the old file or the complete new one.
        if (std::rename(temp.c_str(), file.c_str()) != 0) {
            // The target is untouched at this point; only the leftover has to go.
            std::remove(temp.c_str());
            return fail(kExitFailed, "Cannot write " + file + ".");
        }
        std::cout << kDone;
        return kExitOk;
    }

    Options options_;
    // Only a starting value; run() sets it from the key before any command uses it.
    Hive hive_ = Hive::CurrentUser;
    std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
    // Help is recognised only as the single argument; anywhere else these words are read as a
    // command, a key or a switch.
    if (argc == 2 && (std::string(argv[1]) == "/?" || std::string(argv[1]) == "--help")) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (argc < 3) {
        return fail(kExitUsage, "Missing command or key; \"qorreg /?\" shows the usage.");
    }
    Options options;
    for (const char* command : {"query", "add", "delete", "export"}) {
        // Stores the lower-case spelling and not what was typed, because parseSwitches and Tool
        // compare the command exactly.
        if (equalsFolded(argv[1], command)) options.command = command;
    }
    if (options.command.empty()) return fail(kExitUsage, "Unknown command \"" + std::string(argv[1]) + "\".");
    // Taken by position, so the key, and for export the file, must come before any switch.
    options.key = argv[2];
    int first = 3;
    if (options.command == "export") {
        if (argc < 4) return fail(kExitUsage, "export needs a KEY and a FILE.");
        options.file = argv[3];
        first = 4;
    }
    std::string error;
    if (!parseSwitches(argc, argv, first, &options, &error)) return fail(kExitUsage, error);
    // Kept in a variable so that the store is closed after a failed command as well as after a
    // successful one.
    const int code = Tool(std::move(options)).run();
    reg::closeStore();  // checkpoints the store: no write-ahead log is left behind
    return code;
}
