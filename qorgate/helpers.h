#pragma once
// The login hook's small services: its log, registry text values addressed by one full
// path, the MD5 digest as hexadecimal text and text splitting. None of them throws or
// stops the caller: failures are a log line and a non-zero result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/winerr/winerr.h"

namespace qorgate {

// Appends "[qorgate]<yyyymmdd hh:mm:ss> <message>\n" (local time) to "qorgate.log" in
// the folder "qorwork" under the local application-data folder. The path is fixed by
// the first call for the life of the library. The folder is not created: without it
// the line is dropped. A line end inside the message becomes a blank (qor::oneLogLine),
// so one call is always one line. Lines of concurrent callers never mix (one append each).
void WriteLog(std::u16string_view message);
void WriteLogA(std::string_view message);  // UTF-8 message

// Registry paths are "<root>\<key path>\<value name>". Roots, in any ASCII case: HKCU or
// HKEY_CURRENT_USER, HKLM or HKEY_LOCAL_MACHINE, HKCR or HKEY_CLASSES_ROOT. The store
// has no other hive, so any other root (HKU and HKCC included) gives no key.

// Cuts the root name (up to the first "\") off `path` and returns its hive; without a
// "\" the whole path is dropped and there is no hive.
std::optional<qor::reg::Hive> ParseRootKey(std::u16string* path);
// Cuts the value name (after the last "\") off `path` and returns it; without a "\" the
// path is emptied and the name is empty.
std::u16string SplitValueName(std::u16string* path);

// Win32 error numbers of the registry helpers beyond those of the store.
constexpr int kErrorInvalidHandle = qor::winerr::InvalidHandle;  // no such root
constexpr int kErrorMoreData = qor::winerr::MoreData;            // the text does not fit the buffer

// Reads a text value into `buffer` (`capacity` UTF-16 units, always NUL-terminated on
// success); with `wholeKey` the whole text after the root is the key and its default
// value is read. The value's type is not checked. Returns 0, or the error number after
// logging "ReadStr: Fail to exec RegOpenKeyExw. result=<n>" (no root, no key) or
// "ReadStr: Fail to exec RegQueryValueExW. result=<n>" (no value, no buffer, too long).
int ReadStr(std::u16string_view path, char16_t* buffer, size_t capacity, bool wholeKey);

// Stores `text` as REG_SZ, creating the key. Returns 0, or the error number after
// logging "WriteStr: Fail to exec RegCreateKeyExW. result=<n>" or
// "WriteStr: Fail to exec RegSetValueExW. result=<n>".
int WriteStr(std::u16string_view path, std::u16string_view text);

// MD5 (RFC 1321) of the bytes, as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);

// Text of the system's 8-bit code page as UTF-8. That code page is UTF-8 here, so this
// only replaces malformed sequences with U+FFFD.
std::string AnsiToUtf8(std::string_view text);

// The pieces between the separators, in order; the last one even when empty.
std::vector<std::string> SplitString(std::string_view text, char separator);

}  // namespace qorgate
