#pragma once
// The per-user registry store: hives of keys holding typed values, shared by every
// program and library of the suite and by the `qorreg` tool.
//
// Store: one SQLite database per user, `$QOR_REGISTRY` when set, else
// `$XDG_CONFIG_HOME/qorwork/registry.db` (XDG_CONFIG_HOME defaults to `$HOME/.config`).
// The database and its folder are created on first use (folder 0700, file 0600). All
// three hives live in that one per-user file; HKLM is therefore per user as well.
//
// Keys: a key path is a list of names separated by "\" below a hive; the empty path is
// the hive itself. One trailing "\" is ignored; a leading "\", an empty name (two "\" in
// a row) or a name longer than 255 UTF-16 units is ERROR_INVALID_PARAMETER; paths nest at
// most 512 levels. Names of keys and values compare case-insensitively by folding ASCII
// A-Z only (no Unicode case mapping); a key or value keeps the case in which it was first
// written. The default value of a key has the empty name. Names must be valid UTF-16
// without NUL.
//
// Values: Win32 type numbers and byte layouts (little-endian numbers; REG_SZ and
// REG_EXPAND_SZ as UTF-16LE with a terminating NUL; REG_MULTI_SZ as NUL-terminated
// strings followed by one more NUL). `setValue`/`getValue` move raw bytes of any type;
// the typed getters check the stored type and answer ERROR_INVALID_DATA on a mismatch.
//
// Results: every function returns a Win32 error code (ERROR_SUCCESS on success) and
// never throws (memory running out during a store call is ERROR_OUTOFMEMORY).
// Out-parameters are written only on success.
//
// Concurrency: safe for any number of threads and processes at once. The process's
// connection is closed before fork() and reopened by the next call on either side. Each
// call is one transaction: a write is atomic and a read sees one consistent state, never
// a half-done write of another process. A call waits for a busy store (up to ten
// seconds) before failing with ERROR_CANTREAD/CANTWRITE.
//
// The std::string_view overloads take and give UTF-8; they convert and call the UTF-16
// functions (invalid UTF-8 becomes U+FFFD).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winerr/winerr.h"

namespace qor::reg {

// Win32 error codes used by this module.
constexpr int kErrorSuccess = winerr::Success;
constexpr int kErrorFileNotFound = winerr::FileNotFound;          // key or value does not exist
constexpr int kErrorInvalidData = winerr::InvalidData;            // stored type (or size) does not fit the getter
constexpr int kErrorOutOfMemory = winerr::OutOfMemory;
constexpr int kErrorInvalidParameter = winerr::InvalidParameter;  // malformed path, name, hive or argument
constexpr int kErrorBadDb = winerr::BadDb;                        // the store cannot be opened or is corrupt
constexpr int kErrorBadKey = winerr::BadKey;                      // unknown hive name (parseHive, parseKeyPath)
constexpr int kErrorCantRead = winerr::CantRead;                  // a read of the store failed (e.g. busy)
constexpr int kErrorCantWrite = winerr::CantWrite;                // a write to the store failed (e.g. busy, full)
constexpr int kErrorRegistryCorrupt = winerr::RegistryCorrupt;    // checkStore: the store is damaged

enum class Hive { CurrentUser, ClassesRoot, LocalMachine };

// Win32 value type numbers.
enum class ValueType : uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    MultiSz = 7,
    Qword = 11,
};

struct Value {
    ValueType type = ValueType::None;
    std::vector<uint8_t> data;
};

struct NamedValue {
    std::u16string name;
    Value value;
};

// ---- Names and paths -------------------------------------------------------------

// Accepts HKCU, HKCR, HKLM and HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE
// in any ASCII case. Other names: ERROR_BADKEY.
[[nodiscard]] int parseHive(std::u16string_view name, Hive* hive);
[[nodiscard]] int parseHive(std::string_view name, Hive* hive);
// "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT" or "HKEY_LOCAL_MACHINE".
std::u16string hiveName(Hive hive);
std::u16string hiveShortName(Hive hive);  // "HKCU", "HKCR", "HKLM"

// Splits "HKCU\Software\Marbrook" into the hive and the key path below it
// ("Software\Marbrook"; empty for "HKCU" alone). Unknown hive: ERROR_BADKEY. The key path is not
// validated here; the store functions do that.
[[nodiscard]] int parseKeyPath(std::u16string_view full, Hive* hive, std::u16string* keyPath);
[[nodiscard]] int parseKeyPath(std::string_view full, Hive* hive, std::string* keyPath);

// The store file this process uses (from the environment, see above). Empty when
// neither QOR_REGISTRY, XDG_CONFIG_HOME nor HOME is set.
std::string storePath();

// Closes this process's connection to the store; the next call opens it again. When it
// is the last connection, SQLite checkpoints the store and removes its write-ahead log,
// so a program calls this before it exits rather than leave the log for the next reader.
void closeStore();

// Looks the whole store over (every page read once, the tables' shape) on a connection of
// its own, for a program that must tell a person why the store failed it. ERROR_SUCCESS
// for a sound store or none yet; ERROR_REGISTRY_CORRUPT when the file is no database, is
// damaged, or holds tables of another shape; ERROR_BADDB when there is no store path or
// the file cannot be opened; ERROR_CANTREAD when the check could not run (e.g. busy).
[[nodiscard]] int checkStore();

// For a person: the store's path and what an error of checkStore() says of it.
std::string storeProblem(int error);

// ---- Keys ------------------------------------------------------------------------

// Creates the key and every missing parent; success when it exists already.
[[nodiscard]] int createKey(Hive hive, std::u16string_view keyPath);
[[nodiscard]] int createKey(Hive hive, std::string_view keyPath);

// ERROR_SUCCESS when the key exists, ERROR_FILE_NOT_FOUND when it does not.
[[nodiscard]] int openKey(Hive hive, std::u16string_view keyPath);
[[nodiscard]] int openKey(Hive hive, std::string_view keyPath);

// Deletes the key with all its subkeys and values in one transaction. The hive itself
// (empty path) cannot be deleted: ERROR_INVALID_PARAMETER. Missing key:
// ERROR_FILE_NOT_FOUND.
[[nodiscard]] int deleteTree(Hive hive, std::u16string_view keyPath);
[[nodiscard]] int deleteTree(Hive hive, std::string_view keyPath);

// Names of the direct subkeys in their stored case, ordered by folded name.
[[nodiscard]] int enumSubkeys(Hive hive, std::u16string_view keyPath, std::vector<std::u16string>* names);
[[nodiscard]] int enumSubkeys(Hive hive, std::string_view keyPath, std::vector<std::string>* names);

// The key's values in the order they were first written.
[[nodiscard]] int enumValues(Hive hive, std::u16string_view keyPath, std::vector<NamedValue>* values);

struct KeyEntry {
    std::u16string path;  // below the key read; empty for that key itself
    std::vector<NamedValue> values;
};

// The key and its whole subtree as one consistent snapshot: the key first, then each
// subkey's subtree depth first, subkeys ordered as by enumSubkeys. Paths are in stored
// case, joined by "\".
[[nodiscard]] int readTree(Hive hive, std::u16string_view keyPath, std::vector<KeyEntry>* tree);

// ---- Values ----------------------------------------------------------------------
// Setters create the key (with parents) when it is missing and replace an existing
// value of the same (folded) name, whatever its type. Getters answer
// ERROR_FILE_NOT_FOUND for a missing key or value.

[[nodiscard]] int setValue(Hive hive, std::u16string_view keyPath, std::u16string_view name, const Value& value);
[[nodiscard]] int getValue(Hive hive, std::u16string_view keyPath, std::u16string_view name, Value* value);
[[nodiscard]] int deleteValue(Hive hive, std::u16string_view keyPath, std::u16string_view name);
[[nodiscard]] int deleteValue(Hive hive, std::string_view keyPath, std::string_view name);

// REG_SZ (or REG_EXPAND_SZ when `type` says so; other types: ERROR_INVALID_PARAMETER).
// The text is stored with a terminating NUL.
[[nodiscard]] int setString(Hive hive, std::u16string_view keyPath, std::u16string_view name,
                            std::u16string_view text, ValueType type = ValueType::Sz);
[[nodiscard]] int setString(Hive hive, std::string_view keyPath, std::string_view name, std::string_view text,
                            ValueType type = ValueType::Sz);
// Reads REG_SZ or REG_EXPAND_SZ (no expansion), up to the first NUL; an odd trailing
// byte is ignored.
[[nodiscard]] int getString(Hive hive, std::u16string_view keyPath, std::u16string_view name,
                            std::u16string* text);
[[nodiscard]] int getString(Hive hive, std::string_view keyPath, std::string_view name, std::string* text);

// REG_DWORD: exactly 4 bytes stored; any other type or size is ERROR_INVALID_DATA.
[[nodiscard]] int setDword(Hive hive, std::u16string_view keyPath, std::u16string_view name, uint32_t number);
[[nodiscard]] int setDword(Hive hive, std::string_view keyPath, std::string_view name, uint32_t number);
[[nodiscard]] int getDword(Hive hive, std::u16string_view keyPath, std::u16string_view name, uint32_t* number);
[[nodiscard]] int getDword(Hive hive, std::string_view keyPath, std::string_view name, uint32_t* number);

// REG_QWORD: exactly 8 bytes stored; any other type or size is ERROR_INVALID_DATA.
[[nodiscard]] int setQword(Hive hive, std::u16string_view keyPath, std::u16string_view name, uint64_t number);
[[nodiscard]] int setQword(Hive hive, std::string_view keyPath, std::string_view name, uint64_t number);
[[nodiscard]] int getQword(Hive hive, std::u16string_view keyPath, std::u16string_view name, uint64_t* number);
[[nodiscard]] int getQword(Hive hive, std::string_view keyPath, std::string_view name, uint64_t* number);

// REG_BINARY only.
[[nodiscard]] int setBinary(Hive hive, std::u16string_view keyPath, std::u16string_view name,
                            const std::vector<uint8_t>& bytes);
[[nodiscard]] int getBinary(Hive hive, std::u16string_view keyPath, std::u16string_view name,
                            std::vector<uint8_t>* bytes);

// REG_MULTI_SZ. An empty string inside the list cannot be stored (it would end the
// list): ERROR_INVALID_PARAMETER. Reading stops at the first empty string.
[[nodiscard]] int setMultiString(Hive hive, std::u16string_view keyPath, std::u16string_view name,
                                 const std::vector<std::u16string>& texts);
[[nodiscard]] int getMultiString(Hive hive, std::u16string_view keyPath, std::u16string_view name,
                                 std::vector<std::u16string>* texts);

// ---- Batches of changes -----------------------------------------------------------

// Collects changes and applies them in one transaction: other readers see all or none
// of them. Within a batch, deleting a missing value or key is no error. A Batch object
// is a plain value; it is not shared between threads.
class Batch {
public:
    Batch& createKey(Hive hive, std::u16string_view keyPath);
    Batch& setValue(Hive hive, std::u16string_view keyPath, std::u16string_view name, const Value& value);
    Batch& deleteValue(Hive hive, std::u16string_view keyPath, std::u16string_view name);
    Batch& deleteTree(Hive hive, std::u16string_view keyPath);

    // Applies the changes in the order they were added. A malformed path or name (or a
    // hive given to deleteTree) is ERROR_INVALID_PARAMETER before anything is applied;
    // any other failure rolls every change back. The batch keeps its changes.
    [[nodiscard]] int commit() const;

private:
    enum class Kind { CreateKey, SetValue, DeleteValue, DeleteTree };
    struct Change {
        Kind kind;
        Hive hive;
        std::u16string keyPath;
        std::u16string name;
        Value value;
    };
    std::vector<Change> changes_;
};

// ---- Byte layouts ----------------------------------------------------------------
// The encodings the typed setters store, for callers that build or read a `Value`.

Value makeStringValue(std::u16string_view text, ValueType type = ValueType::Sz);
Value makeDwordValue(uint32_t number);
Value makeQwordValue(uint64_t number);
// ERROR_INVALID_PARAMETER when a string is empty or contains NUL.
[[nodiscard]] int makeMultiStringValue(const std::vector<std::u16string>& texts, Value* value);
// The text of REG_SZ/REG_EXPAND_SZ bytes up to the first NUL.
std::u16string stringFromBytes(const std::vector<uint8_t>& data);
// The strings of REG_MULTI_SZ bytes, up to the first empty one.
std::vector<std::u16string> multiStringFromBytes(const std::vector<uint8_t>& data);

}  // namespace qor::reg
