#pragma once
// Helpers shared across the library: text conversion, result-code and string
// hand-out, digests and codecs, random values, the fixed transform ids, the
// machine's hardware address and URL tests. Nothing here throws.

#include <cstdint>
#include <string>
#include <string_view>

namespace sds {

// UTF-16 -> UTF-8. A null input, or one holding an unpaired surrogate, gives "".
std::string WideToUtf8(const char16_t* text);
std::string WideToUtf8String(std::u16string_view text);
// UTF-8 -> UTF-16. A null or malformed input gives "".
std::u16string Utf8ToWide(std::string_view bytes);

// A null text counts as empty.
inline std::u16string WideOrEmpty(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// 1 for a negative HRESULT, else 0.
[[nodiscard]] inline int HResultToErrorCode(int32_t hr) { return hr < 0 ? 1 : 0; }
// A zero-filled array of n units from array new; freed by SDFreeWchar. Null on failure.
char16_t* AllocWchar(size_t n);
// Copies text into AllocWchar(size + 1); null when allocation fails.
char16_t* CopyToWchar(std::u16string_view text);

// Digests of a byte text: raw 16 (MD5), 20 (SHA-1), 64 (SHA-512) bytes.
std::string Md5HexString(std::string_view bytes);
std::string Sha1HexString(std::string_view bytes);
std::string Sha512String(std::string_view bytes);
// Lower-case hex, two digits per byte, no separators.
std::string HexEncodeString(std::string_view bytes);
// RFC 4648 Base64 with padding, no line breaks.
std::string Base64EncodeString(std::string_view bytes);
// Inverse of Base64EncodeString; characters outside the alphabet are skipped.
std::string Base64DecodeString(std::string_view text);

// n bytes from an OS-seeded pool.
std::string RandomBytes(size_t n);
// 16 random bytes as 32 lower-case hex digits.
std::string RandomHexString();

// "{64419DEF-FF3A-40CB-A659-B9CD7E922CBD}", the default transform's id.
const std::u16string& GetDefaultTransformGuid();
// "{ED1FA402-65C7-4B5E-99E4-41C5BC3FD077}", accepted as the default transform's id.
std::u16string GetTransformAliasGuid();

// Hardware address of the first non-loopback IPv4 adapter that has one, as
// upper-case hex pairs joined by "-"; "" when none has one; "-" when the
// adapters cannot be listed.
std::string GetMacAddressString();

// True for "http:" + at least one more character, or "https:" + at least one
// more, compared without regard to case.
bool IsHttpUrl(std::u16string_view text);
// Percent-escapes every UTF-8 byte outside A-Z a-z 0-9 and ".-_~!$&'()*+,;=:/?#@%".
std::u16string UrlEscape(std::u16string_view text);

}  // namespace sds
